/*
 * Evaluates the closed-form interface transfer matrix, and optionally its directional derivative,
 * in one pass. fill loops over the outer helicity s, the inner helicity t and the inner kind. For
 * each column it writes the regular and outgoing rows from the outer records at a_s and the inner
 * records at the inner argument. When a derivative output is given, it applies the product rule to
 * the prefactor and to both brackets. transfer_matrix calls fill without tangents; interface first
 * turns the impedance tangents into d rho.
 */
#include "coeffs/mie/interface.hpp"

namespace quorix_core::coeffs::mie {

namespace {

// Sign of helicity index h: -1 for 0, +1 for 1.
constexpr double sign_of(std::size_t h) { return h == 0 ? -1.0 : 1.0; }

// -i s w
Complex times_minus_i(double s, Complex w) { return {s * w.im, -(s * w.re)}; }

// Read only when a derivative is requested; arguments points at the caller's array and must stay
// valid for the whole fill call.
struct Tangents {
  const std::array<Complex, 4>* arguments;
  Complex rho;  // d rho
};

// Writes M and, when tangents are given, dM.
void fill(const std::array<Complex, 4>& arguments, const std::array<Complex, 2>& impedances,
          const std::array<Riccati, 4>& riccati, const Tangents* tangents, Transfer& m, Transfer* dm) {
  const Complex rho = impedances[1] / impedances[0];
  for (std::size_t hs = 0; hs < 2; ++hs) {
    const double s = sign_of(hs);
    // Outer arguments and records sit at indices outside + hs, that is 2 or 3.
    const Complex a = arguments[outside + hs];
    const Riccati& out = riccati[outside + hs];
    const Complex j = out.regular[0], j_n = out.regular[1], h = out.outgoing[0], h_n = out.outgoing[1];
    // -i s a_s^2
    const Complex scale = times_minus_i(s, a * a);
    for (std::size_t t_index = 0; t_index < 2; ++t_index) {
      const double t = sign_of(t_index);
      const Riccati& in = riccati[inside + t_index];
      const double st = s * t;
      // c(s, t) = (1 + s t rho) / 2
      const Complex c = (Complex(1.0) + st * rho) * 0.5;
      const Complex prefactor = scale * c;
      Complex d_prefactor;
      Complex da_out, da_in;
      // tangents is non-null whenever dm is, since only interface passes a derivative output.
      if (dm != nullptr) {
        da_out = (*tangents->arguments)[outside + hs];
        da_in = (*tangents->arguments)[inside + t_index];
        // d(-i s a^2) = -i s 2 a da;  d c = s t d rho / 2
        const Complex d_scale = times_minus_i(s, 2.0 * a * da_out);
        const Complex dc = st * tangents->rho * 0.5;
        d_prefactor = d_scale * c + scale * dc;
      }
      for (std::size_t kind = 0; kind < 2; ++kind) {
        const std::array<Complex, 2>& inner = kind == 0 ? in.regular : in.outgoing;
        const Complex f = inner[0], f_n = inner[1];
        const Complex regular_bracket = t * (h_n * f) - s * (h * f_n);
        const Complex outgoing_bracket = s * (j * f_n) - t * (j_n * f);
        // For example, kind 1 with t_index 0 gives column 2, the outgoing negative-helicity
        // amplitude.
        const std::size_t col = 2 * kind + t_index;
        const std::size_t regular_row = hs, outgoing_row = 2 + hs;
        m[regular_row + 4 * col] = prefactor * regular_bracket;
        m[outgoing_row + 4 * col] = prefactor * outgoing_bracket;
        if (dm == nullptr) continue;
        // Every radial value moves by its derivative times its argument's tangent.
        const std::array<Complex, 2>& d_inner = kind == 0 ? in.d_regular : in.d_outgoing;
        // Chain rule: inner values move with the inner argument's tangent, outer values with the
        // outer one.
        const Complex df = d_inner[0] * da_in, df_n = d_inner[1] * da_in;
        const Complex dj = out.d_regular[0] * da_out, dj_n = out.d_regular[1] * da_out;
        const Complex dh = out.d_outgoing[0] * da_out, dh_n = out.d_outgoing[1] * da_out;
        const Complex d_regular_bracket = t * (dh_n * f + h_n * df) - s * (dh * f_n + h * df_n);
        const Complex d_outgoing_bracket = s * (dj * f_n + j * df_n) - t * (dj_n * f + j_n * df);
        (*dm)[regular_row + 4 * col] = d_prefactor * regular_bracket + prefactor * d_regular_bracket;
        (*dm)[outgoing_row + 4 * col] = d_prefactor * outgoing_bracket + prefactor * d_outgoing_bracket;
      }
    }
  }
}

}  // namespace

Transfer transfer_matrix(const std::array<Complex, 4>& arguments, const std::array<Complex, 2>& impedances,
                         const std::array<Riccati, 4>& riccati) {
  Transfer m;
  fill(arguments, impedances, riccati, nullptr, m, nullptr);
  return m;
}

TransferDerivative interface(const std::array<Complex, 4>& arguments, const std::array<Complex, 2>& impedances,
                             const std::array<Riccati, 4>& riccati, const std::array<Complex, 4>& argument_tangents,
                             const std::array<Complex, 2>& impedance_tangents) {
  // d rho = (dz_out - rho dz_in) / z_in
  const Complex rho = impedances[1] / impedances[0];
  // argument_tangents is referenced, not copied, so the Tangents value must not outlive this call.
  const Tangents tangents{&argument_tangents, (impedance_tangents[1] - rho * impedance_tangents[0]) / impedances[0]};
  TransferDerivative out;
  // out.value equals what transfer_matrix returns for the same inputs.
  fill(arguments, impedances, riccati, &tangents, out.value, &out.derivative);
  return out;
}

}  // namespace quorix_core::coeffs::mie
