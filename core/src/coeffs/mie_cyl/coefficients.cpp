/*
 * Computes the layered-cylinder scattering block for one order m and axial wavenumber kz, and
 * keeps the intermediate quantities that the derivative code reuses. After the inputs are checked,
 * each interface builds the field matrices of its inner and outer Side. The outer matrix is
 * inverted with a closed-form 4 x 4 inverse, and the running 4 x 2 amplitudes are multiplied by
 * the interface's transfer matrix. The final amplitudes split into A and B, and T = B A^-1 is
 * stored together with A^-1. The two public overloads differ only in whether radial functions go
 * through a MirroredRadials cache.
 */
#include <cmath>
#include <utility>

#include "coeffs/mie_cyl/products.hpp"
#include "coeffs/mie_cyl/residual.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::coeffs::mie_cyl {

namespace {

// M^-1 = adj(M) / det M by the Laplace expansion in 2 x 2 minors of the upper
// rows (s) and the lower rows (c); Singular when det M is exactly zero.
Result<FieldMatrix> inverse4(const FieldMatrix& m) {
  // Storage is column-major: element (r, c) sits at index r + 4 c.
  auto a = [&](std::size_t r, std::size_t c) { return m[r + 4 * c]; };
  const Complex s0 = a(0, 0) * a(1, 1) - a(1, 0) * a(0, 1);
  const Complex s1 = a(0, 0) * a(1, 2) - a(1, 0) * a(0, 2);
  const Complex s2 = a(0, 0) * a(1, 3) - a(1, 0) * a(0, 3);
  const Complex s3 = a(0, 1) * a(1, 2) - a(1, 1) * a(0, 2);
  const Complex s4 = a(0, 1) * a(1, 3) - a(1, 1) * a(0, 3);
  const Complex s5 = a(0, 2) * a(1, 3) - a(1, 2) * a(0, 3);
  const Complex c5 = a(2, 2) * a(3, 3) - a(3, 2) * a(2, 3);
  const Complex c4 = a(2, 1) * a(3, 3) - a(3, 1) * a(2, 3);
  const Complex c3 = a(2, 1) * a(3, 2) - a(3, 1) * a(2, 2);
  const Complex c2 = a(2, 0) * a(3, 3) - a(3, 0) * a(2, 3);
  const Complex c1 = a(2, 0) * a(3, 2) - a(3, 0) * a(2, 2);
  const Complex c0 = a(2, 0) * a(3, 1) - a(3, 0) * a(2, 1);
  // Each term pairs a minor of rows 0, 1 with the complementary minor of rows 2, 3 on the other
  // two columns, signed by the column permutation.
  const Complex det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  if (numerics::is_zero(det)) return Error::singular();
  const Complex inv = Complex(1.0) / det;
  FieldMatrix out;
  // Each adjugate entry is scaled by 1 / det as it is stored, so out is already the inverse.
  auto put = [&](std::size_t r, std::size_t c, Complex cofactor) { out[r + 4 * c] = cofactor * inv; };
  put(0, 0, a(1, 1) * c5 - a(1, 2) * c4 + a(1, 3) * c3);
  put(0, 1, -(a(0, 1) * c5) + a(0, 2) * c4 - a(0, 3) * c3);
  put(0, 2, a(3, 1) * s5 - a(3, 2) * s4 + a(3, 3) * s3);
  put(0, 3, -(a(2, 1) * s5) + a(2, 2) * s4 - a(2, 3) * s3);
  put(1, 0, -(a(1, 0) * c5) + a(1, 2) * c2 - a(1, 3) * c1);
  put(1, 1, a(0, 0) * c5 - a(0, 2) * c2 + a(0, 3) * c1);
  put(1, 2, -(a(3, 0) * s5) + a(3, 2) * s2 - a(3, 3) * s1);
  put(1, 3, a(2, 0) * s5 - a(2, 2) * s2 + a(2, 3) * s1);
  put(2, 0, a(1, 0) * c4 - a(1, 1) * c2 + a(1, 3) * c0);
  put(2, 1, -(a(0, 0) * c4) + a(0, 1) * c2 - a(0, 3) * c0);
  put(2, 2, a(3, 0) * s4 - a(3, 1) * s2 + a(3, 3) * s0);
  put(2, 3, -(a(2, 0) * s4) + a(2, 1) * s2 - a(2, 3) * s0);
  put(3, 0, -(a(1, 0) * c3) + a(1, 1) * c1 - a(1, 2) * c0);
  put(3, 1, a(0, 0) * c3 - a(0, 1) * c1 + a(0, 2) * c0);
  put(3, 2, -(a(3, 0) * s3) + a(3, 1) * s1 - a(3, 2) * s0);
  put(3, 3, a(2, 0) * s3 - a(2, 1) * s1 + a(2, 2) * s0);
  return out;
}

bool valid_arguments(std::int32_t m, double kz, double k0) {
  return std::isfinite(kz) && k0 > 0.0 && std::isfinite(k0) && m >= -max_order && m <= max_order;
}

Result<MieCylResidual> evaluate(std::int32_t m, std::span<const double> radii, std::span<const Material> materials,
                                double kz, double k0, MirroredRadials* radials) {
  // Layer checks run first, so an invalid layer is reported ahead of an invalid m, kz or k0.
  if (auto valid = material::validate_layers(radii, materials); !valid) return std::move(valid).error();
  if (!valid_arguments(m, kz, k0)) return Error::invalid(arguments_text);
  const std::size_t n = radii.size();

  MieCylResidual record;
  // Reserving n slots means the n push_back calls below do not reallocate; a failed reservation is
  // returned as an error.
  if (auto st = numerics::memory::try_reserve(record.interfaces, n); !st) return std::move(st).error();
  Amplitudes c{};
  // C_0 = [I; 0] as a column-major 4 x 2 array: c[0] is (0, 0) and c[5] is (1, 1).
  c[0] = Complex(1.0);
  c[5] = Complex(1.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = radii[i];
    // Only interface 0 gets a core inner side, which holds just the regular kind of radial
    // function.
    auto inner = Side::create(k0, m, kz, r, materials[i], i == 0, radials);
    if (!inner) return std::move(inner).error();
    auto outer = Side::create(k0, m, kz, r, materials[i + 1], false, radials);
    if (!outer) return std::move(outer).error();
    auto outer_inverse = inverse4(outer->matrix(m, kz));
    if (!outer_inverse) return std::move(outer_inverse).error();
    const FieldMatrix transfer = products::product<4, 4, 4>(*outer_inverse, inner->matrix(m, kz));
    // The interface stores C_i, the amplitudes before this transfer, and the derivative passes
    // need it; the push must therefore come before c is updated. With one radius, C_1 = T_0 [I; 0]
    // is simply the first two columns of T_0.
    record.interfaces.push_back({std::move(*inner), std::move(*outer), *outer_inverse, transfer, c});
    c = products::product<4, 4, 2>(transfer, c);
  }

  // A = rows 0, 1 of C; B = rows 2, 3.
  const Block a{c[0], c[1], c[4], c[5]};
  const Block b{c[2], c[3], c[6], c[7]};
  const Complex det = a[0] * a[3] - a[1] * a[2];
  // A det A that is small but nonzero can still produce overflowing entries of T; the finiteness
  // test below reports that case as Singular too.
  if (numerics::is_zero(det)) return Error::singular();
  const Complex inv = Complex(1.0) / det;
  // A^-1 = [[A11, -A01], [-A10, A00]] / det A
  const Block inverse{a[3] * inv, -a[1] * inv, -a[2] * inv, a[0] * inv};
  const Block t = products::product<2, 2, 2>(b, inverse);
  if (!numerics::all_finite(std::span<const Complex>(t))) return Error::singular();

  // Inputs are copied only on success, and pushforward and pullback index them per interface.
  record.radii.assign(radii.begin(), radii.end());
  record.materials.assign(materials.begin(), materials.end());
  record.kz = kz;
  record.k0 = k0;
  record.inverse = inverse;
  record.coefficients = t;
  record.m = m;
  return record;
}

}  // namespace

Result<MieCylResidual> mie_cyl(std::int32_t m, std::span<const double> radii, std::span<const Material> materials,
                               double kz, double k0) {
  return evaluate(m, radii, materials, kz, k0, nullptr);
}

Result<MieCylResidual> mie_cyl(std::int32_t m, std::span<const double> radii, std::span<const Material> materials,
                               double kz, double k0, MirroredRadials& radials) {
  return evaluate(m, radii, materials, kz, k0, &radials);
}

}  // namespace quorix_core::coeffs::mie_cyl
