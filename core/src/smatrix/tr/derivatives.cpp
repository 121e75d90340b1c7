// Forward and reverse derivatives of the powers with respect to the S-matrix,
// the incident amplitudes, the port media and the transverse wavevectors.
#include <cmath>
#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"
#include "numerics/jet.hpp"
#include "smatrix/tr/flux.hpp"
#include "smatrix/tr/powers.hpp"

namespace quorix_core::smatrix::tr {

namespace {

using flux::Field;
using flux::GroupFields;
using flux::real_of_conj_product;
using linalg::Conjugation;
using linalg::product_views;
using numerics::conj;
template <std::size_t N>
using Jet = numerics::jet::Jet<N>;

// Block indices of T = S[d][d] and R = S[1-d][d] in SMatrixBlocks order.
std::size_t transmission_block(std::uint64_t d) { return 3 * d; }
// With blocks ordered S[0][0], S[0][1], S[1][0], S[1][1] at index 2 row + col: d = 0 gives T at 0
// and R at 2 (S[1][0]), and d = 1 gives T at 3 and R at 1 (S[0][1]).
std::size_t reflection_block(std::uint64_t d) { return 2 * (1 - d) + d; }

// Empty spans count as all zero.
bool all_zero(std::span<const Complex> values) {
  for (Complex v : values)
    if (!numerics::is_zero(v)) return false;
  return true;
}

// dF = 0.5 Re(dE1 conj(H2) + E1 conj(dH2) - dE2 conj(H1) - E2 conj(dH1)).
double flux_tangent(const Field& e, const Field& de, const Field& h, const Field& dh) {
  // This is the product rule applied to flux::flux, with e[0], e[1] as E1, E2 and h[2], h[3] as
  // H1, H2.
  return 0.5 * ((real_of_conj_product(de[0], h[3]) + real_of_conj_product(e[0], dh[3])) -
                (real_of_conj_product(de[1], h[2]) + real_of_conj_product(e[1], dh[2])));
}

// The gradient of w F(E, H): E1 gets w/2 H2, E2 -w/2 H1, H1 -w/2 E2, H2 w/2 E1.
void flux_gradient(double w, const Field& e, const Field& h, Field& ge, Field& gh) {
  // The gradient is added in place, so it may be called several times on the same accumulators. ge
  // and gh may alias, as for a self flux, because the four writes touch distinct components.
  const double half = 0.5 * w;
  ge[0] += half * h[3];
  ge[1] += -half * h[2];
  gh[2] += -half * e[1];
  gh[3] += half * e[0];
}

// A jet of value v along direction k of N (a constant when k >= N).
template <std::size_t N>
Jet<N> seeded(Complex v, std::size_t k, Complex seed = Complex{1.0, 0.0}) {
  // A seed of zero leaves every tangent at zero while the value stays the same.
  Jet<N> x = Jet<N>::constant(v);
  if (k < N) x.tangents[k] = seed;
  return x;
}

// C += A B for owned matrices.
Status accumulate(Matrix& c, ConstMatrixView a, ConstMatrixView b, Conjugation conj = Conjugation::None) {
  // c must already have the shape of A B, since the sum runs over the flat storage of both
  // matrices.
  Result<Matrix> product = product_views(a, b, conj);
  if (!product) return std::move(product).error();
  for (std::size_t k = 0; k < c.size(); ++k) c.data()[k] += product->data()[k];
  return {};
}

}  // namespace

Result<Powers> TrResidual::pushforward(const TrTangents& t) const {
  const std::size_t n = this->n(), c = this->c(), groups = this->groups();
  const std::uint64_t d = ports_.direction;
  // The tangent blocks must all have the residual's dimension n before their products are formed.
  Result<std::uint64_t> size = dimension(t.matrices);
  if (!size) return std::move(size).error();
  if (*size != n) return Error::invalid(tangent_shape_text);
  // The incident tangent must match the stored incident shape, and there must be one q tangent per
  // group. All inputs must be finite.
  bool valid = t.incident.rows() == n && t.incident.cols() == c && t.q.size() == groups &&
               numerics::all_finite(t.incident) && numerics::all_finite(std::span<const Complex>(t.ks)) &&
               numerics::all_finite(std::span<const Complex>(t.zs));
  for (const Transverse& dq : t.q) valid = valid && std::isfinite(dq[0]) && std::isfinite(dq[1]);
  if (!valid) return Error::invalid(tangent_text);

  // d transmitted = dT incident + T d incident, d reflected likewise.
  Result<Matrix> d_transmitted = product_views(t.matrices[transmission_block(d)], incident_);
  if (!d_transmitted) return std::move(d_transmitted).error();
  if (Status st = accumulate(*d_transmitted, transmission_.view(), t.incident); !st) return std::move(st).error();
  Result<Matrix> d_reflected = product_views(t.matrices[reflection_block(d)], incident_);
  if (!d_reflected) return std::move(d_reflected).error();
  if (Status st = accumulate(*d_reflected, reflection_.view(), t.incident); !st) return std::move(st).error();

  // Port fields and their tangents; the recorded table with zero tangent when
  // neither the media nor the group's q move.
  Result<std::vector<PortFields<Complex>>> values = numerics::memory::try_vector<PortFields<Complex>>(groups);
  if (!values) return std::move(values).error();
  Result<std::vector<PortFields<Complex>>> tangents = numerics::memory::try_vector<PortFields<Complex>>(groups);
  if (!tangents) return std::move(tangents).error();
  const bool media_still = all_zero(t.ks) && all_zero(t.zs);
  for (std::size_t g = 0; g < groups; ++g) {
    // With fixed_q_ set, the supplied q tangents are ignored.
    const Transverse dq = fixed_q_ ? Transverse{0.0, 0.0} : t.q[g];
    // A group is recomputed only when a medium tangent is nonzero or its own q tangent is nonzero.
    if (media_still && dq[0] == 0.0 && dq[1] == 0.0) {
      (*values)[g] = port_fields_[g];
      continue;
    }
    std::array<std::array<Jet<1>, 2>, 2> ks;
    std::array<Jet<1>, 2> zs, qs;
    for (std::size_t m = 0; m < 2; ++m) {
      // The flat t.ks is read at 2 m + p, matching ks[m][p]. Each jet carries its tangent in
      // direction 0.
      for (std::size_t p = 0; p < 2; ++p) ks[m][p] = seeded<1>(ports_.ks[m][p], 0, t.ks[2 * m + p]);
      zs[m] = seeded<1>(ports_.zs[m], 0, t.zs[m]);
      // q is real, so it and its tangent are lifted to complex values with zero imaginary part.
      qs[m] = seeded<1>(Complex{ports_.q[g][m], 0.0}, 0, Complex{dq[m], 0.0});
    }
    Result<PortFields<Jet<1>>> table = tr::port_fields<Jet<1>>(ks, zs, qs, ports_.axis, ports_.helicity);
    if (!table) return std::move(table).error();
    for (std::size_t k = 0; k < 32; ++k) {
      (*values)[g][k] = (*table)[k].value;
      (*tangents)[g][k] = (*table)[k].tangents[0];
    }
  }

  // Results are laid out as (transmitted, reflected) pairs for each illumination column j, at 2 j
  // and 2 j + 1.
  Result<Powers> out = numerics::memory::try_vector<double>(2 * std::uint64_t{c});
  if (!out) return std::move(out).error();
  Result<std::vector<GroupFields>> sums = numerics::memory::try_vector<GroupFields>(groups);
  if (!sums) return std::move(sums).error();
  Result<std::vector<GroupFields>> d_sums = numerics::memory::try_vector<GroupFields>(groups);
  if (!d_sums) return std::move(d_sums).error();
  const double s = flux::sign(d);
  for (std::size_t j = 0; j < c; ++j) {
    // The sums and their tangents are cleared for every column because they accumulate over the
    // plane modes.
    for (GroupFields& g : *sums) g = GroupFields{};
    for (GroupFields& g : *d_sums) g = GroupFields{};
    for (std::size_t i = 0; i < n; ++i) {
      const PlaneMode& mode = ports_.modes[i];
      const flux::Roles r = flux::roles(d, mode.polarization);
      const Complex* u = (*values)[mode.group].data();
      const Complex* du = (*tangents)[mode.group].data();
      const std::array<std::pair<Field*, Field*>, 3> targets = {
          std::pair{&(*sums)[mode.group].incident, &(*d_sums)[mode.group].incident},
          std::pair{&(*sums)[mode.group].transmitted, &(*d_sums)[mode.group].transmitted},
          std::pair{&(*sums)[mode.group].reflected, &(*d_sums)[mode.group].reflected}};
      // The loop below applies d(a u) = a du + da u for each role's amplitude a and unit field u.
      const std::array<Complex, 3> a = {incident_(i, j), transmitted_(i, j), reflected_(i, j)};
      const std::array<Complex, 3> da = {t.incident(i, j), (*d_transmitted)(i, j), (*d_reflected)(i, j)};
      const std::array<std::size_t, 3> unit = {r.incident, r.transmitted, r.reflected};
      for (std::size_t role = 0; role < 3; ++role) {
        const std::size_t at = 4 * unit[role];
        for (std::size_t comp = 0; comp < 4; ++comp) {
          (*targets[role].first)[comp] += a[role] * u[at + comp];
          (*targets[role].second)[comp] += a[role] * du[at + comp] + da[role] * u[at + comp];
        }
      }
    }
    // The incident flux includes the reflected-incident cross terms in the same order as
    // flux::fluxes, so the tangents match the recorded values.
    double dp_incident = 0.0, dp_transmitted = 0.0, dp_reflected = 0.0;
    for (std::size_t g = 0; g < groups; ++g) {
      const GroupFields& v = (*sums)[g];
      const GroupFields& dv = (*d_sums)[g];
      dp_incident += s * (flux_tangent(v.reflected, dv.reflected, v.incident, dv.incident) +
                          (flux_tangent(v.incident, dv.incident, v.incident, dv.incident) +
                           flux_tangent(v.incident, dv.incident, v.reflected, dv.reflected)));
      dp_transmitted += s * flux_tangent(v.transmitted, dv.transmitted, v.transmitted, dv.transmitted);
      dp_reflected += -s * flux_tangent(v.reflected, dv.reflected, v.reflected, dv.reflected);
    }
    // By the quotient rule, P = F / Fi gives dP = (dF - P dFi) / Fi. For example, with Fi = 2, P =
    // 0.5, dF = 1 and dFi = 1, dP = (1 - 0.5) / 2 = 0.25.
    const double p = incident_power_[j];
    (*out)[2 * j] = (dp_transmitted - powers_[2 * j] * dp_incident) / p;
    (*out)[2 * j + 1] = (dp_reflected - powers_[2 * j + 1] * dp_incident) / p;
  }
  // A non-finite tangent fails the whole call rather than returning partial results.
  if (!numerics::all_finite(std::span<const double>(*out))) return Error::non_finite(derivative_text);
  return out;
}

Result<TrGradient> TrResidual::pullback(StridedView<const double> cotangent) const {
  const std::size_t n = this->n(), c = this->c(), groups = this->groups();
  const std::uint64_t d = ports_.direction;
  // The cotangent has row 0 for transmitted powers and row 1 for reflected powers, one column per
  // illumination.
  if (cotangent.rows != 2 || cotangent.cols != c || !numerics::all_finite<double>(cotangent)) {
    return Error::invalid(cotangent_text);
  }

  Result<Matrix> g_incident = numerics::memory::zeros(n, c);
  if (!g_incident) return std::move(g_incident).error();
  Result<Matrix> g_transmitted = numerics::memory::zeros(n, c);
  if (!g_transmitted) return std::move(g_transmitted).error();
  Result<Matrix> g_reflected = numerics::memory::zeros(n, c);
  if (!g_reflected) return std::move(g_reflected).error();
  Result<std::vector<PortFields<Complex>>> g_tables = numerics::memory::try_vector<PortFields<Complex>>(groups);
  if (!g_tables) return std::move(g_tables).error();
  Result<std::vector<GroupFields>> sums = numerics::memory::try_vector<GroupFields>(groups);
  if (!sums) return std::move(sums).error();
  Result<std::vector<GroupFields>> g_sums = numerics::memory::try_vector<GroupFields>(groups);
  if (!g_sums) return std::move(g_sums).error();

  const double s = flux::sign(d);
  for (std::size_t j = 0; j < c; ++j) {
    const double c_t = cotangent(0, j), c_r = cotangent(1, j), p = incident_power_[j];
    // P_t = s flux(T, T) / Fi, so its weight on that flux is s c_t / Fi. The reflected power
    // carries -s.
    const double w_t = s * c_t / p;
    const double w_r = -s * c_r / p;
    // Every power divides by Fi, whose three terms each carry s. Each term therefore gets -s (c_t
    // P_t + c_r P_r) / Fi.
    const double w_i = -s * (c_t * powers_[2 * j] + c_r * powers_[2 * j + 1]) / p;
    // The field sums are recomputed per column rather than stored in the residual.
    flux::field_sums(ports_, port_fields_, incident_, transmitted_, reflected_, j, *sums);
    for (std::size_t g = 0; g < groups; ++g) {
      const GroupFields& v = (*sums)[g];
      GroupFields& gv = (*g_sums)[g];
      gv = GroupFields{};
      // The self fluxes pass the same sum as both E and H, so both halves of the gradient land in
      // one accumulator.
      flux_gradient(w_t, v.transmitted, v.transmitted, gv.transmitted, gv.transmitted);
      flux_gradient(w_r, v.reflected, v.reflected, gv.reflected, gv.reflected);
      flux_gradient(w_i, v.incident, v.incident, gv.incident, gv.incident);
      // These are the two cross terms of the incident flux, flux(reflected, incident) and
      // flux(incident, reflected).
      flux_gradient(w_i, v.reflected, v.incident, gv.reflected, gv.incident);
      flux_gradient(w_i, v.incident, v.reflected, gv.incident, gv.reflected);
    }
    // Each field sum is a sum of a u. Its gradient in a is sum conj(u) g, and in u it is conj(a)
    // g. The table gradients accumulate over all modes and all columns.
    for (std::size_t i = 0; i < n; ++i) {
      const PlaneMode& mode = ports_.modes[i];
      const flux::Roles r = flux::roles(d, mode.polarization);
      const Complex* table = port_fields_[mode.group].data();
      Complex* g_table = (*g_tables)[mode.group].data();
      const GroupFields& gv = (*g_sums)[mode.group];
      const std::array<const Field*, 3> field_gradient = {&gv.incident, &gv.transmitted, &gv.reflected};
      const std::array<Matrix*, 3> amplitude_gradient = {&*g_incident, &*g_transmitted, &*g_reflected};
      const std::array<Complex, 3> a = {incident_(i, j), transmitted_(i, j), reflected_(i, j)};
      const std::array<std::size_t, 3> unit = {r.incident, r.transmitted, r.reflected};
      for (std::size_t role = 0; role < 3; ++role) {
        const std::size_t at = 4 * unit[role];
        const Field& gf = *field_gradient[role];
        Complex sum{};
        for (std::size_t comp = 0; comp < 4; ++comp) {
          sum += conj(table[at + comp]) * gf[comp];
          g_table[at + comp] += conj(a[role]) * gf[comp];
        }
        (*amplitude_gradient[role])(i, j) += sum;
      }
    }
  }

  TrGradient out;
  // Only the T and R blocks of direction d receive gradients. The other two keep the values
  // zero_blocks gives them.
  Result<SMatrixBlocks> matrices = zero_blocks(n);
  if (!matrices) return std::move(matrices).error();
  out.matrices = std::move(*matrices);
  // The transmitted amplitudes are T incident, so the gradient of T is G_t incident^H. The
  // transposed view with right conjugation forms that product.
  const ConstMatrixView incident_h = incident_.view().transposed();
  Result<Matrix> g_t = product_views(*g_transmitted, incident_h, Conjugation::Right);
  if (!g_t) return std::move(g_t).error();
  Result<Matrix> g_r = product_views(*g_reflected, incident_h, Conjugation::Right);
  if (!g_r) return std::move(g_r).error();
  out.matrices[transmission_block(d)] = std::move(*g_t);
  out.matrices[reflection_block(d)] = std::move(*g_r);
  // incident gradient = G_i + T^H G_t + R^H G_r.
  if (Status st = accumulate(*g_incident, transmission_.view().transposed(), *g_transmitted, Conjugation::Left); !st) {
    return std::move(st).error();
  }
  if (Status st = accumulate(*g_incident, reflection_.view().transposed(), *g_reflected, Conjugation::Left); !st) {
    return std::move(st).error();
  }
  out.incident = std::move(*g_incident);

  // Port media and q: one width-8 pass per group with a nonzero table gradient,
  // directions ks[0][0], ks[0][1], ks[1][0], ks[1][1], zs[0], zs[1], q1, q2.
  Result<std::vector<Transverse>> q_gradient = numerics::memory::try_vector<Transverse>(groups);
  if (!q_gradient) return std::move(q_gradient).error();
  out.q = std::move(*q_gradient);
  constexpr std::size_t q_direction = 6;
  for (std::size_t g = 0; g < groups; ++g) {
    const PortFields<Complex>& g_table = (*g_tables)[g];
    // A group with an all-zero table gradient adds nothing to ks, zs or q, so its width-8 pass is
    // skipped.
    if (all_zero(g_table)) continue;
    std::array<std::array<Jet<8>, 2>, 2> ks;
    std::array<Jet<8>, 2> zs, qs;
    for (std::size_t m = 0; m < 2; ++m) {
      for (std::size_t p = 0; p < 2; ++p) ks[m][p] = seeded<8>(ports_.ks[m][p], 2 * m + p);
      zs[m] = seeded<8>(ports_.zs[m], 4 + m);
      // With fixed_q_ set, the q directions are seeded with zero, so the group's q gradient comes
      // out zero.
      qs[m] = seeded<8>(Complex{ports_.q[g][m], 0.0}, q_direction + m,
                        fixed_q_ ? Complex{0.0, 0.0} : Complex{1.0, 0.0});
    }
    Result<PortFields<Jet<8>>> table = tr::port_fields<Jet<8>>(ks, zs, qs, ports_.axis, ports_.helicity);
    if (!table) return std::move(table).error();
    Complex dq1{}, dq2{};
    for (std::size_t k = 0; k < 32; ++k) {
      const Jet<8>& entry = (*table)[k];
      const Complex gk = g_table[k];
      // Direction dir = 2 m + p maps back to ks[m][p]. ks and zs gradients add up over all groups.
      for (std::size_t dir = 0; dir < 4; ++dir) out.ks[dir] += conj(entry.tangents[dir]) * gk;
      for (std::size_t m = 0; m < 2; ++m) out.zs[m] += conj(entry.tangents[4 + m]) * gk;
      dq1 += conj(entry.tangents[q_direction]) * gk;
      dq2 += conj(entry.tangents[q_direction + 1]) * gk;
    }
    // q is real, so only the real part of each q gradient is kept.
    out.q[g] = {dq1.re, dq2.re};
  }
  return out;
}

}  // namespace quorix_core::smatrix::tr
