// Lattices, bases and a brute-force oracle shared by the lattice expansion tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lattice/cell/bloch_lattice.hpp"
#include "sw/expansion.hpp"
#include "sw/expansion_test_util.hpp"
#include "sw/lattice_expansion.hpp"

namespace quorix_core::sw::expansion::test {

using lattice::cell::BlochLattice;

inline BlochLattice chain(double pitch, double kpar) { return *BlochLattice::from_array({{{pitch}}}, {kpar}, 1); }
inline BlochLattice oblique_2d(double kx = 0.3, double ky = -0.2) {
  return *BlochLattice::from_array({{{1.1, 0.15, 0}, {-0.25, 0.95, 0}}}, {kx, ky, 0}, 2);
}
inline BlochLattice skewed_3d() {
  return *BlochLattice::from_array({{{1.2, 0.1, 0.0}, {0.0, 1.1, 0.2}, {0.15, 0.0, 1.3}}}, {0.2, -0.3, 0.1}, 3);
}

// Modes up to lmax0 at position 0 and up to lmax1 (in reverse order) at
// position 1, the two interleaved.
inline SwBasis two_positions(std::uint32_t lmax0, std::uint32_t lmax1, std::vector<Position> positions) {
  const std::vector<Mode> first = *modes(lmax0);
  std::vector<Mode> second = *modes(lmax1);
  std::reverse(second.begin(), second.end());
  SwBasis basis;
  basis.positions = std::move(positions);
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) basis.modes.push_back(at(0, first[i]));
    if (i < second.size()) basis.modes.push_back(at(1, second[i]));
  }
  return basis;
}

// The Cartesian lattice point of integer coordinates n (a 1D chain runs along z).
inline Position lattice_point(const BlochLattice& lattice, const std::array<int, 3>& n) {
  Position r{};
  for (std::size_t i = 0; i < lattice.dim; ++i)
    for (std::size_t j = 0; j < lattice.dim; ++j) r[lattice.dim == 1 ? 2 : j] += n[i] * lattice.lattice[i][j];
  return r;
}

// The integer coordinates of the lattice points within `radius` of the origin.
inline std::vector<std::array<int, 3>> points_within(const BlochLattice& lattice, double radius) {
  std::vector<std::array<int, 3>> out;
  const int reach = static_cast<int>(radius / 0.5) + 1;
  const int span[3] = {reach, lattice.dim >= 2 ? reach : 0, lattice.dim >= 3 ? reach : 0};
  for (int a = -span[0]; a <= span[0]; ++a)
    for (int b = -span[1]; b <= span[1]; ++b)
      for (int c = -span[2]; c <= span[2]; ++c) {
        const Position r = lattice_point(lattice, {a, b, c});
        if (std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) <= radius) out.push_back({a, b, c});
      }
  return out;
}

// e^(i kpar . R) of the point of integer coordinates n.
inline Complex bloch_phase(const BlochLattice& lattice, const std::array<int, 3>& n) {
  double phase = 0.0;
  for (std::size_t i = 0; i < lattice.dim; ++i) {
    double along = 0.0;  // component i of R in lattice coordinates
    for (std::size_t j = 0; j < lattice.dim; ++j) along += n[j] * lattice.lattice[j][i];
    phase += lattice.kpar[i] * along;
  }
  return {std::cos(phase), std::sin(phase)};
}

// sum over |R| <= radius of e^(i kpar . R) x the singular expansion with every
// source position moved by R, one expansion call per lattice point.
inline Matrix brute_force(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks, bool helicity,
                          const BlochLattice& lattice, double radius) {
  Matrix sum = *numerics::memory::zeros(destination.modes.size(), source.modes.size());
  for (const std::array<int, 3>& n : points_within(lattice, radius)) {
    const Position r = lattice_point(lattice, n);
    SwBasis moved = source;
    for (Position& p : moved.positions)
      for (std::size_t j = 0; j < 3; ++j) p[j] += r[j];
    Result<ExpansionValue> term = expansion(destination, moved, ks, helicity, true);
    EXPECT_TRUE(term.ok());
    const Complex e = bloch_phase(lattice, n);
    for (std::size_t i = 0; i < sum.size(); ++i) sum.data()[i] += e * term->value.data()[i];
  }
  return sum;
}

// The same sum taken inside each block of the singular expansion: its
// outgoing-wave tables at the displacements d - R, phased and added, then
// contracted once (the expansion is linear in its table).
inline Matrix brute_force_tables(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks,
                                 bool helicity, const BlochLattice& lattice, double radius) {
  Matrix sum = *numerics::memory::zeros(destination.modes.size(), source.modes.size());
  const std::vector<std::array<int, 3>> points = points_within(lattice, radius);
  const std::vector<Block> list = *blocks(destination, source, helicity, false);
  for (const Block& block : list) {
    for (std::uint8_t p = 0; p < 2; ++p) {
      std::vector<Complex> table(block.plan->slots());
      for (const std::array<int, 3>& n : points) {
        const Position r = lattice_point(lattice, n);
        const std::array<double, 3> d = {block.displacement[0] - r[0], block.displacement[1] - r[1],
                                         block.displacement[2] - r[2]};
        const std::vector<Complex> values = *block.plan->values(d, true, ks[p]);
        const Complex e = bloch_phase(lattice, n);
        for (std::size_t s = 0; s < table.size(); ++s) table[s] += e * values[s];
      }
      const std::vector<Complex> coefficients = block.plan->evaluate_table(table);
      for (std::size_t k = 0; k < block.cols(); ++k) {
        if (block.source_polarizations[k] != p) continue;
        for (std::size_t j = 0; j < block.rows(); ++j)
          sum(block.destination_indices[j], block.source_indices[k]) = coefficients[k * block.rows() + j];
      }
    }
  }
  return sum;
}

inline double largest(const Matrix& m) {
  double top = 0.0;
  for (std::size_t i = 0; i < m.size(); ++i) top = std::max(top, numerics::abs(m.data()[i]));
  return top;
}

// max |a - b| over max |b|.
inline double relative_distance(const Matrix& a, const Matrix& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, numerics::abs(a.data()[i] - b.data()[i]));
  return worst / largest(b);
}

}  // namespace quorix_core::sw::expansion::test
