// The continuous inputs of one lattice sum as jets of width N.
//
// Slots of a full gradient over a d-dimensional lattice: 0 k; 1..3 the shift
// r_x, r_y, r_z; 4..3+d the Bloch vector; 4+d+d i+j the lattice entry a_ij.
// N = 4 + d + d^2 (6, 10, 16) for a full gradient, 1 for one direction (d/dk,
// or the split in SumPart 4), 0 for values only. A slot at or beyond N is
// dropped: the input keeps its value and gets no tangent there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/derivatives.hpp"
#include "lattice/sum_part.hpp"
#include "numerics/jet.hpp"

namespace quorix_core::lattice::inputs {

using numerics::jet::Jet;

inline constexpr double two_pi = 6.283185307179586;

template <std::size_t N>
using Vector = std::array<Jet<N>, 3>;
template <std::size_t N>
using Rows = std::array<Vector<N>, 3>;

// Tangents of a jet that depends only on the lattice entries: slot 4+d+d i+j
// gets f(i, j) for i, j < d, every other slot 0.
template <std::size_t N, class F>
std::array<Complex, N> lattice_tangents(std::uint64_t d, F f) {
  std::array<Complex, N> t{};
  for (std::size_t s = 0; s < N; ++s) {
    if (s < 4 + d) continue;
    const std::uint64_t rest = s - 4 - d;
    const std::uint64_t i = rest / d;
    const std::uint64_t j = rest - i * d;
    if (i < d) t[s] = Complex{f(i, j), 0.0};
  }
  return t;
}

template <std::size_t N>
struct Inputs {
  Jet<N> k;
  Vector<N> shift;
  Vector<N> kpar;
  // Rows of the lattice vectors and of the reciprocal vectors, all nine entries.
  Rows<N> lattice;
  Rows<N> reciprocal;
  // Pitch, area or volume.
  Jet<N> measure;
  std::uint64_t dim = 0;
  // Cartesian axis of lattice coordinate 0, 1, 2.
  std::array<std::uint32_t, 3> axes{};

  // From a validated lattice, finite k != 0 and a finite shift. SumPart 4
  // seeds nothing: slot 0 then carries the derivative along the split.
  static Inputs create(const cell::BlochLattice& bloch, Complex k, const std::array<double, 3>& r, WaveKind kind,
                       SumPart part) {
    Inputs in;
    const bool seeded = part != SumPart::split_derivative;
    const std::uint64_t d = bloch.dim;
    const auto seed = [&](Jet<N>& x, std::size_t slot) {
      if (seeded && slot < N) x.tangents[slot] = Complex{1.0, 0.0};
    };
    in.k.value = k;
    seed(in.k, 0);
    for (std::size_t c = 0; c < 3; ++c) {
      in.shift[c].value = Complex{r[c], 0.0};
      seed(in.shift[c], 1 + c);
    }
    for (std::size_t i = 0; i < d; ++i) {
      in.kpar[i].value = Complex{bloch.kpar[i], 0.0};
      seed(in.kpar[i], 4 + i);
    }
    const auto& b = bloch.reciprocal;
    for (std::size_t i = 0; i < 3; ++i) {
      for (std::size_t j = 0; j < 3; ++j) {
        in.lattice[i][j].value = Complex{bloch.lattice[i][j], 0.0};
        if (i < d && j < d) seed(in.lattice[i][j], 4 + d + d * i + j);
        in.reciprocal[i][j].value = Complex{b[i][j], 0.0};
      }
    }
    in.measure.value = Complex{bloch.measure, 0.0};
    if (seeded) {
      // B = 2 pi A^(-T): d b_pq / d a_ij = -b_iq b_pj / (2 pi); d|det A| / d a_ij = V b_ij / (2 pi).
      for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t q = 0; q < 3; ++q) {
          in.reciprocal[p][q].tangents =
              lattice_tangents<N>(d, [&](std::uint64_t i, std::uint64_t j) { return -(b[i][q] * b[p][j]) / two_pi; });
        }
      }
      const double v = bloch.measure;
      in.measure.tangents = lattice_tangents<N>(d, [&](std::uint64_t i, std::uint64_t j) { return v * b[i][j] / two_pi; });
    }
    in.dim = d;
    in.axes = (kind == WaveKind::spherical && d == 1) ? std::array<std::uint32_t, 3>{2, 0, 1}
                                                      : std::array<std::uint32_t, 3>{0, 1, 2};
    return in;
  }

  // The lattice point R_j = sum_(i < d) n_i rows_ij in lattice coordinates.
  Vector<N> point(const std::array<double, 3>& n, const Rows<N>& rows) const {
    Vector<N> r;
    for (std::size_t j = 0; j < 3; ++j) {
      Jet<N> sum;
      for (std::size_t i = 0; i < dim; ++i) sum = sum + rows[i][j] * n[i];
      r[j] = sum;
    }
    return r;
  }

  // The Cartesian image vector -r - R.
  Vector<N> image(const Vector<N>& point) const {
    Vector<N> v{-shift[0], -shift[1], -shift[2]};
    for (std::size_t i = 0; i < dim; ++i) v[axes[i]] = v[axes[i]] - point[i];
    return v;
  }

  // The Bloch phase argument sum_(i < d) kpar_i R_i.
  Jet<N> phase(const Vector<N>& point) const {
    Jet<N> sum;
    for (std::size_t i = 0; i < dim; ++i) sum = sum + kpar[i] * point[i];
    return sum;
  }
};

// The named derivatives of a full gradient (N = 4 + d + d^2) over a
// d-dimensional lattice; the split entry stays 0 for the caller.
template <std::size_t N>
Derivatives unpack(const Jet<N>& g, std::uint64_t d) {
  static_assert(N >= 6, "a full gradient has at least 6 slots");
  Derivatives r;
  r.value = g.value;
  r.k = g.tangents[0];
  for (std::size_t c = 0; c < 3; ++c) r.shift[c] = g.tangents[1 + c];
  for (std::size_t i = 0; i < d && i < 3; ++i) r.kpar[i] = g.tangents[4 + i];
  for (std::size_t i = 0; i < d && i < 3; ++i)
    for (std::size_t j = 0; j < d; ++j) r.lattice[i][j] = g.tangents[4 + d + d * i + j];
  return r;
}

}  // namespace quorix_core::lattice::inputs
