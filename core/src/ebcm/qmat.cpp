// The Q matrix: validation, wave sets and order groups of the record, the
// per-sample waves and the column fill.
#include "ebcm/qmat.hpp"

#include <algorithm>
#include <cmath>

#include "ebcm/geometry.hpp"
#include "ebcm/wave_blocks.hpp"
#include "fields/sample_cache.hpp"
#include "numerics/finite.hpp"
#include "threads.hpp"

namespace quorix_core::ebcm {

namespace {

// Orders run over [-max_degree, max_degree], one slot each. Order m goes to slot m + max_degree,
// so with max_degree L there are 2L + 1 slots and m = -L lands in slot 0.
constexpr std::size_t order_slots = 2 * basis::max_degree + 1;

// sigma(p): -1 for polarization 0, +1 for 1.
constexpr double sign(std::size_t polarization) { return polarization == 0 ? -1.0 : 1.0; }

// (k of polarization 0, k of polarization 1) of one medium: a polarization
// that no mode uses takes the other one's wavenumber.
basis::Wavenumbers wavenumber_pair(std::span<const ModeTriple> modes, Complex k0, Complex k1) {
  // A polarization that no mode uses takes the other one's wavenumber. For example, if every mode
  // has polarization 1 the pair is {k1, k1}; if every mode has polarization 0 it is {k0, k0}.
  const bool has0 = std::any_of(modes.begin(), modes.end(), [](const ModeTriple& m) { return m.polarization == 0; });
  const bool has1 = std::any_of(modes.begin(), modes.end(), [](const ModeTriple& m) { return m.polarization == 1; });
  return {has0 ? k0 : k1, has1 ? k1 : k0};
}

// An empty vector counts as finite. validate checks the column sizes before calling this.
bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

// The sum is taken in 64 bits so that an extreme int32 m cannot overflow. An out-of-range order
// gives an empty span. So does every order while slots_ is still empty, that is, before any
// append.
std::span<const std::size_t> OrderGroups::rows(std::int32_t m) const noexcept {
  const std::int64_t slot = std::int64_t{m} + basis::max_degree;
  if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return {};
  return slots_[static_cast<std::size_t>(slot)];
}

// A row whose order falls outside the slots is dropped, so no group lists it and its entries of Q
// are never touched. The slots are allocated on the first accepted append.
void OrderGroups::append(std::int32_t m, std::size_t row) {
  const std::int64_t slot = std::int64_t{m} + basis::max_degree;
  if (slot < 0 || static_cast<std::size_t>(slot) >= order_slots) return;  // no valid mode has this order
  if (slots_.empty()) slots_.resize(order_slots);
  slots_[static_cast<std::size_t>(slot)].push_back(row);
}

// Traced: F[0][0] = -z0 - z1, F[0][1] = z0 - z1, F[1][0] = -z0 + z1, F[1][1] = z0 + z1.
ImpedanceFactor impedance_factor(const Impedances& zs) {
  ImpedanceFactor f;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t q = 0; q < 2; ++q) f[p][q] = sign(q) * zs[0] + sign(p) * zs[1];
  }
  return f;
}

// Checks run in a fixed order and the first failure is returned: counts and column sizes, then
// angles, radii, weights and slopes, ks and zs, then the modes. The negated conditions also reject
// NaN. Weights and slopes may take any finite value, including zero or negatives. A mode failure
// returns basis::validate_mode's own status, not validation_text.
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

// Both bases have a single position at the origin, and every mode refers to index 0. The
// destination orders are negated, so A_i is the wave (l_i, -m_i, p_i). Only the source set
// receives the singular flag. Allocation failure while building the bases becomes an out-of-memory
// error, and WaveSet::create errors are passed on.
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

// Rows are appended in increasing i, so each group lists its rows in row order.
OrderGroups QmatResidual::rows_by_order(std::span<const ModeTriple> destination) {
  OrderGroups groups;
  for (std::size_t i = 0; i < destination.size(); ++i) groups.append(destination[i].m, i);
  return groups;
}

// Each call builds its own sample cache, so calls made in parallel from different samples share no
// cache. The first wave that fails aborts the whole evaluation.
template <std::size_t N>
Result<std::vector<SphericalJet>> evaluate_waves(const WaveSet& waves, std::size_t count, const Position& point) {
  auto cache = fields::SampleCache<N>::create(waves);
  if (!cache) return std::move(cache).error();
  auto out = numerics::memory::try_vector<SphericalJet>(count);
  if (!out) return out;
  for (std::size_t i = 0; i < count; ++i) {
    auto wave = waves.wave<N>(i, point, *cache);
    if (!wave) return std::move(wave).error();
    // For N = 0 only the value entries are copied, and the rest of each jet keeps its initial
    // contents. For N = 4 the first size() entries of the wave are copied.
    if constexpr (N == 0) {
      std::copy(wave->begin(), wave->end(), (*out)[i].begin());
    } else {
      std::copy_n(wave->entries.begin(), (*out)[i].size(), (*out)[i].begin());
    }
  }
  return out;
}

// qmat needs only values (N = 0), while pushforward and pullback need the Jacobian and d/dk (N =
// 4).
template Result<std::vector<SphericalJet>> evaluate_waves<0>(const WaveSet&, std::size_t, const Position&);
template Result<std::vector<SphericalJet>> evaluate_waves<4>(const WaveSet&, std::size_t, const Position&);

Result<std::pair<Matrix, QmatResidual>> qmat(std::vector<ModeTriple> destination, std::vector<ModeTriple> source,
                                             Surface samples, const MediumWavenumbers& ks, const Impedances& zs,
                                             bool singular, bool radial_area_factor) {
  // The inputs move into the record before validation, so a failure leaves nothing behind for the
  // caller.
  QmatResidual record{std::move(destination), std::move(source), std::move(samples), ks, zs, singular,
                      radial_area_factor};
  if (auto status = record.validate(); !status) return std::move(status).error();
  auto sets = record.wave_sets();
  if (!sets) return std::move(sets).error();
  const auto& [destination_set, source_set] = *sets;
  const std::size_t rows = record.destination.size();
  const std::size_t cols = record.source.size();

  const OrderGroups groups = QmatResidual::rows_by_order(record.destination);
  const std::size_t n = record.sample_count();
  // The final 1 gives one WaveValue per wave per sample. pushforward passes 2 to store a value and
  // its tangent.
  auto layout = detail::WaveBlocks::create(groups, record.destination, cols, n, 1);
  if (!layout) return std::move(layout).error();
  detail::WaveBlocks& blocks = *layout;

  // Each sample writes only its own s slots of the layout, so samples can run in parallel. Of
  // several failing samples, the lowest one's error is returned.
  auto evaluated = detail::per_sample(n, [&](std::size_t s) -> Result<Sample> {
    const detail::Geometry g = detail::geometry(record.samples, s, record.radial_area_factor);
    auto a = evaluate_waves<0>(destination_set, rows, g.point);
    if (!a) return std::move(a).error();
    auto b = evaluate_waves<0>(source_set, cols, g.point);
    if (!b) return std::move(b).error();
    for (std::size_t i = 0; i < rows; ++i) {
      *blocks.destination(record.destination[i].m, i, s) = detail::value_of((*a)[i]);
    }
    for (std::size_t j = 0; j < cols; ++j) *blocks.source(j, s) = detail::value_of((*b)[j]);
    return Sample{g.weight, g.normal};
  });
  if (!evaluated) return std::move(evaluated).error();
  const std::vector<Sample>& per_sample = *evaluated;

  const ImpedanceFactor f = impedance_factor(record.zs);
  auto q = numerics::memory::zeros(rows, cols);
  if (!q) return std::move(q).error();
  Matrix& out = *q;
  // Each column is handled by a single task that writes only out.col(j). Columns are therefore
  // independent, and the order from columns_by_order changes only how work is scheduled, not any
  // result.
  const std::vector<std::size_t> columns = detail::columns_by_order(record.source);

  // Entry (i, j) = sum over s of (F W_s) T_ij(s), from zero in sample order.
  threads::install([&] {
    threads::worker_pool::for_each_range(cols, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) {
        const std::size_t j = columns[c];
        const ModeTriple& column_mode = record.source[j];
        // Rows of any other order are never visited, so their entries keep the zero from zeros().
        const std::span<const std::size_t> group = groups.rows(column_mode.m);
        const std::size_t k = group.size();
        Complex* column = out.col(j);
        for (std::size_t s = 0; s < n; ++s) {
          const Sample& sample = per_sample[s];
          const WaveValue& b = *blocks.source(j, s);
          // The group's k destination waves at sample s lie contiguous in group order, so a[t]
          // belongs to row group[t]. When k is 0 the loop does not run and the null pointer is
          // never read.
          const WaveValue* a = k == 0 ? nullptr : blocks.group_at(column_mode.m, s, k);
          // F[p][q_j] W_s is formed once per sample for both row polarizations and picked by each
          // row's p.
          const Complex fw[2] = {f[0][column_mode.polarization] * sample.weight,
                                 f[1][column_mode.polarization] * sample.weight};
          for (std::size_t t = 0; t < k; ++t) {
            const std::size_t i = group[t];
            // The sum over s runs inside one task in sample order, so each entry is computed the
            // same way regardless of how work is split across threads.
            column[i] += fw[record.destination[i].polarization] * detail::triple(sample.normal, a[t], b);
          }
        }
      }
    });
  });
  // The finiteness check runs once, after every column is filled. The record is returned so that
  // pushforward and pullback can rebuild the wave sets from it.
  if (!numerics::all_finite(ConstMatrixView(out))) return Error::non_finite(non_finite_text);
  return std::pair{std::move(out), std::move(record)};
}

}  // namespace quorix_core::ebcm
