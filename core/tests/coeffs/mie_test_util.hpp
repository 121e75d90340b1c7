// Layered spheres of data/mie_table.inc and helpers shared by the Mie tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "coeffs/mie/residual.hpp"

namespace quorix_core::coeffs::mie::test {

// One table row: the radii in sizes, layers + 1 material rows of six doubles (real and imaginary
// parts of epsilon, mu and kappa), and the four T entries as eight doubles.
struct MieCase {
  const char* label;
  std::uint32_t l;
  std::size_t layers;
  double sizes[3];
  double materials[4][6];  // epsilon, mu, kappa; core first, medium last
  double t[8];             // T column-major, real part first
};

inline constexpr MieCase mie_cases[] = {
#include "coeffs/data/mie_table.inc"
};

struct Sphere {
  std::vector<double> sizes;
  std::vector<Material> materials;
};

inline Material material_of(const double (&m)[6]) {
  return {{m[0], m[1]}, {m[2], m[3]}, {m[4], m[5]}};
}

// Uses the first layers sizes and layers + 1 material rows. For example, with layers 2 it takes
// sizes[0..1] and materials[0..2] and leaves the rest unused.
inline Sphere sphere_of(const MieCase& c) {
  Sphere s;
  s.sizes.assign(c.sizes, c.sizes + c.layers);
  for (std::size_t i = 0; i <= c.layers; ++i) s.materials.push_back(material_of(c.materials[i]));
  return s;
}

// Column-major order: T(0, 0), T(1, 0), T(0, 1), T(1, 1).
inline Block expected_of(const MieCase& c) {
  return {Complex(c.t[0], c.t[1]), Complex(c.t[2], c.t[3]), Complex(c.t[4], c.t[5]), Complex(c.t[6], c.t[7])};
}

inline double max_abs(const Block& b) {
  double m = 0.0;
  for (const Complex& z : b) m = std::max(m, numerics::abs(z));
  return m;
}

inline double max_difference(const Block& a, const Block& b) {
  double m = 0.0;
  for (std::size_t k = 0; k < 4; ++k) m = std::max(m, numerics::abs(a[k] - b[k]));
  return m;
}

inline Material vacuum() { return {Complex(1.0), Complex(1.0), Complex()}; }

}  // namespace quorix_core::coeffs::mie::test
