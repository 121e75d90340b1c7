// Reference cases of the lattice-sum term tests (data/gen_real_term.py) and
// the inputs they describe, rebuilt with one input moved for central
// differences.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/inputs.hpp"

namespace quorix_core::lattice::test {

struct TermCase {
  int kind;  // 0 spherical, 1 cylindrical
  unsigned l;
  int m;
  std::uint64_t d;
  double lattice[3][3];
  double kpar[3];
  double shift[3];
  double k[2];
  double eta[2];
  double n[3];
  double value[2];
  // The gradient over the slots of a full jet (small-split table only).
  double tangents[16][2];
};

// The continuous inputs of one lattice sum.
struct RawInputs {
  geometry::Matrix3 lattice{};
  geometry::Vector3 kpar{};
  std::uint64_t d = 0;
  Complex k;
  std::array<double, 3> shift{};

  static RawInputs of(const TermCase& c) {
    RawInputs r;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) r.lattice[i][j] = c.lattice[i][j];
      r.kpar[i] = c.kpar[i];
      r.shift[i] = c.shift[i];
    }
    r.d = c.d;
    r.k = {c.k[0], c.k[1]};
    return r;
  }

  // Slot s of a full jet moved by t: k (its real part: d/dk of a holomorphic
  // function), the shift, the Bloch vector, the lattice entries.
  RawInputs moved(std::size_t s, double t) const {
    RawInputs r = *this;
    if (s == 0) {
      r.k.re += t;
    } else if (s < 4) {
      r.shift[s - 1] += t;
    } else if (s < 4 + d) {
      r.kpar[s - 4] += t;
    } else {
      const std::size_t i = (s - 4 - d) / d;
      r.lattice[i][s - 4 - d - i * d] += t;
    }
    return r;
  }

  template <std::size_t N>
  inputs::Inputs<N> build(WaveKind kind, SumPart part = SumPart::whole) const {
    const Result<cell::BlochLattice> bloch = cell::BlochLattice::from_array(lattice, kpar, d);
    EXPECT_TRUE(bloch.ok());
    return inputs::Inputs<N>::create(*bloch, k, shift, kind, part);
  }
};

inline constexpr std::size_t full_width(std::uint64_t d) { return 4 + d + d * d; }

}  // namespace quorix_core::lattice::test
