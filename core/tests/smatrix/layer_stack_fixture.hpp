// Inputs of layer-stack tests: a lossy chiral stack with an evanescent layer,
// achiral media of given indices, and comparisons of channel S-matrices.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "smatrix/layers/layer_stack.hpp"
#include "smatrix_test_util.hpp"

namespace quorix_core::smatrix::test {

using layers::Pair;
using layers::Transverse;

struct StackInputs {
  std::vector<Pair> ks;
  std::vector<Complex> zs;
  std::vector<Transverse> q;
  std::vector<double> thickness;
  std::uint64_t axis = 2;
  bool fixed_q = false;

  Result<layers::LayerStack> run() const { return layers::layer_stack(ks, zs, q, thickness, axis, fixed_q); }
};

// n channels on a spiral of |q| in [0.1, 1.5): medium 2 (k ~ 1.1) turns
// evanescent for the larger ones.
inline std::vector<Transverse> spiral_channels(std::size_t n) {
  std::vector<Transverse> q(n);
  for (std::size_t c = 0; c < n; ++c) {
    const double r = 0.1 + 1.4 * static_cast<double>(c % 17) / 17.0;
    const double phi = 0.37 + 0.91 * static_cast<double>(c);
    q[c] = {r * std::cos(phi), r * std::sin(phi)};
  }
  return q;
}

// Five media: lossy chiral layers, a lossless layer that is evanescent for
// |q| > 1.1, lossless outer media.
inline StackInputs chiral_stack(std::size_t channels, std::uint64_t axis = 2) {
  StackInputs in;
  in.ks = {{Complex{1.6}, Complex{1.7}},
           {Complex{1.9, 0.15}, Complex{2.2, 0.1}},
           {Complex{1.1}, Complex{1.1}},
           {Complex{2.4, 0.3}, Complex{2.1, 0.2}},
           {Complex{1.8}, Complex{1.75}}};
  in.zs = {Complex{0.62}, Complex{0.5, -0.04}, Complex{0.9}, Complex{0.43, 0.05}, Complex{0.56}};
  in.q = spiral_channels(channels);
  in.thickness = {0.7, 1.3, 0.45};
  in.axis = axis;
  return in;
}

// The first four media of chiral_stack (two interior layers).
inline StackInputs four_media_stack(std::size_t channels) {
  StackInputs in = chiral_stack(channels);
  in.ks.resize(4);
  in.zs.resize(4);
  in.thickness.resize(2);
  return in;
}

// Achiral media of refractive indices n (k = n, Z = 1 / n) at vacuum wavenumber 1.
inline StackInputs achiral_stack(const std::vector<Complex>& n, std::vector<double> thickness, Transverse q) {
  StackInputs in;
  for (Complex v : n) {
    in.ks.push_back({v, v});
    in.zs.push_back(numerics::ratio(Complex{1.0}, v));
  }
  in.q = {q};
  in.thickness = std::move(thickness);
  return in;
}

inline bool bitwise_equal(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0);
}

inline bool bitwise_equal(const SMatrixBlocks& a, const SMatrixBlocks& b) {
  for (std::size_t k = 0; k < 4; ++k)
    if (!bitwise_equal(a[k], b[k])) return false;
  return true;
}

inline bool bitwise_equal(const layers::LayerStackGradient& a, const layers::LayerStackGradient& b) {
  const auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
  };
  return same(a.ks, b.ks) && same(a.zs, b.zs) && same(a.q, b.q) && same(a.thickness, b.thickness);
}

inline ::testing::AssertionResult blocks_near(const SMatrixBlocks& a, const SMatrixBlocks& b, double tol) {
  for (std::size_t k = 0; k < 4; ++k)
    for (std::size_t e = 0; e < 4; ++e)
      if (auto r = near(a[k].data()[e], b[k].data()[e], tol); !r) return r << " in block " << k << " entry " << e;
  return ::testing::AssertionSuccess();
}

}  // namespace quorix_core::smatrix::test
