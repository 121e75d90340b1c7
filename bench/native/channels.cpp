// Timings of the channel arrays. Built and run by bench/channels.py.
// Arguments: lmax C. Prints "name threads seconds" (best of five runs).
#include <cmath>
#include <cstdio>
#include <vector>

#include "channels/arrays.hpp"
#include "threads.hpp"
#include "timing.hpp"

namespace channels = quorix_core::channels;
namespace threads = quorix_core::threads;
using quorix_core::Complex;

int main(int argc, char** argv) {
  // Defaults are lmax 10 and 400 channels.
  const std::uint32_t lmax = argc > 1 ? std::uint32_t(std::atoi(argv[1])) : 10;
  const std::size_t count = argc > 2 ? std::size_t(std::atol(argv[2])) : 400;
  // A single origin and, for each degree 1 to lmax, every order m with both values of s: 240 modes
  // at lmax 10.
  quorix_core::basis::SwBasis b;
  b.positions = {{0.1, -0.2, 0.05}};
  for (std::uint32_t l = 1; l <= lmax; ++l)
    for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
      for (std::uint8_t s = 0; s < 2; ++s) b.modes.push_back({0, l, m, s});
  std::vector<channels::Transverse> q;
  std::vector<std::uint8_t> pols;
  for (std::size_t j = 0; j < count; ++j) {
    // Propagating channels spread over the disc |q| < k = 1.5.
    const double r = 1.4 * std::sqrt((double(j) + 0.5) / double(count));
    const double a = 2.399963229728653 * double(j);
    q.push_back({r * std::cos(a), r * std::sin(a)});
    // Polarizations alternate 0, 1, 0, … over the channels.
    pols.push_back(std::uint8_t(j % 2));
  }
  const quorix_core::basis::Wavenumbers ks{1.5, 1.5};
  volatile double sink = 0.0;
  for (std::size_t n : {1u, 4u}) {
    threads::request(n);
    const double value = quorix_bench::best_time(5, [&] {
      auto r = channels::spherical_channels(b, ks, q, pols, 1.0, true, false);
      sink = sink + r->first.data()[0].re;
    });
    std::printf("value %zu %.6f\n", n, value);
    // An untimed call supplies the result whose second member is pulled back. The cotangent has
    // unit-modulus entries of the same shape as the first member.
    auto r = channels::spherical_channels(b, ks, q, pols, 1.0, true, false);
    auto cot = quorix_core::numerics::memory::zeros(r->first.rows(), r->first.cols());
    for (std::size_t i = 0; i < cot->size(); ++i) cot->data()[i] = {std::sin(double(i)), std::cos(double(i))};
    const double pull = quorix_bench::best_time(5, [&] {
      auto g = r->second.pullback(*cot);
      sink = sink + g->measure;
    });
    std::printf("pullback %zu %.6f\n", n, pull);
  }
  return 0;
}
