// One lattice-sum request as a point in its input space, moved along a
// SumTangent for central differences; shared by the derivative and batch tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/cell/split.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/ewald_test_util.hpp"
#include "lattice/sum_tangent.hpp"

namespace quorix_core::lattice::test {

struct SumPoint {
  const char* name;
  WaveLabels labels;
  std::uint64_t d;
  std::array<double, 3> shift;
  Complex k;
  SumPart part = SumPart::whole;
  std::uint64_t shell = 0;
  Complex eta{};
  geometry::Matrix3 lattice = direct_lattices[d - 1];
  geometry::Vector3 kpar = direct_kpars[d - 1];

  bool cylindrical() const { return labels.kind == 1; }

  cell::BlochLattice bloch() const {
    const Result<cell::BlochLattice> b = cell::BlochLattice::from_array(lattice, kpar, d);
    EXPECT_TRUE(b.ok());
    return *b;
  }

  // The same request at another part, with the automatic split of the point
  // made explicit so that differences hold it fixed.
  SumPoint at(SumPart p, std::uint64_t i = 0) const {
    SumPoint q = *this;
    q.part = p;
    q.shell = i;
    q.eta = cell::resolve_split(d, k, bloch().measure, {});
    return q;
  }

  SumPoint moved(const SumTangent& t, double h) const {
    SumPoint q = *this;
    q.k = k + t.k * h;
    q.eta = eta + t.eta * h;
    for (std::size_t c = 0; c < 3; ++c) q.shift[c] = shift[c] + t.shift[c] * h;
    for (std::size_t i = 0; i < d; ++i) {
      q.kpar[i] = kpar[i] + t.bloch[i] * h;
      for (std::size_t j = 0; j < d; ++j) q.lattice[i][j] = lattice[i][j] + t.lattice[i][j] * h;
    }
    return q;
  }

  Result<Complex> value() const {
    Result<numerics::jet::Jet<0>> s = evaluate_shared<0>(labels, bloch(), shift, part, shell, nullptr, k, eta);
    if (!s.ok()) return std::move(s).error();
    return s->value;
  }

  // The fourth-order central difference of the value along t.
  Complex difference(const SumTangent& t, double h = 1e-5) const {
    const auto f = [&](double s) {
      const Result<Complex> v = moved(t, s).value();
      EXPECT_TRUE(v.ok()) << name << ": " << v.error().text();
      return v.ok() ? *v : Complex{};
    };
    return ((f(h) - f(-h)) * 8.0 - (f(2.0 * h) - f(-2.0 * h))) / (12.0 * h);
  }
};

// Unit tangent number n of the 19 reals in record order.
inline SumTangent unit_tangent(std::size_t n) {
  SumTangent t;
  if (n == 0) t.k = {1.0, 0.0};
  if (n == 1) t.k = {0.0, 1.0};
  if (n == 2) t.eta = {1.0, 0.0};
  if (n == 3) t.eta = {0.0, 1.0};
  if (n >= 4 && n < 7) t.shift[n - 4] = 1.0;
  if (n >= 7 && n < 10) t.bloch[n - 7] = 1.0;
  if (n >= 10) t.lattice[(n - 10) / 3][(n - 10) % 3] = 1.0;
  return t;
}

// Whether unit tangent n moves an input of the point: the split only for a
// component, Bloch and lattice entries within d, no z shift of a cylindrical wave.
inline bool moves_input(const SumPoint& p, std::size_t n) {
  if (n == 2 || n == 3) return p.part == SumPart::real || p.part == SumPart::reciprocal;
  if (n == 6) return !p.cylindrical();
  if (n >= 7 && n < 10) return n - 7 < p.d;
  if (n >= 10) return (n - 10) / 3 < p.d && (n - 10) % 3 < p.d;
  return true;
}

// Five reference requests: spherical waves on 1D, 2D and 3D lattices,
// cylindrical ones on 1D and 2D lattices, all at absorbing k.
inline const SumPoint sum_points[] = {
    {"sw 1D", {0, 2, 1}, 1, {0.13, -0.21, 0.17}, {2.5, 0.3}},
    {"sw 2D", {0, 2, -1}, 2, {0.13, -0.21, 0.17}, {2.5, 0.3}},
    {"sw 3D", {0, 1, 0}, 3, {0.13, -0.21, 0.17}, {2.1, 0.4}},
    {"cw 1D", {1, 1, 0}, 1, {0.13, -0.21, 0.0}, {2.5, 0.3}},
    {"cw 2D", {1, static_cast<std::uint32_t>(-2), 0}, 2, {0.13, -0.21, 0.0}, {2.5, 0.3}},
};

}  // namespace quorix_core::lattice::test
