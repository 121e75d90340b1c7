// Bases and records shared by the rotation tests.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "rotation/residual.hpp"

namespace quorix_core::rotation::test {

// Every mode of degrees 1..lmax at position index 0 (polarization outer, then
// degree, then order), one position at the origin.
inline basis::SwBasis all_modes(std::uint32_t lmax, std::uint8_t polarizations = 2) {
  basis::SwBasis b;
  for (std::uint8_t p = 0; p < polarizations; ++p)
    for (std::uint32_t l = 1; l <= lmax; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m) b.modes.push_back({0, l, m, p});
  b.positions = {{0.0, 0.0, 0.0}};
  return b;
}

template <class R>
R ok(Result<R>&& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r.ok()) std::abort();
  return std::move(*r);
}

inline RotationResidual sw(const basis::SwBasis& d, const basis::SwBasis& s, Angles angles) {
  return ok(sw_rotation(d, s, angles));
}

}  // namespace quorix_core::rotation::test
