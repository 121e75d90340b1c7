// Forward and reverse derivatives of the layered-sphere Mie coefficients.
//
// Forward: dS_(i+1) = dM_i S_i + M_i dS_i from dS_0 = 0; with dS_n = [dA; dB],
// dT = (dB - T dA) A^-1.
// Reverse: B- = C A^-H, A- = -T^H C A^-H, S-_n = [A-; B-]; inward,
// M-_i = S-_(i+1) S_i^H and S-_i = M_i^H S-_(i+1); each input collects the
// contraction sum conj(dM_i) M-_i along its unit tangent.
#include "coeffs/mie/residual.hpp"

namespace quorix_core::coeffs::mie {

using material::MaterialTangent;
using numerics::conj;

MieGradient MieGradient::zeros(std::size_t n) {
  return {std::vector<double>(n, 0.0), std::vector<Complex>(n + 1), std::vector<Complex>(n + 1),
          std::vector<Complex>(n + 1)};
}

namespace {

// M S + N R for 4 x 4 M, N and 4 x 2 S, R.
Amplitudes product_sum(const Transfer& m, const Amplitudes& s, const Transfer& n, const Amplitudes& r) {
  Amplitudes out;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < 4; ++i) {
      Complex sum;
      for (std::size_t k = 0; k < 4; ++k) sum += times_amplitude(m[i + 4 * k], s[k + 4 * c]);
      for (std::size_t k = 0; k < 4; ++k) sum += times_amplitude(n[i + 4 * k], r[k + 4 * c]);
      out[i + 4 * c] = sum;
    }
  return out;
}

// Tangents of the two helicity arguments x (n -/+ kappa) of one side.
std::array<Complex, 2> side_tangents(double x, const MaterialTangent& d) {
  return {x * (d.dn - d.dkappa), x * (d.dn + d.dkappa)};
}

// sum over the entries of conj(dM) M-
Complex contraction(const Transfer& dm, const Transfer& m_bar) {
  Complex sum;
  for (std::size_t k = 0; k < 16; ++k) sum += times_amplitude(conj(dm[k]), m_bar[k]);
  return sum;
}

// (dn, dz, dkappa) along a unit tangent of epsilon (0), mu (1) or kappa (2).
MaterialTangent unit_tangent(const Material& m, int part) {
  const Complex n = m.refractive_index();
  const Complex z = m.impedance();
  switch (part) {
    case 0:  // dn = mu / (2 n), dz = -z / (2 epsilon)
      return {m.mu / (2.0 * n), -z / (2.0 * m.epsilon), Complex()};
    case 1:  // dn = epsilon / (2 n), dz = z / (2 mu)
      return {m.epsilon / (2.0 * n), z / (2.0 * m.mu), Complex()};
    default:
      return {Complex(), Complex(), Complex(1.0)};
  }
}

}  // namespace

Result<Block> MieResidual::pushforward(std::span<const double> size_tangents,
                                       std::span<const Material> material_tangents) const {
  const std::size_t n = interfaces.size();
  if (size_tangents.size() != n || material_tangents.size() != n + 1) return Error::invalid(layer_tangents_text);
  if (!numerics::all_finite(size_tangents)) return Error::invalid(layer_tangents_text);
  for (const Material& t : material_tangents)
    if (!numerics::is_finite(t.epsilon) || !numerics::is_finite(t.mu) || !numerics::is_finite(t.kappa))
      return Error::invalid(layer_tangents_text);

  Amplitudes ds{};
  MaterialTangent d_in = Material::pushforward(materials[0], material_tangents[0]);
  for (std::size_t i = 0; i < n; ++i) {
    const Interface& face = interfaces[i];
    const double x = sizes[i];
    const double dx_over_x = size_tangents[i] / x;
    const MaterialTangent d_out = Material::pushforward(materials[i + 1], material_tangents[i + 1]);
    // d a = x (dn -/+ dkappa) + a dx / x
    const auto in = side_tangents(x, d_in);
    const auto out = side_tangents(x, d_out);
    const std::array<Complex, 4> da{in[0] + face.arguments[0] * dx_over_x, in[1] + face.arguments[1] * dx_over_x,
                                    out[0] + face.arguments[2] * dx_over_x, out[1] + face.arguments[3] * dx_over_x};
    const TransferDerivative dm = interface(face.arguments, face.impedances, face.riccati, da, {d_in.dz, d_out.dz});
    ds = product_sum(dm.derivative, face.amplitudes, face.transfer, ds);
    d_in = d_out;
  }
  // dT = (dB - T dA) A^-1
  const Block& t = coefficients;
  const Block da{ds[0], ds[1], ds[4], ds[5]};
  const Block db{ds[2], ds[3], ds[6], ds[7]};
  Block rhs;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 2; ++r)
      rhs[r + 2 * c] = db[r + 2 * c] - (t[r] * da[2 * c] + t[r + 2] * da[1 + 2 * c]);
  Block dt;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 2; ++r) dt[r + 2 * c] = rhs[r] * inverse[2 * c] + rhs[r + 2] * inverse[1 + 2 * c];
  return dt;
}

Result<MieGradient> MieResidual::pullback(const Block& cotangent) const {
  if (!numerics::all_finite(std::span<const Complex>(cotangent))) return Error::invalid(cotangents_text);
  const std::size_t n = interfaces.size();
  MieGradient gradient = MieGradient::zeros(n);

  // B- = C A^-H,  A- = -T^H B-
  const Block& c = cotangent;
  const Block& t = coefficients;
  Block b_bar;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i)
      b_bar[i + 2 * j] = c[i] * conj(inverse[j]) + c[i + 2] * conj(inverse[j + 2]);
  Amplitudes s_bar;
  for (std::size_t j = 0; j < 2; ++j)
    for (std::size_t i = 0; i < 2; ++i) {
      s_bar[i + 4 * j] = -(conj(t[2 * i]) * b_bar[2 * j] + conj(t[1 + 2 * i]) * b_bar[1 + 2 * j]);
      s_bar[2 + i + 4 * j] = b_bar[i + 2 * j];
    }

  const std::array<Complex, 2> no_impedance{};
  for (std::size_t i = n; i-- > 0;) {
    const Interface& face = interfaces[i];
    const double x = sizes[i];
    // M- = S-_(i+1) S_i^H
    Transfer m_bar;
    for (std::size_t col = 0; col < 4; ++col)
      for (std::size_t row = 0; row < 4; ++row)
        m_bar[row + 4 * col] =
            s_bar[row] * conj(face.amplitudes[col]) + s_bar[row + 4] * conj(face.amplitudes[col + 4]);

    // Size parameter: every argument moves by a / x.
    const std::array<Complex, 4> along_size{face.arguments[0] / x, face.arguments[1] / x, face.arguments[2] / x,
                                            face.arguments[3] / x};
    gradient.sizes[i] +=
        contraction(interface(face.arguments, face.impedances, face.riccati, along_size, no_impedance).derivative,
                    m_bar)
            .re;

    // The inner material i, then the outer material i + 1.
    for (std::size_t side = 0; side < 2; ++side) {
      const std::size_t layer = i + side;
      std::vector<Complex>* parts[3] = {&gradient.epsilon, &gradient.mu, &gradient.kappa};
      for (int part = 0; part < 3; ++part) {
        const MaterialTangent d = unit_tangent(materials[layer], part);
        const auto args = side_tangents(x, d);
        std::array<Complex, 4> da{};
        std::array<Complex, 2> dz{};
        da[2 * side] = args[0];
        da[2 * side + 1] = args[1];
        dz[side] = d.dz;
        (*parts[part])[layer] +=
            contraction(interface(face.arguments, face.impedances, face.riccati, da, dz).derivative, m_bar);
      }
    }

    // S-_i = M_i^H S-_(i+1)
    Amplitudes next;
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t r = 0; r < 4; ++r) {
        Complex sum;
        for (std::size_t k = 0; k < 4; ++k) sum += conj(face.transfer[k + 4 * r]) * s_bar[k + 4 * j];
        next[r + 4 * j] = sum;
      }
    s_bar = next;
  }
  return gradient;
}

}  // namespace quorix_core::coeffs::mie
