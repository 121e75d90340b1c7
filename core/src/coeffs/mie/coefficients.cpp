/*
 * Computes the degree-l Mie coefficient block T of a layered sphere and keeps everything the
 * derivative and saving code later reads. mie checks the degree and the layers, then starts from
 * the core amplitudes [I; 0]. For each interface, from the core outward, it builds the four
 * helicity arguments, gets their radial records through side_records and forms the transfer
 * matrix. It stores the incoming amplitudes on the interface before applying the matrix. The final
 * 4 x 2 amplitudes split into A and B, inverse_of gives A^-1, and T = B A^-1; a radial-function
 * error, a singular A or a non-finite T returns an error and no record.
 */
#include <bit>
#include <cmath>

#include "coeffs/mie/residual.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::coeffs::mie {

namespace {

// Compares bit patterns, not values, so 0.0 and -0.0 count as different and a record is shared
// only for identical arguments.
bool same_bits(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

// Records at the two arguments of one side; an achiral side (both arguments
// bitwise equal) evaluates the radial functions once.
Status side_records(std::uint32_t l, Complex negative, Complex positive, Riccati& at_negative, Riccati& at_positive) {
  auto first = Riccati::create(l, negative);
  if (!first) return std::move(first).error();
  at_negative = *first;
  // Copying the first record skips the second pair of radial evaluations.
  if (same_bits(negative, positive)) {
    at_positive = at_negative;
    return {};
  }
  auto second = Riccati::create(l, positive);
  if (!second) return std::move(second).error();
  at_positive = *second;
  return {};
}

// M S for M 4 x 4 and S 4 x 2.
Amplitudes apply(const Transfer& m, const Amplitudes& s) {
  Amplitudes out;
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t r = 0; r < 4; ++r) {
      // Column c of the product reads column c of S, entries 4c to 4c + 3; times_amplitude keeps
      // an overflowed M entry out of the sum when its amplitude is exactly zero.
      Complex sum = times_amplitude(m[r], s[4 * c]);
      for (std::size_t k = 1; k < 4; ++k) sum += times_amplitude(m[r + 4 * k], s[k + 4 * c]);
      out[r + 4 * c] = sum;
    }
  return out;
}

// A^-1 of the regular block by the scaled adjugate, or Singular. E is the
// largest part of A (NaN parts ignored); A' = A / E; the division by
// det = det A' goes through F = max(|Re det|, |Im det|).
Result<Block> inverse_of(const Block& a) {
  double e = 0.0;
  for (const Complex& z : a) e = numerics::max_ignore_nan(numerics::max_ignore_nan(e, std::fabs(z.re)), std::fabs(z.im));
  // An infinite part leaves no finite scale to divide by, so it is reported as Singular like an
  // all-zero block.
  if (e == 0.0 || std::isinf(e)) return Error::singular();
  Block scaled;
  // After this every finite part lies in [-1, 1], so the products forming det cannot overflow.
  for (std::size_t k = 0; k < 4; ++k) scaled[k] = a[k] / e;
  const Complex det = scaled[0] * scaled[3] - scaled[2] * scaled[1];
  if (det.re == 0.0 && det.im == 0.0) return Error::singular();
  const double f = numerics::max_ignore_nan(std::fabs(det.re), std::fabs(det.im));
  const Complex det_f = det / f;
  // det_f has its larger part equal to 1 in magnitude, so norm_sqr(det_f) lies in [1, 2] and this
  // reciprocal stays well scaled.
  const Complex inv_det_f = numerics::conj(det_f) / numerics::norm_sqr(det_f);
  // adj(A') = [A'11, -A'01; -A'10, A'00], column-major
  const Block adjugate{scaled[3], -scaled[1], -scaled[2], scaled[0]};
  Block inverse;
  // Since A = E A', A^-1 = adj(A') / det / E, and det = f det_f, so each entry is (adj / f) times
  // 1 / det_f, then divided by E.
  for (std::size_t k = 0; k < 4; ++k) inverse[k] = ((adjugate[k] / f) * inv_det_f) / e;
  return inverse;
}

}  // namespace

Result<std::pair<Block, MieResidual>> mie(std::uint32_t l, std::span<const double> sizes,
                                          std::span<const Material> materials) {
  // l - 1 >= 128 as an unsigned 32-bit value rejects l = 0 and l > 128.
  if (static_cast<std::uint32_t>(l - 1u) >= max_degree) return Error::invalid(degree_text);
  if (auto valid = material::validate_layers(sizes, materials); !valid) return std::move(valid).error();
  const std::size_t n = sizes.size();

  MieResidual record;
  record.sizes.assign(sizes.begin(), sizes.end());
  record.materials.assign(materials.begin(), materials.end());
  // Reserves the n interface records before the loop and reports a failed allocation as an error.
  if (auto reserved = numerics::memory::try_reserve(record.interfaces, n); !reserved) return std::move(reserved).error();

  // S_0 = [I; 0]
  Amplitudes s{};
  // Index 0 is (0, 0) and index 5 is (1, 1), the identity in the regular rows of both columns.
  s[0] = Complex(1.0);
  s[1 + 4] = Complex(1.0);
  // n_in and z_in carry one interface's outer values into the next interface as its inner side.
  Complex n_in = materials[0].refractive_index();
  Complex z_in = materials[0].impedance();
  for (std::size_t i = 0; i < n; ++i) {
    const double x = sizes[i];
    const Material& inner = materials[i];
    const Material& outer = materials[i + 1];
    const Complex n_out = outer.refractive_index();
    const Complex z_out = outer.impedance();
    Interface& face = record.interfaces.emplace_back();
    face.arguments = {x * (n_in - inner.kappa), x * (n_in + inner.kappa), x * (n_out - outer.kappa),
                      x * (n_out + outer.kappa)};
    face.impedances = {z_in, z_out};
    if (auto st = side_records(l, face.arguments[inside], face.arguments[inside + 1], face.riccati[inside],
                               face.riccati[inside + 1]);
        !st)
      return std::move(st).error();
    if (auto st = side_records(l, face.arguments[outside], face.arguments[outside + 1], face.riccati[outside],
                               face.riccati[outside + 1]);
        !st)
      return std::move(st).error();
    face.transfer = transfer_matrix(face.arguments, face.impedances, face.riccati);
    // Stored before the multiplication, so face.amplitudes is S_i, the input of M_i, which
    // pushforward and pullback use.
    face.amplitudes = s;
    s = apply(face.transfer, s);
    n_in = n_out;
    z_in = z_out;
  }

  // Indices 0, 1, 4, 5 are rows 0 and 1 of both columns (A); indices 2, 3, 6, 7 are rows 2 and 3
  // (B).
  const Block a{s[0], s[1], s[4], s[5]};
  const Block b{s[2], s[3], s[6], s[7]};
  auto inverse = inverse_of(a);
  if (!inverse) return std::move(inverse).error();
  // T = B A^-1
  const Block& ai = *inverse;
  // Column-major 2 x 2 product: t(r, c) = b(r, 0) ai(0, c) + b(r, 1) ai(1, c).
  const Block t{b[0] * ai[0] + b[2] * ai[1], b[1] * ai[0] + b[3] * ai[1], b[0] * ai[2] + b[2] * ai[3],
                b[1] * ai[2] + b[3] * ai[3]};
  // Overflow in the product is reported as Singular even when A itself inverted.
  for (const Complex& z : t)
    if (!numerics::is_finite(z)) return Error::singular();
  record.inverse = ai;
  record.coefficients = t;
  return std::pair<Block, MieResidual>{t, std::move(record)};
}

}  // namespace quorix_core::coeffs::mie
