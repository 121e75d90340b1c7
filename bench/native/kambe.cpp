// Timings of the Kambe integrals and the small-split evaluator. Built and run
// by bench/kambe.py.
#include <cmath>
#include <cstdio>
#include <span>
#include <vector>

#include "special/integrals/kambe.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace kambe = quorix_core::special::integrals::kambe;
using quorix_bench::seconds_per_repeat;

namespace {

// Timed loops add into this volatile so their work cannot be optimised away.
volatile double sink = 0.0;

std::vector<Complex> arguments(int count) {
  std::vector<Complex> z;
  for (int i = 0; i < count; ++i) {
    // Radii run in even steps of 2.5/count, from about 0.305 (i = 0, count 256) up to just under
    // 2.8.
    const double r = 0.3 + 2.5 * (i + 0.5) / count;
    // Angles lie in [-0.7, 0.7). (i * 7) % count permutes the indices whenever count is coprime to
    // 7, as 256 is, so each angle is used once and out of order with the radii.
    const double a = -0.7 + 1.4 * ((i * 7) % count) / count;
    z.push_back({r * std::cos(a), r * std::sin(a)});
  }
  return z;
}

void kambe_orders(const char* label, std::span<const int> orders, Complex eta) {
  const std::vector<Complex> z = arguments(256);
  const auto run = [&] {
    double total = 0.0;
    for (const Complex& v : z)
      for (int n : orders) total += kambe::kambe(n, v, eta).re;
    sink = sink + total;
  };
  const double t = seconds_per_repeat(run, 20);
  // Divides by every evaluation of one repeat: 256 arguments times 6 orders, 1536 in all for both
  // order lists.
  std::printf("kambe %-36s %9.1f ns per value\n", label, t / (z.size() * orders.size()) * 1e9);
}

}  // namespace

int main() {
  const Complex eta{0.8, 0.0};
  const int even[] = {-6, -4, -2, 0, 2, 4};
  const int odd[] = {-5, -3, -1, 1, 3, 5};
  kambe_orders("even orders -6..4, eta = 0.8", even, eta);
  kambe_orders("odd orders -5..5, eta = 0.8", odd, eta);

  const Complex small{0.05, 0.0};
  // One evaluator is built before the loops and reused by every timed call, so its construction is
  // never timed.
  const kambe::SmallSplitKambe evaluator = kambe::SmallSplitKambe::create(small);
  const std::vector<Complex> z = arguments(256);
  for (int lo : {-3, -2, 1, 4}) {
    // Pairs two orders apart: (-3, -1), (-2, 0), (1, 3) and (4, 6).
    const auto orders = kambe::OrderPair::of(lo, lo + 2);
    const auto run = [&] {
      double total = 0.0;
      // Only the first member of the returned pair feeds the sink.
      for (const Complex& v : z) total += evaluator.get(orders, v, 0.0).first.value.re;
      sink = sink + total;
    };
    const double t = seconds_per_repeat(run, 5);
    std::printf("SmallSplitKambe::get (%d, %d), eta = 0.05       %9.1f ns per pair\n", lo, lo + 2,
                t / z.size() * 1e9);
  }

  // The series over the table against the series that forms h^k/k! as it goes.
  const auto pair = kambe::OrderPair::of(-3, -1);
  // The span only views the evaluator's table, so evaluator must outlive with_table, as it does
  // here.
  const std::span<const Complex> table(evaluator.table());
  const auto with_table = [&] {
    double total = 0.0;
    for (const Complex& v : z) total += kambe::kambe_series_with(pair, table, v, small).first.value.re;
    sink = sink + total;
  };
  const auto without_table = [&] {
    double total = 0.0;
    for (const Complex& v : z) total += kambe::kambe_series_with(pair, std::nullopt, v, small).first.value.re;
    sink = sink + total;
  };
  const double a = seconds_per_repeat(with_table, 5);
  const double b = seconds_per_repeat(without_table, 5);
  // Both times are per argument. The ratio is no-table over table, so a value above 1 means the
  // table pays off.
  std::printf("series (-3, -1) at eta = 0.05: table %.1f us, no table %.1f us, ratio %.2fx\n",
              a / z.size() * 1e6, b / z.size() * 1e6, b / a);
  return 0;
}
