// Broadcast arrays of polar spherical translation coefficients and their
// derivative record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "numerics/broadcast.hpp"
#include "numerics/parallel.hpp"
#include "sw/polar.hpp"

namespace quorix_core::sw::polar {

namespace broadcast = numerics::broadcast;

namespace {

// Elements per task of the parallel element maps (the results do not depend
// on it).
constexpr std::size_t elements_per_task = 64;

// The six label fields of a mode pair: equal keys, equal coefficients.
struct PairKey {
  std::uint32_t destination_l, source_l;
  std::int32_t destination_m, source_m;
  std::uint8_t destination_polarization, source_polarization;

  explicit PairKey(const ModePair& pair)
      : destination_l(pair.destination.l),
        source_l(pair.source.l),
        destination_m(pair.destination.m),
        source_m(pair.source.m),
        destination_polarization(pair.destination.polarization),
        source_polarization(pair.source.polarization) {}

  bool operator==(const PairKey&) const = default;
};

struct PairKeyHash {
  std::size_t operator()(const PairKey& key) const noexcept {
    const std::uint64_t destination = (std::uint64_t(key.destination_l) << 32) ^ std::uint32_t(key.destination_m) ^
                                      (std::uint64_t(key.destination_polarization) << 31);
    const std::uint64_t source = (std::uint64_t(key.source_l) << 32) ^ std::uint32_t(key.source_m) ^
                                 (std::uint64_t(key.source_polarization) << 31);
    const std::hash<std::uint64_t> hash;
    return hash(destination) ^ (hash(source) * 0x9E3779B97F4A7C15u);
  }
};

}  // namespace

Result<PolarTranslationResidual> PolarTranslationResidual::create(std::vector<ModePair> pairs, ArgumentLists arguments,
                                                                  bool helicity, bool singular) {
  const auto length =
      broadcast::common_length({pairs.size(), arguments[0].size(), arguments[1].size(), arguments[2].size()});
  if (!length) return Error::invalid(lengths_text);

  // One coefficient per distinct pair, in order of first appearance.
  std::vector<ModePair> distinct;
  std::vector<std::uint64_t> pair_index;
  pair_index.reserve(pairs.size());
  std::unordered_map<PairKey, std::uint64_t, PairKeyHash> seen;
  for (const ModePair& pair : pairs) {
    const auto [at, inserted] = seen.try_emplace(PairKey(pair), distinct.size());
    if (inserted) distinct.push_back(pair);
    pair_index.push_back(at->second);
  }
  pairs = {};

  Result<std::vector<PolarTranslation>> translations =
      numerics::parallel::try_map(distinct.size(), distinct.size() >= parallel_pairs, [&](std::size_t i) {
        return PolarTranslation::create(distinct[i].destination, distinct[i].source, helicity, singular);
      });
  if (!translations) return std::move(translations).error();
  return PolarTranslationResidual(std::move(*translations), std::move(pair_index), std::move(arguments), *length);
}

PolarTranslationResidual::Element PolarTranslationResidual::element(std::size_t i) const noexcept {
  const std::uint64_t pair = broadcast::read(pair_index_, i);
  return Element{&translations_[pair],
                 Point{broadcast::read(arguments_[0], i), broadcast::read(arguments_[1], i),
                       broadcast::read(arguments_[2], i)}};
}

Result<std::vector<Complex>> PolarTranslationResidual::pushforward(std::span<const Complex> dx,
                                                                   std::span<const Complex> dtheta,
                                                                   std::span<const Complex> dphi) const {
  return broadcast::pushforward(length_, {dx, dtheta, dphi}, tangents_text, parallel_elements,
                                [&](std::size_t i) -> Result<Complex> {
                                  const Element e = element(i);
                                  const Point tangents{broadcast::read(dx, i), broadcast::read(dtheta, i),
                                                       broadcast::read(dphi, i)};
                                  return e.translation->pushforward(e.point, tangents);
                                });
}

Result<ArgumentLists> PolarTranslationResidual::pullback(std::span<const Complex> cotangent) const {
  const std::array<std::size_t, 3> argument_lengths{arguments_[0].size(), arguments_[1].size(),
                                                    arguments_[2].size()};
  return broadcast::pullback<3>(length_, cotangent, array_cotangent_text, argument_lengths, parallel_elements,
                                [&](std::size_t i, Complex c) -> Result<std::array<Complex, 3>> {
                                  const Element e = element(i);
                                  return e.translation->pullback(e.point, c);
                                });
}

Result<PolarTranslationArray> polar_translation_array(std::vector<ModePair> pairs, ArgumentLists arguments,
                                                      bool helicity, bool singular) {
  Result<PolarTranslationResidual> residual =
      PolarTranslationResidual::create(std::move(pairs), std::move(arguments), helicity, singular);
  if (!residual) return std::move(residual).error();
  const PolarTranslationResidual& record = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(record.length(), parallel_elements, elements_per_task, [&](std::size_t i) -> Result<Complex> {
        const PolarTranslationResidual::Element e = record.element(i);
        return e.translation->value(e.point);
      });
  if (!values) return std::move(values).error();
  return PolarTranslationArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::sw::polar
