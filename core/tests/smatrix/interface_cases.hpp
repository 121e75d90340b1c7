// The reference tables of one-channel interfaces (data/gen_interface.py).
#pragma once

#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {

struct InterfaceCase {
  double ks[8];
  double zs[4];
  double q[2];
  int axis;
  double r[32];
};

struct FresnelCase {
  double n[4];
  double q[2];
  int axis;
  double below[8];  // r_s, t_s, r_p, t_p
  double above[8];
};

#include "smatrix/data/interface_table.inc"

// In parities the blocks of an achiral interface are diagonal with the
// thin-film amplitudes of the case: S10 r and S00 t from below, S01 r and S11 t
// from above (s first, p two entries later).
inline void expect_thin_film_amplitudes(const SMatrixBlocks& s, const FresnelCase& c) {
  const auto amplitude = [](const double* v, std::size_t k) { return Complex{v[2 * k], v[2 * k + 1]}; };
  const struct { std::size_t block; const double* table; std::size_t s; } checks[] = {
      {2, c.below, 0}, {0, c.below, 1}, {1, c.above, 0}, {3, c.above, 1}};
  for (const auto& check : checks) {
    const auto m = parity(s[check.block]);
    EXPECT_TRUE(near(m[0][0], amplitude(check.table, check.s), 1e-13)) << "block " << check.block << " s";
    EXPECT_TRUE(near(m[1][1], amplitude(check.table, check.s + 2), 1e-13)) << "block " << check.block << " p";
    EXPECT_LT(modulus(m[0][1]) + modulus(m[1][0]), 1e-13);
  }
}

}  // namespace quorix_core::smatrix::test
