// A whole 3j row (128 128 j; m1 m2 -m1-m2) against one symbol in the middle of
// that row, for a few order pairs. Built and run by bench/wigner3j_row.py.
#include <algorithm>
#include <cstdio>

#include "special/wigner/three_j.hpp"
#include "timing.hpp"

namespace wigner = quorix_core::special::wigner;
using quorix_bench::seconds_per_repeat;

namespace {

// Every timed result is added into this volatile, so the compiler cannot drop a row or symbol
// computation whose value would otherwise go unused.
volatile double sink = 0.0;

}  // namespace

int main() {
  constexpr int degree = 128;
  constexpr int repeats = 2000;
  std::printf("Wigner3jRow::create(128, 128, m1, m2) against one wigner3j at the row's middle j\n");
  std::printf("  %5s %5s %6s %10s %10s %7s\n", "m1", "m2", "length", "row us", "single us", "ratio");
  const int pairs[][2] = {{0, 0}, {3, -5}, {40, 17}, {-100, 60}, {128, -128}};
  double worst = 0.0;
  for (const auto& p : pairs) {
    const int m1 = p[0], m2 = p[1];
    const wigner::Wigner3jRow probe = wigner::Wigner3jRow::create(degree, degree, m1, m2);
    // Integer midpoint between the row's first j and 2 * degree = 256, the triangle-rule top j1 +
    // j2; an odd sum rounds down.
    const int middle = (probe.jmin + 2 * degree) / 2;
    double row = 1e300, single = 1e300;
    // Best of five rounds of 2000 repeats each, with row and single interleaved in every round so
    // a change of machine load hits both alike.
    for (int round = 0; round < 5; ++round) {
      row = std::min(row, seconds_per_repeat(
                              [&] { sink = sink + wigner::Wigner3jRow::create(degree, degree, m1, m2).values.back(); },
                              repeats));
      single = std::min(single, seconds_per_repeat(
                                    [&] { sink = sink + wigner::wigner3j(degree, degree, middle, m1, m2, -m1 - m2); },
                                    repeats));
    }
    // A ratio above 1 means a whole row costs more than one symbol; worst keeps the largest over
    // the pairs for the closing 4x check.
    const double ratio = row / single;
    worst = ratio > worst ? ratio : worst;
    std::printf("  %5d %5d %6zu %10.2f %10.2f %6.2fx\n", m1, m2, probe.values.size(), row * 1e6, single * 1e6,
                ratio);
  }
  std::printf("worst ratio %.2fx (target <= 4x)\n", worst);
  return 0;
}
