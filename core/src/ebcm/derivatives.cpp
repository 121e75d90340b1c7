// Forward and reverse derivatives of the Q matrix along the sample radii and
// slopes, the four wavenumbers and the two impedances. Both rebuild the wave
// sets from the record and re-evaluate every wave with its point Jacobian J
// and d/dk at every sample.
//
// At sample s the point moves along r^ = u (dP/dr = u), the normal is linear
// in r and r' (dN/dr = u, dN/dr' = v = (-cos t, 0, sin t)), the weight grows
// by sin t w per unit r with the radial area factor, a destination wave of
// polarization p depends on ks[p], a source wave of q on ks[2 + q], and
// dF[p][q]/dz0 = s(q), dF[p][q]/dz1 = s(p).
//
// The triple products are taken as a . (b x N) with the column's b x N formed
// once per sample, and the pullback sums the rows' waves weighted by conj(G)
// per column before meeting the column's vectors: the same sums, grouped so
// that a pair (i, j) costs a few multiply-adds.
#include <cmath>

#include "ebcm/geometry.hpp"
#include "ebcm/wave_blocks.hpp"
#include "ebcm/qmat.hpp"
#include "numerics/finite.hpp"
#include "threads.hpp"

namespace quorix_core::ebcm {

namespace {

constexpr double sign(std::size_t polarization) { return polarization == 0 ? -1.0 : 1.0; }

bool finite_reals(std::span<const double> values) { return numerics::all_finite(values); }

template <std::size_t K>
bool finite_complexes(const std::array<Complex, K>& values) {
  return numerics::all_finite(std::span<const Complex>(values));
}

// The waves of both sets with their derivatives at one point.
struct Jets {
  std::vector<SphericalJet> destination;
  std::vector<SphericalJet> source;
};

Result<Jets> jets_at(const WaveSet& destination_set, std::size_t rows, const WaveSet& source_set, std::size_t cols,
                     const Position& point) {
  auto a = evaluate_waves<4>(destination_set, rows, point);
  if (!a) return std::move(a).error();
  auto b = evaluate_waves<4>(source_set, cols, point);
  if (!b) return std::move(b).error();
  return Jets{std::move(*a), std::move(*b)};
}

// J dP + (dV/dk) dk of one wave.
WaveValue wave_tangent(const SphericalJet& jet, const detail::Vector& dp, Complex dk) {
  const WaveValue moved = detail::along(jet, dp);
  const WaveValue stretched = detail::dk_of(jet);
  return {moved[0] + stretched[0] * dk, moved[1] + stretched[1] * dk, moved[2] + stretched[2] * dk};
}

// The per-sample cotangent sums of the pullback.
struct SampleCotangent {
  MediumWavenumbers ks{};
  Impedances zs{};
  double radius = 0.0;
  double slope = 0.0;
};

}  // namespace

Result<Matrix> QmatResidual::pushforward(std::span<const double> radius_tangents,
                                         std::span<const double> slope_tangents,
                                         const MediumWavenumbers& ks_tangents, const Impedances& zs_tangents) const {
  const std::size_t n = sample_count();
  if (radius_tangents.size() != n || slope_tangents.size() != n || !finite_reals(radius_tangents) ||
      !finite_reals(slope_tangents) || !finite_complexes(ks_tangents) || !finite_complexes(zs_tangents)) {
    return Error::invalid(tangents_text);
  }
  auto sets = wave_sets();
  if (!sets) return std::move(sets).error();
  const auto& [destination_set, source_set] = *sets;
  const std::size_t rows = destination.size();
  const std::size_t cols = source.size();

  const OrderGroups groups = rows_by_order(destination);
  auto layout = detail::WaveBlocks::create(groups, destination, cols, n, 2);
  if (!layout) return std::move(layout).error();
  detail::WaveBlocks& blocks = *layout;

  // Per sample: the waves and their tangents J dP + (dV/dk) dk into the
  // layout, the weight and normal with their tangents returned.
  auto evaluated = detail::per_sample(n, [&](std::size_t s) -> Result<SampleTangent> {
    const detail::Geometry g = detail::geometry(samples, s, radial_area_factor);
    const double dr = radius_tangents[s];
    const double dslope = slope_tangents[s];
    const detail::Vector dp{g.sine * dr, 0.0, g.cosine * dr};
    auto jets = jets_at(destination_set, rows, source_set, cols, g.point);
    if (!jets) return std::move(jets).error();
    for (std::size_t i = 0; i < rows; ++i) {
      const SphericalJet& jet = jets->destination[i];
      WaveValue* slot = blocks.destination(destination[i].m, i, s);
      slot[0] = detail::value_of(jet);
      slot[1] = wave_tangent(jet, dp, ks_tangents[destination[i].polarization]);
    }
    for (std::size_t j = 0; j < cols; ++j) {
      const SphericalJet& jet = jets->source[j];
      WaveValue* slot = blocks.source(j, s);
      slot[0] = detail::value_of(jet);
      slot[1] = wave_tangent(jet, dp, ks_tangents[2 + source[j].polarization]);
    }
    SampleTangent t;
    t.value = Sample{g.weight, g.normal};
    t.weight = radial_area_factor ? g.area * dr : 0.0;
    t.normal = {g.sine * dr - g.cosine * dslope, 0.0, g.cosine * dr + g.sine * dslope};
    return t;
  });
  if (!evaluated) return std::move(evaluated).error();
  const std::vector<SampleTangent>& per_sample = *evaluated;

  const ImpedanceFactor f = impedance_factor(zs);
  ImpedanceFactor df;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t q = 0; q < 2; ++q) df[p][q] = sign(q) * zs_tangents[0] + sign(p) * zs_tangents[1];
  }
  auto dq = numerics::memory::zeros(rows, cols);
  if (!dq) return std::move(dq).error();
  Matrix& out = *dq;
  const std::vector<std::size_t> columns = detail::columns_by_order(source);

  // dQ_ij = sum over s of (F dW + W dF) T + (F W) dT, from zero in sample order.
  threads::install([&] {
    threads::worker_pool::for_each_range(cols, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t c = first; c < last; ++c) {
        const std::size_t j = columns[c];
        const std::size_t q = source[j].polarization;
        const std::int32_t m = source[j].m;
        const std::span<const std::size_t> group = groups.rows(m);
        const std::size_t k = group.size();
        Complex* column = out.col(j);
        for (std::size_t s = 0; s < n; ++s) {
          const SampleTangent& t = per_sample[s];
          const Sample& v = t.value;
          const WaveValue* bj = blocks.source(j, s);
          // T = A . (B x N), dT = A . (B x dN + dB x N) + dA . (B x N)
          const WaveValue y = detail::cross(bj[0], v.normal);
          const WaveValue dy = detail::add(detail::cross(bj[0], t.normal), detail::cross(bj[1], v.normal));
          Complex factor_tangent[2];
          Complex factor[2];
          for (std::size_t p = 0; p < 2; ++p) {
            factor_tangent[p] = f[p][q] * t.weight + v.weight * df[p][q];
            factor[p] = f[p][q] * v.weight;
          }
          const WaveValue* group_waves = k == 0 ? nullptr : blocks.group_at(m, s, k);
          for (std::size_t r = 0; r < k; ++r) {
            const std::size_t i = group[r];
            const std::size_t p = destination[i].polarization;
            const WaveValue& a = group_waves[2 * r];
            const WaveValue& da = group_waves[2 * r + 1];
            const Complex triple = detail::dot(a, y);
            const Complex dtriple = detail::dot(a, dy) + detail::dot(da, y);
            column[i] += factor_tangent[p] * triple + factor[p] * dtriple;
          }
        }
      }
    });
  });
  if (!numerics::all_finite(ConstMatrixView(out))) return Error::non_finite(non_finite_tangent_text);
  return std::move(out);
}

Result<QmatGradient> QmatResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t rows = destination.size();
  const std::size_t cols = source.size();
  if (cotangent.rows != rows || cotangent.cols != cols || !numerics::all_finite(cotangent)) {
    return Error::invalid(cotangent_text);
  }
  const OrderGroups groups = rows_by_order(destination);
  const ImpedanceFactor f = impedance_factor(zs);
  auto sets = wave_sets();
  if (!sets) return std::move(sets).error();
  const auto& [destination_set, source_set] = *sets;
  const std::size_t n = sample_count();

  auto evaluated = detail::per_sample(n, [&](std::size_t s) -> Result<SampleCotangent> {
    const detail::Geometry g = detail::geometry(samples, s, radial_area_factor);
    auto jets = jets_at(destination_set, rows, source_set, cols, g.point);
    if (!jets) return std::move(jets).error();
    // The waves' values and their derivatives along r and k.
    std::vector<WaveValue> a, da_dr, da_dk, b, db_dr, db_dk;
    try {
      for (auto* v : {&a, &da_dr, &da_dk}) v->resize(rows);
      for (auto* v : {&b, &db_dr, &db_dk}) v->resize(cols);
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory(3 * (rows + cols), sizeof(WaveValue));
    }
    for (std::size_t i = 0; i < rows; ++i) {
      a[i] = detail::value_of(jets->destination[i]);
      da_dr[i] = detail::along(jets->destination[i], g.radial);
      da_dk[i] = detail::dk_of(jets->destination[i]);
    }
    for (std::size_t j = 0; j < cols; ++j) {
      b[j] = detail::value_of(jets->source[j]);
      db_dr[j] = detail::along(jets->source[j], g.radial);
      db_dk[j] = detail::dk_of(jets->source[j]);
    }
    // Per column, the rows' waves weighted by conj(G_ij) are summed by the
    // polarization p of the row; every contribution of the pair (i, j) is
    // linear in A_i, dA_i/dr or dA_i/dk against a vector of column j:
    //   N . (A x B) = A . Y, u . (A x B) = A . (B x u), v . (A x B) = A . (B x v),
    //   N . (A x dB) = A . (dB x N), with Y = B x N.
    SampleCotangent acc;
    for (std::size_t j = 0; j < cols; ++j) {
      const std::size_t q = source[j].polarization;
      std::array<WaveValue, 2> weighted{}, weighted_dr{}, weighted_dk{};
      std::array<bool, 2> any{false, false};
      for (std::size_t i : groups.rows(source[j].m)) {
        const Complex gij = cotangent(i, j);
        if (gij.re == 0.0 && gij.im == 0.0) continue;
        const std::size_t p = destination[i].polarization;
        const Complex cg = numerics::conj(gij);
        any[p] = true;
        for (std::size_t e = 0; e < 3; ++e) {
          weighted[p][e] += cg * a[i][e];
          weighted_dr[p][e] += cg * da_dr[i][e];
          weighted_dk[p][e] += cg * da_dk[i][e];
        }
      }
      if (!any[0] && !any[1]) continue;
      const WaveValue y = detail::cross(b[j], g.normal);
      const WaveValue moved = detail::add(detail::cross(b[j], g.radial), detail::cross(db_dr[j], g.normal));
      const WaveValue tilted = detail::cross(b[j], g.slope_direction);
      const WaveValue stretched = detail::cross(db_dk[j], g.normal);
      for (std::size_t p = 0; p < 2; ++p) {
        if (!any[p]) continue;
        const Complex c = g.weight * f[p][q];
        const Complex triple = detail::dot(weighted[p], y);  // sum of conj(G_ij) T_ij
        acc.radius += (c * (detail::dot(weighted[p], moved) + detail::dot(weighted_dr[p], y))).re;
        if (radial_area_factor) acc.radius += ((g.area * f[p][q]) * triple).re;
        acc.slope += (c * detail::dot(weighted[p], tilted)).re;
        acc.ks[p] += numerics::conj(c * detail::dot(weighted_dk[p], y));
        acc.ks[2 + q] += numerics::conj(c * detail::dot(weighted[p], stretched));
        const Complex zs_part = g.weight * numerics::conj(triple);
        acc.zs[0] += sign(q) * zs_part;
        acc.zs[1] += sign(p) * zs_part;
      }
    }
    return acc;
  });
  if (!evaluated) return std::move(evaluated).error();

  QmatGradient gradient;
  auto radii_gradient = numerics::memory::try_vector<double>(n);
  if (!radii_gradient) return std::move(radii_gradient).error();
  auto slopes_gradient = numerics::memory::try_vector<double>(n);
  if (!slopes_gradient) return std::move(slopes_gradient).error();
  gradient.radii = std::move(*radii_gradient);
  gradient.slopes = std::move(*slopes_gradient);
  for (std::size_t s = 0; s < n; ++s) {
    const SampleCotangent& part = (*evaluated)[s];
    gradient.radii[s] = part.radius;
    gradient.slopes[s] = part.slope;
    for (std::size_t k = 0; k < 4; ++k) gradient.ks[k] += part.ks[k];
    for (std::size_t k = 0; k < 2; ++k) gradient.zs[k] += part.zs[k];
  }
  return gradient;
}

}  // namespace quorix_core::ebcm
