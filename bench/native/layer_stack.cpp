// Times layer_stack over N channels of a stack of M media on 1 and 4 threads
// and the pullback of its record on 1 thread. Prints "value 1 seconds",
// "value 4 seconds", "pullback 1 seconds" (best of 3) and "bitwise 1" when
// the 4-thread S-matrices equal the 1-thread ones bit for bit (else 0), and
// "checksum re im", the sum of every entry of every channel S-matrix.
// Media and channels are those of stack() and channels() in bench/layer_stack.py.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "smatrix/layers/layer_stack.hpp"
#include "threads.hpp"
#include "timing.hpp"

using namespace quorix_core;
using namespace quorix_core::smatrix;

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::size_t m = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10;
  std::vector<layers::Pair> ks(m);
  std::vector<Complex> zs(m);
  std::vector<double> thickness(m - 2);
  for (std::size_t j = 0; j < m; ++j) {
    const double x = static_cast<double>(j);
    const double loss = (j == 0 || j + 1 == m) ? 0.0 : 0.02 * static_cast<double>(j % 3);
    ks[j] = {Complex{1.5 + 0.1 * std::fmod(3.0 * x, 7.0), loss}, Complex{1.55 + 0.1 * std::fmod(3.0 * x, 7.0), loss}};
    zs[j] = Complex{1.0 / (1.5 + 0.1 * std::fmod(3.0 * x, 7.0)), 0.0};
    if (j >= 1 && j + 1 < m) thickness[j - 1] = 0.3 + 0.1 * x;
  }
  std::vector<interface::Transverse> q(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i % 1000) / 1000.0;
    const double u = static_cast<double>(i % 997) / 997.0;
    q[i] = {1.4 * t - 0.7, 1.2 * u - 0.6};
  }

  std::vector<SMatrixBlocks> values[2];
  double value_seconds[2] = {0.0, 0.0};
  const std::size_t thread_counts[2] = {1, 4};
  for (std::size_t run = 0; run < 2; ++run) {
    threads::request(thread_counts[run]);
    value_seconds[run] = quorix_bench::best_time(3, [&] {
      auto stack = layers::layer_stack(ks, zs, q, thickness, 2, false);
      if (!stack) std::abort();
      values[run] = std::move(stack->s);
    });
  }
  bool bitwise = true;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t b = 0; b < 4; ++b)
      bitwise = bitwise && std::memcmp(values[0][i][b].data(), values[1][i][b].data(), 4 * sizeof(Complex)) == 0;

  threads::request(1);
  auto stack = layers::layer_stack(ks, zs, q, thickness, 2, false);
  if (!stack) std::abort();
  std::vector<SMatrixBlocks> cotangent(n);
  for (std::size_t i = 0; i < n; ++i) {
    cotangent[i] = *zero_blocks(2);
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) cotangent[i][b].data()[e] = Complex{0.1 * static_cast<double>(b + 1), 0.05 * static_cast<double>(e)};
  }
  const double pullback = quorix_bench::best_time(3, [&] {
    if (!stack->residual.pullback(cotangent)) std::abort();
  });
  // Sum of every entry of every channel S-matrix, for the comparison with NumPy.
  Complex checksum{};
  for (const SMatrixBlocks& s : values[0])
    for (std::size_t b = 0; b < 4; ++b)
      for (std::size_t e = 0; e < 4; ++e) checksum += s[b].data()[e];
  std::printf("checksum %.17g %.17g\n", checksum.re, checksum.im);
  std::printf("value 1 %.9g\nvalue 4 %.9g\npullback 1 %.9g\nbitwise %d\n", value_seconds[0], value_seconds[1], pullback,
              bitwise ? 1 : 0);
  threads::request(0);
}
