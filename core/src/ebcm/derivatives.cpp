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
#include <cmath>

#include "ebcm/geometry.hpp"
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

  auto evaluated = detail::per_sample(n, [&](std::size_t s) -> Result<SampleTangent> {
    const detail::Geometry g = detail::geometry(samples, s, radial_area_factor);
    const double dr = radius_tangents[s];
    const double dslope = slope_tangents[s];
    const detail::Vector dp{g.sine * dr, 0.0, g.cosine * dr};
    auto jets = jets_at(destination_set, rows, source_set, cols, g.point);
    if (!jets) return std::move(jets).error();
    SampleTangent t;
    try {
      t.value.destination.resize(rows);
      t.destination.resize(rows);
      t.value.source.resize(cols);
      t.source.resize(cols);
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory(rows + cols, sizeof(WaveValue));
    }
    for (std::size_t i = 0; i < rows; ++i) {
      const SphericalJet& jet = jets->destination[i];
      t.value.destination[i] = detail::value_of(jet);
      t.destination[i] = wave_tangent(jet, dp, ks_tangents[destination[i].polarization]);
    }
    for (std::size_t j = 0; j < cols; ++j) {
      const SphericalJet& jet = jets->source[j];
      t.value.source[j] = detail::value_of(jet);
      t.source[j] = wave_tangent(jet, dp, ks_tangents[2 + source[j].polarization]);
    }
    t.value.weight = g.weight;
    t.value.normal = g.normal;
    t.weight = radial_area_factor ? g.area * dr : 0.0;
    t.normal = {g.sine * dr - g.cosine * dslope, 0.0, g.cosine * dr + g.sine * dslope};
    return t;
  });
  if (!evaluated) return std::move(evaluated).error();
  const std::vector<SampleTangent>& per_sample = *evaluated;

  const OrderGroups groups = rows_by_order(destination);
  const ImpedanceFactor f = impedance_factor(zs);
  ImpedanceFactor df;
  for (std::size_t p = 0; p < 2; ++p) {
    for (std::size_t q = 0; q < 2; ++q) df[p][q] = sign(q) * zs_tangents[0] + sign(p) * zs_tangents[1];
  }
  auto dq = numerics::memory::zeros(rows, cols);
  if (!dq) return std::move(dq).error();
  Matrix& out = *dq;

  threads::install([&] {
    threads::worker_pool::for_each_range(cols, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t j = first; j < last; ++j) {
        const std::size_t q = source[j].polarization;
        const std::span<const std::size_t> group = groups.rows(source[j].m);
        Complex* column = out.col(j);
        for (const SampleTangent& t : per_sample) {
          const Sample& v = t.value;
          const WaveValue& b = v.source[j];
          const WaveValue& db = t.source[j];
          for (std::size_t i : group) {
            const std::size_t p = destination[i].polarization;
            const WaveValue& a = v.destination[i];
            const Complex triple = detail::triple(v.normal, a, b);
            const Complex dtriple = (detail::triple(t.normal, a, b) + detail::triple(v.normal, t.destination[i], b)) +
                                    detail::triple(v.normal, a, db);
            const Complex factor_tangent = f[p][q] * t.weight + v.weight * df[p][q];
            column[i] += factor_tangent * triple + (f[p][q] * v.weight) * dtriple;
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
    // The waves' values and their derivatives along r.
    std::vector<WaveValue> a, da_dr, b, db_dr;
    try {
      a.resize(rows);
      da_dr.resize(rows);
      b.resize(cols);
      db_dr.resize(cols);
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory(2 * (rows + cols), sizeof(WaveValue));
    }
    for (std::size_t i = 0; i < rows; ++i) {
      a[i] = detail::value_of(jets->destination[i]);
      da_dr[i] = detail::along(jets->destination[i], g.radial);
    }
    for (std::size_t j = 0; j < cols; ++j) {
      b[j] = detail::value_of(jets->source[j]);
      db_dr[j] = detail::along(jets->source[j], g.radial);
    }
    SampleCotangent acc;
    for (std::size_t j = 0; j < cols; ++j) {
      const std::size_t q = source[j].polarization;
      const WaveValue db_dk = detail::dk_of(jets->source[j]);
      for (std::size_t i : groups.rows(source[j].m)) {
        const Complex gij = cotangent(i, j);
        if (gij.re == 0.0 && gij.im == 0.0) continue;
        const std::size_t p = destination[i].polarization;
        const Complex c = (g.weight * numerics::conj(gij)) * f[p][q];
        const Complex triple = detail::triple(g.normal, a[i], b[j]);
        const Complex dtriple_dr = (detail::triple(g.radial, a[i], b[j]) + detail::triple(g.normal, da_dr[i], b[j])) +
                                   detail::triple(g.normal, a[i], db_dr[j]);
        acc.radius += (c * dtriple_dr).re;
        if (radial_area_factor) acc.radius += (((g.area * numerics::conj(gij)) * f[p][q]) * triple).re;
        acc.slope += (c * detail::triple(g.slope_direction, a[i], b[j])).re;
        acc.ks[p] += numerics::conj(c * detail::triple(g.normal, detail::dk_of(jets->destination[i]), b[j]));
        acc.ks[2 + q] += numerics::conj(c * detail::triple(g.normal, a[i], db_dk));
        const Complex weighted = g.weight * numerics::conj(triple);
        acc.zs[0] += (sign(q) * weighted) * gij;
        acc.zs[1] += (sign(p) * weighted) * gij;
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
