// Cylinders and helpers shared by the layered-cylinder tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coeffs/mie_cyl/residual.hpp"

namespace quorix_core::coeffs::mie_cyl::test {

// One radius per interface and one material per layer plus the outside. So materials has one more
// entry than radii, as in layered_chiral.
struct Cylinder {
  std::vector<double> radii;
  std::vector<Material> materials;
};

inline Material vacuum() { return {Complex(1.0), Complex(1.0), Complex()}; }

inline double max_abs(const Block& b) {
  double m = 0.0;
  for (const Complex& z : b) m = std::max(m, numerics::abs(z));
  return m;
}

// A Block holds four entries; this returns the largest modulus of a - b over them.
inline double max_difference(const Block& a, const Block& b) {
  double m = 0.0;
  for (std::size_t k = 0; k < 4; ++k) m = std::max(m, numerics::abs(a[k] - b[k]));
  return m;
}

// A failed build records a test failure with its text and returns a default record, so the calling
// test goes on running.
inline MieCylResidual record_of(std::int32_t m, const Cylinder& c, double kz, double k0) {
  auto r = mie_cyl(m, c.radii, c.materials, kz, k0);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(*r) : MieCylResidual{};
}

inline Block block_of(std::int32_t m, const Cylinder& c, double kz, double k0) {
  return record_of(m, c, kz, k0).coefficients;
}

// A lossy host keeps krho away from its branch cut; chiral and magnetic layers.
inline Cylinder layered_chiral() {
  return {{0.5, 1.1},
          {{Complex(3.0, 0.4), Complex(1.1, 0.02), Complex(0.15, 0.01)},
           {Complex(1.8, 0.05), Complex(1.2), Complex(-0.1)},
           {Complex(1.4, 0.1), Complex(1.05, 0.01), Complex(0.05)}}};
}

}  // namespace quorix_core::coeffs::mie_cyl::test
