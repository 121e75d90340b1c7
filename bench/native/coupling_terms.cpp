// Coupling terms of every pair of modes(12) against building the two 3j rows
// of each pair alone (the orders row and the (0 0 0) row), in the helicity and
// the parity basis; then the cost per pair at degrees 40 and 128. Built and run
// by bench/coupling_terms.py.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "special/wigner/three_j.hpp"
#include "sw/coupling.hpp"
#include "sw/modes.hpp"
#include "timing.hpp"

namespace sw = quorix_core::sw;
namespace wigner = quorix_core::special::wigner;
using quorix_bench::best_time;

namespace {

volatile double sink = 0.0;

// Builds the two rows of each (destination, source) pair.
double rows_of(const std::vector<sw::Mode>& destinations, const std::vector<sw::Mode>& sources) {
  double acc = 0.0;
  for (const sw::Mode& s : sources) {
    for (const sw::Mode& d : destinations) {
      const auto zero = wigner::Wigner3jRow::create(static_cast<int>(s.l), static_cast<int>(d.l), 0, 0);
      const auto orders = wigner::Wigner3jRow::create(static_cast<int>(s.l), static_cast<int>(d.l), s.m, -d.m);
      acc += zero.values.back() + orders.values.back();
    }
  }
  return acc;
}

double terms_of(const std::vector<sw::Mode>& destinations, const std::vector<sw::Mode>& sources, bool helicity) {
  double acc = 0.0;
  for (const sw::Mode& s : sources) {
    for (const sw::Mode& d : destinations) {
      const auto list = sw::coupling::terms(d, s, helicity);
      acc += static_cast<double>(list.size()) + (list.empty() ? 0.0 : list.front().coefficient.re);
    }
  }
  return acc;
}

// The modes of one degree with every stride-th order, one polarization.
std::vector<sw::Mode> degree_modes(std::uint32_t l, int stride) {
  std::vector<sw::Mode> out;
  for (int m = -static_cast<int>(l); m <= static_cast<int>(l); m += stride) out.push_back(sw::Mode{0, l, m, 1});
  return out;
}

}  // namespace

int main() {
  const std::vector<sw::Mode> list = *sw::modes(12);
  const double pairs = static_cast<double>(list.size()) * static_cast<double>(list.size());
  std::printf("terms for every pair of modes(12) (%.0f pairs) against their two 3j rows alone\n", pairs);
  const double rows = best_time(5, [&] { sink = sink + rows_of(list, list); });
  std::printf("  %-10s %10.1f ns/pair\n", "3j rows", rows / pairs * 1e9);
  double worst = 0.0;
  for (bool helicity : {true, false}) {
    const double t = best_time(5, [&] { sink = sink + terms_of(list, list, helicity); });
    const double ratio = t / rows;
    worst = std::max(worst, ratio);
    std::printf("  %-10s %10.1f ns/pair  %6.2fx\n", helicity ? "helicity" : "parity", t / pairs * 1e9, ratio);
  }
  std::printf("worst ratio %.2fx (target <= 2x)\n", worst);

  std::printf("cost per pair of like polarizations, helicity basis (3j rows alone beside it)\n");
  for (auto [l, stride] : {std::pair{40u, 1}, std::pair{128u, 4}}) {
    const std::vector<sw::Mode> modes = degree_modes(l, stride);
    const double n = static_cast<double>(modes.size()) * static_cast<double>(modes.size());
    const double t = best_time(3, [&] { sink = sink + terms_of(modes, modes, true); });
    const double r = best_time(3, [&] { sink = sink + rows_of(modes, modes); });
    std::printf("  degree %3u: %8.2f us/pair (rows %8.2f us, %5.2fx) over %.0f pairs\n", l, t / n * 1e6, r / n * 1e6,
                t / r, n);
  }
  return 0;
}
