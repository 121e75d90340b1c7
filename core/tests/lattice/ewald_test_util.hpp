// Lattices of data/gen_ewald_direct.py and a driver call over them for the
// Ewald tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/cell/split.hpp"
#include "lattice/ewald/ewald.hpp"
#include "lattice/inputs.hpp"

namespace quorix_core::lattice::test {

// One row of the direct-sum reference table. Kind 0 reads as a spherical wave with labels l and m;
// any other kind is a cylindrical wave with l dropped. d (1 to 3) picks the lattice and Bloch
// vector, and k and value hold real and imaginary parts.
struct DirectRow {
  int kind;
  int d;
  int l;
  int m;
  double k[2];
  double shift[3];
  double value[2];
};

// Entry d - 1 serves dimension d; rows are lattice vectors, and entries outside the leading d x d
// block are zero.
inline const geometry::Matrix3 direct_lattices[3] = {
    {{{1.3, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}},
    {{{1.1, 0.2, 0.0}, {-0.3, 0.9, 0.0}, {0.0, 0.0, 0.0}}},
    {{{1.0, 0.1, 0.0}, {0.2, 1.2, 0.1}, {0.0, -0.3, 0.95}}},
};
inline const geometry::Vector3 direct_kpars[3] = {{0.4, 0.0, 0.0}, {0.3, -0.5, 0.0}, {0.2, -0.1, 0.4}};

// One request: lattice, wave, k, shift; evaluated by the driver at width N.
struct Request {
  geometry::Matrix3 lattice{};
  geometry::Vector3 kpar{};
  std::uint64_t d = 1;
  real::Wave wave;
  Complex k;
  std::array<double, 3> shift{};

  // A failed build is recorded by EXPECT_TRUE but still dereferenced.
  cell::BlochLattice bloch() const {
    const Result<cell::BlochLattice> b = cell::BlochLattice::from_array(lattice, kpar, d);
    EXPECT_TRUE(b.ok());
    return *b;
  }

  Complex automatic_split() const { return cell::resolve_split(d, k, bloch().measure, {}); }

  // Slot s of a full jet moved by t (k along its real part).
  Request moved(std::size_t s, double t) const {
    // Slots run k, three shift entries, d Bloch entries, then the d x d lattice block row by row.
    // For d = 2, slot 7 gives i = (7 - 6) / 2 = 0 and column 7 - 6 - 0 = 1.
    Request r = *this;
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
  Result<numerics::jet::Jet<N>> ewald(Complex eta, SumPart part = SumPart::whole,
                                      ewald::SphericalCache<N>* cache = nullptr,
                                      const ewald::AutomaticSplit<N>& automatic = {}) const {
    const cell::BlochLattice b = bloch();
    // The inputs are built at width N, so the returned jet carries N tangent slots.
    const inputs::Inputs<N> in = inputs::Inputs<N>::create(b, k, shift, wave.kind, part);
    return ewald::ewald<N>(wave, b, in, part, 0, cache, eta, automatic);
  }

  static Request of(const DirectRow& row) {
    Request r;
    r.lattice = direct_lattices[row.d - 1];
    r.kpar = direct_kpars[row.d - 1];
    r.d = static_cast<std::uint64_t>(row.d);
    r.wave = row.kind == 0 ? real::Wave{WaveKind::spherical, static_cast<std::uint32_t>(row.l), row.m}
                           : real::Wave{WaveKind::cylindrical, 0, row.m};
    r.k = {row.k[0], row.k[1]};
    r.shift = {row.shift[0], row.shift[1], row.shift[2]};
    return r;
  }
};

}  // namespace quorix_core::lattice::test
