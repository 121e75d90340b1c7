// Field and operator values, the operator's bands, and the forward derivatives.
#include "fields/field.hpp"

#include <algorithm>

#include "fields/sample_cache.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_core::fields {

namespace parallel = numerics::parallel;

namespace {

using Triple = std::array<Complex, 3>;

// The count is checked first: 5 values for 6 modes fails before any value is inspected.
bool finite_coefficients(std::span<const Complex> values, std::size_t count) {
  if (values.size() != count) return false;
  for (const Complex& v : values)
    if (!numerics::is_finite(v)) return false;
  return true;
}

// Fills the rows of points first.. of every column span. N is 0 for plain values, 4 for tangents
// without kz and 5 for tangents with kz, as sampled_operator chooses.
template <std::size_t N>
Status fill_band(const WaveSet& set, std::span<const Position> points, std::size_t first,
                 std::span<const std::span<Complex>> columns, const GeometryTangent* tangent) {
  // Each span holds 3 rows per point, so a span of 12 entries covers 4 points. An empty column
  // list fills nothing.
  const std::size_t count = columns.empty() ? 0 : columns[0].size() / 3;
  auto cache = SampleCache<N>::create(set);
  if (!cache) return std::move(cache).error();
  for (std::size_t q = 0; q < count; ++q) {
    const std::size_t p = first + q;
    // Emptied at each point so that samples cached for one point are never used at the next.
    cache->reset();
    for (std::size_t l = 0; l < columns.size(); ++l) {
      auto wave = set.wave(l, points[p], *cache);
      if (!wave) return std::move(wave).error();
      Complex* rows = columns[l].data() + 3 * q;
      if constexpr (N == 0) {
        for (std::size_t c = 0; c < 3; ++c) rows[c] = (*wave)[c];
      } else {
        // The tangent case stores dE_l(p) from contract in place of the wave value.
        const Triple d = tangent->contract(set.basis(), p, l, *wave);
        for (std::size_t c = 0; c < 3; ++c) rows[c] = d[c];
      }
    }
  }
  return {};
}

// The 3P x L operator (no tangent) or its tangent, band by band.
Result<Matrix> operator_matrix(const WaveSet& set, std::span<const Position> points, const GeometryTangent* tangent) {
  const std::size_t modes = set.mode_count();
  // Every entry is written below: each band fills its rows of every column.
  auto matrix = numerics::memory::uninitialized(3 * static_cast<std::uint64_t>(points.size()), modes);
  if (!matrix) return matrix;
  // With no points the 0 x L matrix is returned without building any bands.
  if (points.empty()) return matrix;
  const std::size_t band = band_points(points.size(), threads::current_num_threads());
  const parallel::Chunks bands(points.size(), band);
  // One list per band, holding for each mode l a span of that band's rows of column l. Example: a
  // band of points 64..127 gives spans that start at row 192 and hold 192 entries.
  auto lists = numerics::memory::try_vector<std::vector<std::span<Complex>>>(bands.count());
  if (!lists) return std::move(lists).error();
  for (std::size_t b = 0; b < bands.count(); ++b) {
    auto list = numerics::memory::try_vector<std::span<Complex>>(modes);
    if (!list) return std::move(list).error();
    const std::size_t first = bands.begin(b);
    const std::size_t length = 3 * (bands.end(b) - first);
    for (std::size_t l = 0; l < modes; ++l) (*list)[l] = std::span<Complex>(matrix->col(l) + 3 * first, length);
    (*lists)[b] = std::move(*list);
  }
  // Chunk size 1 hands each task one band's list as piece[0]. Bands write disjoint rows, so they
  // can run in parallel, and do so only when there is more than one band.
  Status status = parallel::try_fill_chunks(
      *lists, 1, bands.count() > 1,
      [&](std::size_t b, std::span<std::vector<std::span<Complex>>> piece) -> Status {
        return set.sampled_operator(points, bands.begin(b), piece[0], tangent);
      });
  if (!status) return std::move(status).error();
  return matrix;
}

}  // namespace

// Computes ceil(P / (8T)), capped at max_band_points and at least 1, with T = 0 treated as 1.
// Example: 1000 points on 4 threads give 31 with remainder 8, so 32; 10000 points give 313, capped
// to 64; 0 points give 1.
std::size_t band_points(std::size_t points, std::size_t threads) noexcept {
  const std::size_t t = std::max<std::size_t>(threads, 1);
  std::size_t band = points / (8 * t) + (points % (8 * t) != 0 ? 1 : 0);
  band = std::min(band, max_band_points);
  return band == 0 ? 1 : band;
}

Status WaveSet::sampled_operator(std::span<const Position> points, std::size_t first,
                                 std::span<const std::span<Complex>> columns, const GeometryTangent* tangent) const {
  // A null tangent samples plain values. A tangent with kz needs the kz derivative, hence N = 5.
  if (tangent == nullptr) return fill_band<0>(*this, points, first, columns, nullptr);
  if (tangent->kz) return fill_band<5>(*this, points, first, columns, tangent);
  return fill_band<4>(*this, points, first, columns, tangent);
}

Result<FieldValue> field(MultipoleBasis basis, std::vector<Complex> coefficients, std::vector<Position> points,
                         Wavenumbers ks, bool helicity, bool singular) {
  // Coefficients are checked before any sampling work is done.
  if (!finite_coefficients(coefficients, basis.mode_count())) return Error::invalid(coefficients_text);
  // From here on, the points returned by sampled_waves are used, not the argument that was moved
  // in.
  auto sampled = sampled_waves(std::move(basis), std::move(points), ks, helicity, singular);
  if (!sampled) return std::move(sampled).error();
  const WaveSet& set = sampled->waves;
  const std::vector<Position>& at = sampled->points;
  // One cache per band of points, emptied before each point.
  auto values = numerics::memory::try_vector<Triple>(at.size());
  if (!values) return std::move(values).error();
  const std::size_t band = band_points(at.size(), threads::current_num_threads());
  // Chunk b covers points b*band onward, so b*band + q is the global index. The last chunk may be
  // shorter.
  Status status = parallel::try_fill_chunks(*values, band, true, [&](std::size_t b, std::span<Triple> piece) -> Status {
    auto cache = SampleCache<0>::create(set);
    if (!cache) return std::move(cache).error();
    for (std::size_t q = 0; q < piece.size(); ++q) {
      cache->reset();
      const Position& point = at[b * band + q];
      Triple e{};
      for (std::size_t j = 0; j < coefficients.size(); ++j) {
        auto wave = set.wave(j, point, *cache);
        if (!wave) return std::move(wave).error();
        // Accumulates c_j E_j(p) over the modes in mode order.
        for (std::size_t c = 0; c < 3; ++c) e[c] = e[c] + coefficients[j] * (*wave)[c];
      }
      piece[q] = e;
    }
    return {};
  });
  if (!status) return std::move(status).error();
  if (!values) return std::move(values).error();
  // The record takes ownership of the waves, points and coefficients, so later derivatives can
  // resample at the same points.
  return FieldValue{std::move(*values),
                    FieldResidual(std::move(sampled->waves), std::move(sampled->points), std::move(coefficients))};
}

Result<OperatorValue> field_operator(MultipoleBasis basis, std::vector<Position> points, Wavenumbers ks, bool helicity,
                                     bool singular) {
  auto sampled = sampled_waves(std::move(basis), std::move(points), ks, helicity, singular);
  if (!sampled) return std::move(sampled).error();
  auto matrix = operator_matrix(sampled->waves, sampled->points, nullptr);
  if (!matrix) return std::move(matrix).error();
  return OperatorValue{std::move(*matrix), OperatorResidual(std::move(sampled->waves), std::move(sampled->points))};
}

// ---- forward derivatives ------------------------------------------------------

Status GeometryTangent::validate(const WaveSet& waves, std::size_t point_count) const {
  const auto finite_triples = [](std::span<const Position> xs) {
    for (const Position& x : xs)
      if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2])) return false;
    return true;
  };
  // Needs one point tangent per sample point and one position tangent per basis position, all
  // finite, plus finite ks.
  if (points.size() != point_count || positions.size() != waves.basis().positions().size() ||
      !finite_triples(points) || !finite_triples(positions) || !numerics::is_finite(ks[0]) ||
      !numerics::is_finite(ks[1])) {
    return Error::invalid(geometry_tangent_text);
  }
  // kz must hold one finite entry per mode and is accepted only for a cylindrical basis. An empty
  // kz span therefore fails unless the basis has no modes.
  if (kz) {
    if (waves.basis().is_spherical()) return Error::invalid(axial_basis_text);
    if (kz->size() != waves.mode_count()) return Error::invalid(axial_tangent_text);
    for (double v : *kz)
      if (!std::isfinite(v)) return Error::invalid(axial_tangent_text);
  }
  return {};
}

std::array<Complex, 3> GeometryTangent::contract(const MultipoleBasis& basis, std::size_t p, std::size_t l,
                                                 const WaveJet& jet) const {
  std::size_t position = 0;
  std::uint8_t polarization = 0;
  // Reads mode l's position index and polarization from whichever basis alternative is held.
  basis.visit([&](const auto& b) {
    position = static_cast<std::size_t>(b.modes[l].index);
    polarization = b.modes[l].polarization;
  });
  // Displacement of the point relative to the mode's source position. Moving both by the same
  // amount gives d = 0, so only the k terms remain.
  const std::array<double, 3> d = {points[p][0] - positions[position][0], points[p][1] - positions[position][1],
                                   points[p][2] - positions[position][2]};
  std::array<Complex, 3> out;
  for (std::size_t c = 0; c < 3; ++c) {
    Complex sum = jet.jacobian(c, 0) * d[0] + jet.jacobian(c, 1) * d[1] + jet.jacobian(c, 2) * d[2] +
                  jet.dk(c) * ks[polarization];
    if (kz) sum = sum + jet.dkz(c) * (*kz)[l];
    out[c] = sum;
  }
  return out;
}

Result<FieldValues> FieldResidual::pushforward(std::span<const Complex> coefficients,
                                               const GeometryTangent& tangent) const {
  GeometryTangent plain = tangent;
  // Dropping kz makes contract skip the dkz term and validate skip the axial checks, even when the
  // caller supplied kz.
  plain.kz.reset();
  return pushforward_impl(coefficients, plain, false);
}

Result<FieldValues> FieldResidual::pushforward_axial(std::span<const Complex> coefficients,
                                                     const GeometryTangent& tangent) const {
  GeometryTangent axial = tangent;
  // A missing kz becomes an empty span so the axial checks in validate still run.
  if (!axial.kz) axial.kz = std::span<const double>{};
  return pushforward_impl(coefficients, axial, true);
}

Result<FieldValues> FieldResidual::pushforward_impl(std::span<const Complex> dc, const GeometryTangent& tangent,
                                                    bool axial) const {
  if (!finite_coefficients(dc, coefficients_.size())) return Error::invalid(coefficient_tangent_text);
  if (auto status = tangent.validate(waves_, points_.size()); !status) return std::move(status).error();
  // Product rule per point: dF(p) = sum over l of dc_l E_l(p) + c_l dE_l(p). Each point gets its
  // own cache, so points can run in parallel.
  auto point_tangent = [&]<std::size_t N>(std::size_t p) -> Result<Triple> {
    auto cache = SampleCache<N>::create(waves_);
    if (!cache) return std::move(cache).error();
    Triple running{};
    for (std::size_t l = 0; l < coefficients_.size(); ++l) {
      auto jet = waves_.wave(l, points_[p], *cache);
      if (!jet) return std::move(jet).error();
      const Triple de = tangent.contract(waves_.basis(), p, l, *jet);
      for (std::size_t c = 0; c < 3; ++c) running[c] = running[c] + (dc[l] * jet->value(c) + coefficients_[l] * de[c]);
    }
    return running;
  };
  // The axial path needs jets with dkz (N = 5). Otherwise N = 4 gives the value, Jacobian and dk.
  if (axial) {
    return parallel::try_map(points_.size(), true,
                             [&](std::size_t p) { return point_tangent.template operator()<5>(p); });
  }
  return parallel::try_map(points_.size(), true, [&](std::size_t p) { return point_tangent.template operator()<4>(p); });
}

Result<Matrix> OperatorResidual::pushforward(const GeometryTangent& tangent) const {
  GeometryTangent plain = tangent;
  // As for the field record: kz is cleared so the plain tangent ignores it.
  plain.kz.reset();
  return pushforward_impl(plain, false);
}

Result<Matrix> OperatorResidual::pushforward_axial(const GeometryTangent& tangent) const {
  GeometryTangent axial = tangent;
  if (!axial.kz) axial.kz = std::span<const double>{};
  return pushforward_impl(axial, true);
}

Result<Matrix> OperatorResidual::pushforward_impl(const GeometryTangent& tangent, bool) const {
  if (auto status = tangent.validate(waves_, points_.size()); !status) return std::move(status).error();
  // Uses the same band fill as the operator, with contract in place of the wave value.
  return operator_matrix(waves_, points_, &tangent);
}

}  // namespace quorix_core::fields
