// Forward and reverse derivatives of the layered-cylinder block.
//
// Forward: dT_i = M_out^-1 (dM_in - dM_out T_i), dC_(i+1) = dT_i C_i + T_i dC_i
// from dC_0 = 0; with dC_n = [dA; dB], dT = (dB - T dA) A^-1.
// Reverse: B- = G A^-H, A- = -T^H B-, C-_n = [A-; B-]; inward,
// T-_i = C-_(i+1) C_i^H, M-_in = M_out^-H T-_i, M-_out = -M_out^-H T-_i T_i^H,
// C-_i = T_i^H C-_(i+1); every input collects sum M- conj(dM) of the sides
// along its unit tangent.
#include <utility>

#include "coeffs/mie_cyl/products.hpp"
#include "coeffs/mie_cyl/residual.hpp"

namespace quorix_core::coeffs::mie_cyl {

using material::MaterialTangent;
using numerics::conj;
using products::Op;
using products::product;

namespace {

// The side tangent of a material whose (dn, dz, dkappa) are given, at a
// tangent dk0 of k0 (k_h of the recorded side).
SideTangent side_tangent(const Side& side, double k0, const MaterialTangent& d, double dkz, double dr, double dk0) {
  SideTangent t;
  t.dk[0] = k0 * (d.dn - d.dkappa) + side.wavenumbers[0] * dk0 / k0;
  t.dk[1] = k0 * (d.dn + d.dkappa) + side.wavenumbers[1] * dk0 / k0;
  t.dkz = Complex(dkz);
  t.dr = Complex(dr);
  t.dz = d.dz;
  return t;
}

}  // namespace

Result<Block> MieCylResidual::pushforward(std::span<const double> radius_tangents,
                                          std::span<const Material> material_tangents, double dkz,
                                          double dk0) const {
  const std::size_t n = interfaces.size();
  if (radius_tangents.size() != n || material_tangents.size() != n + 1 || !numerics::all_finite(radius_tangents))
    return Error::invalid(layer_tangents_text);
  for (const Material& t : material_tangents)
    if (!numerics::is_finite(t.epsilon) || !numerics::is_finite(t.mu) || !numerics::is_finite(t.kappa))
      return Error::invalid(layer_tangents_text);
  if (!std::isfinite(dkz) || !std::isfinite(dk0)) return Error::invalid(wavenumber_tangents_text);

  Amplitudes dc{};
  MaterialTangent d_in = Material::pushforward(materials[0], material_tangents[0]);
  for (std::size_t i = 0; i < n; ++i) {
    const Interface& face = interfaces[i];
    const double r = radii[i];
    const MaterialTangent d_out = Material::pushforward(materials[i + 1], material_tangents[i + 1]);
    const FieldMatrix dm_in =
        face.inner.derivative(m, side_tangent(face.inner, k0, d_in, dkz, radius_tangents[i], dk0), kz, r);
    const FieldMatrix dm_out =
        face.outer.derivative(m, side_tangent(face.outer, k0, d_out, dkz, radius_tangents[i], dk0), kz, r);
    const FieldMatrix dt = product<4, 4, 4>(
        face.outer_inverse, products::difference(dm_in, product<4, 4, 4>(dm_out, face.transfer)));
    dc = products::sum(product<4, 4, 2>(dt, face.amplitudes), product<4, 4, 2>(face.transfer, dc));
    d_in = d_out;
  }
  const Block da{dc[0], dc[1], dc[4], dc[5]};
  const Block db{dc[2], dc[3], dc[6], dc[7]};
  return product<2, 2, 2>(products::difference(db, product<2, 2, 2>(coefficients, da)), inverse);
}

Result<MieCylGradient> MieCylResidual::pullback(const Block& cotangent) const {
  if (!numerics::all_finite(std::span<const Complex>(cotangent))) return Error::invalid(cotangent_text);
  const std::size_t n = interfaces.size();
  MieCylGradient gradient{LayerGradient::zeros(n), 0.0, 0.0};

  // B- = G A^-H, A- = -T^H B-
  const Block b_bar = product<2, 2, 2, Op::plain, Op::adjoint>(cotangent, inverse);
  const Block a_bar = product<2, 2, 2, Op::adjoint>(coefficients, b_bar);
  Amplitudes c_bar{-a_bar[0], -a_bar[1], b_bar[0], b_bar[1], -a_bar[2], -a_bar[3], b_bar[2], b_bar[3]};

  for (std::size_t i = n; i-- > 0;) {
    const Interface& face = interfaces[i];
    const double r = radii[i];
    const FieldMatrix t_bar = product<4, 2, 4, Op::plain, Op::adjoint>(c_bar, face.amplitudes);
    const FieldMatrix m_bar_in = product<4, 4, 4, Op::adjoint>(face.outer_inverse, t_bar);
    const FieldMatrix m_bar_out_pos = product<4, 4, 4, Op::plain, Op::adjoint>(m_bar_in, face.transfer);
    FieldMatrix m_bar_out;
    for (std::size_t k = 0; k < 16; ++k) m_bar_out[k] = -m_bar_out_pos[k];

    const std::pair<const Side*, const FieldMatrix*> sides[2] = {{&face.inner, &m_bar_in},
                                                                 {&face.outer, &m_bar_out}};
    for (std::size_t s = 0; s < 2; ++s) {
      const Side& side = *sides[s].first;
      const FieldMatrix& m_bar = *sides[s].second;
      const std::size_t layer = i + s;
      const Material& mat = materials[layer];
      // sum M- conj(dM) along a tangent t is sum conj(t_v) g_v over its parts.
      const Side::Contraction g = side.contraction(m, m_bar, kz, r);
      const Complex g_k = g.dk[0] + g.dk[1];
      // radius, kz
      gradient.layers.radii[i] += g.dr.re;
      gradient.kz += g.dkz.re;
      const Complex nr = mat.refractive_index();
      const Complex z = mat.impedance();
      // k0: dk_h = n -/+ kappa
      gradient.k0 += (conj(nr - mat.kappa) * g.dk[0] + conj(nr + mat.kappa) * g.dk[1]).re;
      // epsilon: dk_h = k0 mu / (2 n), dZ = -Z / (2 epsilon)
      const Complex dk_eps = k0 * mat.mu / (2.0 * nr);
      gradient.layers.epsilon[layer] += conj(dk_eps) * g_k + conj(-z / (2.0 * mat.epsilon)) * g.dz;
      // mu: dk_h = k0 epsilon / (2 n), dZ = 1 / (2 Z epsilon)
      const Complex dk_mu = k0 * mat.epsilon / (2.0 * nr);
      gradient.layers.mu[layer] += conj(dk_mu) * g_k + conj(Complex(1.0) / (2.0 * z * mat.epsilon)) * g.dz;
      // kappa: dk_0 = -k0, dk_1 = k0
      gradient.layers.kappa[layer] += k0 * (g.dk[1] - g.dk[0]);
    }
    c_bar = product<4, 4, 2, Op::adjoint>(face.transfer, c_bar);
  }
  return gradient;
}

}  // namespace quorix_core::coeffs::mie_cyl
