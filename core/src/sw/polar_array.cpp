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
  // Only the l, m and polarization of each mode enter the key, so pairs with equal labels share
  // one prepared coefficient.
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

  // Defaulted equality compares all six fields, and the hash below must agree with it.
  bool operator==(const PairKey&) const = default;
};

struct PairKeyHash {
  // Each mode is packed into one 64-bit word, with l in the high half, m's bits in the low half
  // and the polarization xored in at bit 31. The source word's hash is scaled before the xor, so
  // swapping destination and source usually changes the result. Every field enters, so equal keys
  // always hash equally.
  std::size_t operator()(const PairKey& key) const noexcept {
    const std::uint64_t destination = (std::uint64_t(key.destination_l) << 32) ^ std::uint32_t(key.destination_m) ^
                                      (std::uint64_t(key.destination_polarization) << 31);
    const std::uint64_t source = (std::uint64_t(key.source_l) << 32) ^ std::uint32_t(key.source_m) ^
                                 (std::uint64_t(key.source_polarization) << 31);
    const std::hash<std::uint64_t> hash;
    return hash(destination) ^ (hash(source) * 0x9E3779B97F4A7C15u);
  }
};

// The distinct pairs of a list in order of first appearance, and the place
// of every pair among them. A list mostly repeats its previous pair.
class Grouping {
 public:
  // Returns the pair's place among the distinct pairs and appends the pair on first sight; the
  // list A, A, B, A gives 0, 0, 1, 0 with distinct A, B. The last key is compared first so that
  // runs skip the hash lookup. The emptiness test stops the initial last_key_, built from a
  // default ModePair, from matching before anything is placed.
  std::uint64_t place(const ModePair& pair) {
    const PairKey key(pair);
    if (!distinct_.empty() && key == last_key_) return last_place_;
    const auto [at, inserted] = seen_.try_emplace(key, distinct_.size());
    if (inserted) distinct_.push_back(pair);
    last_key_ = key;
    last_place_ = at->second;
    return last_place_;
  }
  const std::vector<ModePair>& distinct() const noexcept { return distinct_; }

 private:
  std::vector<ModePair> distinct_;
  std::unordered_map<PairKey, std::uint64_t, PairKeyHash> seen_;
  PairKey last_key_{ModePair{}};
  std::uint64_t last_place_ = 0;
};

// Applies the broadcast rule to the pair list and the three argument lists together. Lengths 1, 5,
// 1, 5 give 5, while 3 and 5 give Invalid lengths_text.
Result<std::size_t> output_length(std::size_t pairs, const ArgumentLists& arguments) {
  const auto length =
      broadcast::common_length({pairs, arguments[0].size(), arguments[1].size(), arguments[2].size()});
  if (!length) return Error::invalid(lengths_text);
  return *length;
}

}  // namespace

Result<PolarTranslationResidual> PolarTranslationResidual::create(std::vector<ModePair> pairs, ArgumentLists arguments,
                                                                  bool helicity, bool singular) {
  // Lengths are checked before any grouping or preparation, so a mismatch is reported ahead of any
  // mode error.
  const Result<std::size_t> length = output_length(pairs.size(), arguments);
  if (!length) return length.error();
  Grouping grouping;
  std::vector<std::uint64_t> pair_index;
  pair_index.reserve(pairs.size());
  for (const ModePair& pair : pairs) pair_index.push_back(grouping.place(pair));
  // The grouping holds its own distinct copies, so the input list is released before the
  // preparation.
  pairs = {};
  return prepared(grouping.distinct(), std::move(pair_index), std::move(arguments), *length, helicity, singular);
}

Result<PolarTranslationResidual> PolarTranslationResidual::create(IndexedPairs pairs, ArgumentLists arguments,
                                                                  bool helicity, bool singular) {
  const Result<std::size_t> length = output_length(pairs.index.size(), arguments);
  if (!length) return length.error();
  // Each table entry is placed once, when an element first names it.
  constexpr std::uint64_t unplaced = UINT64_MAX;
  // The table positions are placed lazily, so an entry that no element names is never grouped or
  // prepared.
  std::vector<std::uint64_t> places(pairs.table.size(), unplaced);
  Grouping grouping;
  // Rewrites the index in place, from table positions to distinct places. Equal pairs at different
  // positions still merge through the key: table A, B, A with index 2, 0, 1 becomes index 0, 0, 1
  // with distinct A, B.
  for (std::uint64_t& at : pairs.index) {
    if (at >= places.size()) return Error::invalid(lengths_text);
    std::uint64_t& place = places[at];
    if (place == unplaced) place = grouping.place(pairs.table[at]);
    at = place;
  }
  pairs.table = {};
  return prepared(grouping.distinct(), std::move(pairs.index), std::move(arguments), *length, helicity, singular);
}

Result<PolarTranslationResidual> PolarTranslationResidual::prepared(const std::vector<ModePair>& distinct,
                                                                    std::vector<std::uint64_t> pair_index,
                                                                    ArgumentLists arguments, std::size_t length,
                                                                    bool helicity, bool singular) {
  // Each distinct pair is prepared exactly once, on the pool only from parallel_pairs distinct
  // pairs, however many elements name it.
  Result<std::vector<PolarTranslation>> translations =
      numerics::parallel::try_map(distinct.size(), distinct.size() >= parallel_pairs, [&](std::size_t i) {
        return PolarTranslation::create(distinct[i].destination, distinct[i].source, helicity, singular);
      });
  if (!translations) return std::move(translations).error();
  return PolarTranslationResidual(std::move(*translations), std::move(pair_index), std::move(arguments), length);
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
  // broadcast::pushforward validates the tangents against tangents_text. Each element is then
  // recomputed from its coefficient and point, so nothing from the value pass is reused.
  return broadcast::pushforward(length_, {dx, dtheta, dphi}, tangents_text, parallel_elements,
                                [&](std::size_t i) -> Result<Complex> {
                                  const Element e = element(i);
                                  const Point tangents{broadcast::read(dx, i), broadcast::read(dtheta, i),
                                                       broadcast::read(dphi, i)};
                                  return e.translation->pushforward(e.point, tangents);
                                });
}

Result<ArgumentLists> PolarTranslationResidual::pullback(std::span<const Complex> cotangent) const {
  // The recorded argument lengths tell broadcast::pullback which gradients stay per element and
  // which are summed for arguments given with length 1.
  const std::array<std::size_t, 3> argument_lengths{arguments_[0].size(), arguments_[1].size(),
                                                    arguments_[2].size()};
  return broadcast::pullback<3>(length_, cotangent, array_cotangent_text, argument_lengths, parallel_elements,
                                [&](std::size_t i, Complex c) -> Result<std::array<Complex, 3>> {
                                  const Element e = element(i);
                                  return e.translation->pullback(e.point, c);
                                });
}

namespace {

// The values of every element of a record, with the record.
Result<PolarTranslationArray> evaluated(Result<PolarTranslationResidual> residual) {
  if (!residual) return std::move(residual).error();
  const PolarTranslationResidual& record = *residual;
  Result<std::vector<Complex>> values =
      broadcast::map(record.length(), parallel_elements, elements_per_task, [&](std::size_t i) -> Result<Complex> {
        const PolarTranslationResidual::Element e = record.element(i);
        return e.translation->value(e.point);
      });
  if (!values) return std::move(values).error();
  // The record moves into the result only after every value succeeded, so later derivative calls
  // use the same coefficients and points.
  return PolarTranslationArray{std::move(*values), std::move(*residual)};
}

}  // namespace

Result<PolarTranslationArray> polar_translation_array(std::vector<ModePair> pairs, ArgumentLists arguments,
                                                      bool helicity, bool singular) {
  return evaluated(PolarTranslationResidual::create(std::move(pairs), std::move(arguments), helicity, singular));
}

Result<PolarTranslationArray> polar_translation_array(IndexedPairs pairs, ArgumentLists arguments, bool helicity,
                                                      bool singular) {
  return evaluated(PolarTranslationResidual::create(std::move(pairs), std::move(arguments), helicity, singular));
}

}  // namespace quorix_core::sw::polar
