// The Q matrix: validation, wave sets and order groups of the record, the
// per-sample waves and the column fill.
#include "ebcm/qmat.hpp"

#include <algorithm>
#include <cmath>

#include "ebcm/geometry.hpp"
#include "fields/sample_cache.hpp"
#include "numerics/finite.hpp"
#include "threads.hpp"

namespace quorix_core::ebcm {

namespace {

constexpr std::size_t order_slots = 2 * basis::max_degree + 1;

// sigma(p): -1 for polarization 0, +1 for 1.
constexpr double sign(std::size_t polarization) { return polarization == 0 ? -1.0 : 1.0; }

// (k of polarization 0, k of polarization 1) of one medium: a polarization
// that no mode uses takes the other one's wavenumber.
basis::Wavenumbers wavenumber_pair(std::span<const ModeTriple> modes, Complex k0, Complex k1) {
  const bool has0 = std::any_of(modes.begin(), modes.end(), [](const ModeTriple& m) { return m.polarization == 0; });
  const bool has1 = std::any_of(modes.begin(), modes.end(), [](const ModeTriple& m) { return m.polarization == 1; });
  return {has0 ? k0 : k1, has1 ? k1 : k0};
}

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

std::span<const std::size_t> OrderGroups::rows(std::int32_t m) const noexcept {
  const std::int64_t slot = std::int64_t{m} + basis::max_degree;
  if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return {};
  return slots_[static_cast<std::size_t>(slot)];
}

void OrderGroups::append(std::int32_t m, std::size_t row) {
  const std::int64_t slot = std::int64_t{m} + basis::max_degree;
  if (slot < 0 || static_cast<std::size_t>(slot) >= order_slots) return;  // no valid mode has this order
  if (slots_.empty()) slots_.resize(order_slots);
  slots_[static_cast<std::size_t>(slot)].push_back(row);
}

ImpedanceFactor impedance_factor(const Impedances& zs) {
  ImpedanceFactor f;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t q = 0; q < 2; ++q) f[p][q] = sign(q) * zs[0] + sign(p) * zs[1];
  }
  return f;
}

Status QmatResidual::validate() const {
  const std::size_t n = samples.polar_angles.size();
  const Error invalid = Error::invalid(validation_text);
  if (n == 0 || destination.empty() || source.empty() || samples.weights.size() != n ||
      samples.radii.size() != n || samples.slopes.size() != n) {
    return invalid;
  }
  for (double theta : samples.polar_angles) {
    if (!(std::isfinite(theta) && theta >= 0.0 && theta <= pi)) return invalid;
  }
  for (double r : samples.radii) {
    if (!(std::isfinite(r) && r > 0.0)) return invalid;
  }
  if (!all_finite(samples.weights) || !all_finite(samples.slopes)) return invalid;
  for (const Complex& k : ks) {
    if (!numerics::is_finite(k)) return invalid;
  }
  for (const Complex& z : zs) {
    if (!numerics::is_finite(z)) return invalid;
  }
  for (const ModeTriple& mode : destination) {
    if (auto status = basis::validate_mode(mode); !status) return status;
  }
  for (const ModeTriple& mode : source) {
    if (auto status = basis::validate_mode(mode); !status) return status;
  }
  return {};
}

Result<std::pair<WaveSet, WaveSet>> QmatResidual::wave_sets() const {
  const Position origin{0.0, 0.0, 0.0};
  basis::SwBasis destination_basis;
  basis::SwBasis source_basis;
  try {
    destination_basis.positions = {origin};
    destination_basis.modes.reserve(destination.size());
    for (const ModeTriple& mode : destination) destination_basis.modes.push_back({0, mode.l, -mode.m, mode.polarization});
    source_basis.positions = {origin};
    source_basis.modes.reserve(source.size());
    for (const ModeTriple& mode : source) source_basis.modes.push_back({0, mode.l, mode.m, mode.polarization});
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message("cannot allocate the EBCM wave sets");
  }
  auto destination_set =
      WaveSet::create(std::move(destination_basis), wavenumber_pair(destination, ks[0], ks[1]), true, false);
  if (!destination_set) return std::move(destination_set).error();
  auto source_set = WaveSet::create(std::move(source_basis), wavenumber_pair(source, ks[2], ks[3]), true, singular);
  if (!source_set) return std::move(source_set).error();
  return std::pair{std::move(*destination_set), std::move(*source_set)};
}

OrderGroups QmatResidual::rows_by_order(std::span<const ModeTriple> destination) {
  OrderGroups groups;
  for (std::size_t i = 0; i < destination.size(); ++i) groups.append(destination[i].m, i);
  return groups;
}

template <std::size_t N>
Result<std::vector<SphericalJet>> evaluate_waves(const WaveSet& waves, std::size_t count, const Position& point) {
  auto cache = fields::SampleCache<N>::create(waves);
  if (!cache) return std::move(cache).error();
  auto out = numerics::memory::try_vector<SphericalJet>(count);
  if (!out) return out;
  for (std::size_t i = 0; i < count; ++i) {
    auto wave = waves.wave<N>(i, point, *cache);
    if (!wave) return std::move(wave).error();
    if constexpr (N == 0) {
      std::copy(wave->begin(), wave->end(), (*out)[i].begin());
    } else {
      std::copy_n(wave->entries.begin(), (*out)[i].size(), (*out)[i].begin());
    }
  }
  return out;
}

template Result<std::vector<SphericalJet>> evaluate_waves<0>(const WaveSet&, std::size_t, const Position&);
template Result<std::vector<SphericalJet>> evaluate_waves<4>(const WaveSet&, std::size_t, const Position&);

namespace {

Result<std::vector<WaveValue>> wave_values(const WaveSet& waves, std::size_t count, const Position& point) {
  auto jets = evaluate_waves<0>(waves, count, point);
  if (!jets) return std::move(jets).error();
  auto out = numerics::memory::try_vector<WaveValue>(count);
  if (!out) return out;
  for (std::size_t i = 0; i < count; ++i) (*out)[i] = detail::value_of((*jets)[i]);
  return out;
}

}  // namespace

Result<std::pair<Matrix, QmatResidual>> qmat(std::vector<ModeTriple> destination, std::vector<ModeTriple> source,
                                             Surface samples, const MediumWavenumbers& ks, const Impedances& zs,
                                             bool singular, bool radial_area_factor) {
  QmatResidual record{std::move(destination), std::move(source), std::move(samples), ks, zs, singular,
                      radial_area_factor};
  if (auto status = record.validate(); !status) return std::move(status).error();
  auto sets = record.wave_sets();
  if (!sets) return std::move(sets).error();
  const auto& [destination_set, source_set] = *sets;
  const std::size_t rows = record.destination.size();
  const std::size_t cols = record.source.size();

  auto evaluated = detail::per_sample(record.sample_count(), [&](std::size_t s) -> Result<Sample> {
    const detail::Geometry g = detail::geometry(record.samples, s, record.radial_area_factor);
    Sample sample;
    auto a = wave_values(destination_set, rows, g.point);
    if (!a) return std::move(a).error();
    auto b = wave_values(source_set, cols, g.point);
    if (!b) return std::move(b).error();
    sample.destination = std::move(*a);
    sample.source = std::move(*b);
    sample.weight = g.weight;
    sample.normal = g.normal;
    return sample;
  });
  if (!evaluated) return std::move(evaluated).error();
  const std::vector<Sample>& per_sample = *evaluated;

  const OrderGroups groups = QmatResidual::rows_by_order(record.destination);
  const ImpedanceFactor f = impedance_factor(record.zs);
  auto q = numerics::memory::zeros(rows, cols);
  if (!q) return std::move(q).error();
  Matrix& out = *q;

  threads::install([&] {
    threads::worker_pool::for_each_range(cols, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t j = first; j < last; ++j) {
        const ModeTriple& column_mode = record.source[j];
        const std::span<const std::size_t> group = groups.rows(column_mode.m);
        Complex* column = out.col(j);
        for (const Sample& sample : per_sample) {
          const WaveValue& b = sample.source[j];
          for (std::size_t i : group) {
            const Complex fij = f[record.destination[i].polarization][column_mode.polarization];
            column[i] += (fij * sample.weight) * detail::triple(sample.normal, sample.destination[i], b);
          }
        }
      }
    });
  });
  if (!numerics::all_finite(ConstMatrixView(out))) return Error::non_finite(non_finite_text);
  return std::pair{std::move(out), std::move(record)};
}

}  // namespace quorix_core::ebcm
