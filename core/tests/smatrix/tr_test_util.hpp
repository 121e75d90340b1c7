// Helpers of the power tests: S-matrices of planar stacks built from
// interfaces, propagations and combinations, the parity basis, and port data.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <utility>
#include <vector>

#include "smatrix/compose.hpp"
#include "smatrix/interface/interface.hpp"
#include "smatrix/interface/propagation.hpp"
#include "smatrix/tr/powers.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {

// A homogeneous medium: one wavenumber per helicity, its impedance and, for an
// inner layer, its thickness.
struct Medium {
  std::array<Complex, 2> k;
  Complex z;
  double thickness = 0.0;
};

// An achiral medium of refractive index n at vacuum wavenumber k0: k = n k0, Z = 1 / n.
inline Medium achiral(std::complex<double> n, double k0, double thickness = 0.0) {
  const std::complex<double> z = 1.0 / n;
  return {{Complex{n.real() * k0, n.imag() * k0}, Complex{n.real() * k0, n.imag() * k0}},
          Complex{z.real(), z.imag()},
          thickness};
}

inline SMatrixBlocks combine(SMatrixBlocks lower, SMatrixBlocks upper) {
  auto sum = compose::add(std::move(lower), std::move(upper));
  EXPECT_TRUE(sum.ok());
  return std::move(sum->s);
}

// The helicity-basis S-matrix of the channel with transverse wavevector (q, 0)
// through media listed bottom first (normal axis 2).
inline SMatrixBlocks stack_smatrix(const std::vector<Medium>& media, double q) {
  const auto step = [&](std::size_t lower) {
    const Medium& a = media[lower];
    const Medium& b = media[lower + 1];
    auto face = interface::interface({a.k, b.k}, {a.z, b.z}, {q, 0.0}, 2, false);
    EXPECT_TRUE(face.ok());
    return std::move(face->s);
  };
  SMatrixBlocks s = step(0);
  for (std::size_t layer = 1; layer + 1 < media.size(); ++layer) {
    std::vector<interface::Wavevector> waves;
    for (Complex k : media[layer].k) {
      std::complex<double> kz = std::sqrt(std::complex<double>(k.re, k.im) * std::complex<double>(k.re, k.im) - q * q);
      if (kz.imag() < 0) kz = -kz;
      waves.push_back({Complex{q, 0.0}, Complex{0.0, 0.0}, Complex{kz.real(), kz.imag()}});
    }
    auto layer_s = interface::propagation(std::move(waves), {0.0, 0.0, media[layer].thickness});
    EXPECT_TRUE(layer_s.ok());
    s = combine(std::move(s), std::move(layer_s->s));
    s = combine(std::move(s), step(layer));
  }
  return s;
}

// C S C per block, C = [[-1, 1], [1, 1]] / sqrt 2: helicity to parity (0 = M, 1 = N).
inline SMatrixBlocks to_parity(const SMatrixBlocks& s) {
  const double h = 1.0 / std::sqrt(2.0);
  const Complex c[2][2] = {{-h, h}, {h, h}};
  return blocks_from(2, [&](std::size_t b, std::size_t i, std::size_t j) {
    Complex sum{};
    for (std::size_t k = 0; k < 2; ++k)
      for (std::size_t l = 0; l < 2; ++l) sum += c[i][k] * s[b](k, l) * c[l][j];
    return sum;
  });
}

// S in the helicity basis, or in the parity basis.
inline SMatrixBlocks in_basis(const SMatrixBlocks& s, bool helicity) {
  if (!helicity) return to_parity(s);
  return blocks_from(s[0].rows(), [&](std::size_t b, std::size_t i, std::size_t j) { return s[b](i, j); });
}

// Ports of one group (q, 0) with both polarizations; media top first.
inline tr::TrPorts channel_ports(const Medium& top, const Medium& bottom, double q, std::uint64_t direction,
                                 bool helicity) {
  tr::TrPorts ports;
  ports.q = {{q, 0.0}};
  ports.modes = {{0, 0}, {0, 1}};
  ports.ks = {top.k, bottom.k};
  ports.zs = {top.z, bottom.z};
  ports.axis = 2;
  ports.direction = direction;
  ports.helicity = helicity;
  return ports;
}

// T = S[d][d] and R = S[1-d][d] as views.
inline tr::TrBlocks illuminated_blocks(const SMatrixBlocks& s, std::uint64_t d) {
  return {s[3 * d].view(), s[2 * (1 - d) + d].view()};
}

inline Matrix identity(std::size_t n) {
  Matrix m = *numerics::memory::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = Complex{1.0, 0.0};
  return m;
}

}  // namespace quorix_core::smatrix::test
