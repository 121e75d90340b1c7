// Worker-pool benchmark: cached pool look-up cost, broadcast-map speed-up at
// 4 threads and the 1-thread overhead of the map over a plain loop.
// Built and run by threads_bench.py.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "numerics/broadcast.hpp"
#include "threads.hpp"

using namespace quorix_core;
using Clock = std::chrono::steady_clock;

namespace {

volatile double sink;

// A dependent chain of multiply-adds, `reps` long. Not inlined, so that the
// plain loop cannot vectorise across elements, which a real element function
// (a Bessel series) would not allow either.
__attribute__((noinline)) double element(std::size_t i, int reps) {
  double x = 1.0 + 1e-9 * static_cast<double>(i);
  for (int r = 0; r < reps; ++r) x = x * 0.999999 + 1e-7;
  return x;
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t n = 1000000;

  // Element cost near 1 microsecond.
  int reps = 100;
  for (;;) {
    const double t = seconds([&] {
      double s = 0;
      for (std::size_t i = 0; i < 20000; ++i) s += element(i, reps);
      sink = s;
    });
    if (t / 20000 >= 1e-6 || reps > 1000000) break;
    reps += reps / 5;
  }

  auto plain = [&] {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(element(i, reps));
    sink = out[n / 2];
  };
  auto mapped = [&] {
    auto r = numerics::broadcast::map(n, 64, 1, [&](std::size_t i) -> Result<double> { return element(i, reps); });
    sink = (*r)[n / 2];
  };

  threads::REQUESTED.store(4);
  (void)threads::pool();
  const int lookups = 1000000;
  const double lookup = seconds([&] {
                          for (int k = 0; k < lookups; ++k) (void)threads::pool();
                        }) /
                        lookups;

  // Reference for what the machine gives right now: 4 plain threads, a quarter each.
  auto raw_four = [&] {
    std::vector<double> out(n);
    std::vector<std::thread> team;
    for (std::size_t t = 0; t < 4; ++t) {
      team.emplace_back([&, t] {
        for (std::size_t i = t * n / 4; i < (t + 1) * n / 4; ++i) out[i] = element(i, reps);
      });
    }
    for (std::thread& t : team) t.join();
    sink = out[n / 2];
  };

  // Interleaved rounds, best of each, so that a change of machine load hits all three alike.
  double t_plain = 1e300, t_one = 1e300, t_four = 1e300, t_raw = 1e300;
  for (int round = 0; round < 5; ++round) {
    t_plain = std::min(t_plain, seconds(plain));
    threads::REQUESTED.store(1);
    t_one = std::min(t_one, seconds(mapped));
    threads::REQUESTED.store(4);
    t_four = std::min(t_four, seconds(mapped));
    t_raw = std::min(t_raw, seconds(raw_four));
  }

  std::printf("element cost: %.2f us (%d multiply-adds)\n", t_plain / n * 1e6, reps);
  std::printf("cached pool() look-up: %.0f ns  (ratio to 1 us budget: %.3f, want < 1)\n", lookup * 1e9, lookup / 1e-6);
  std::printf("map, 1 thread / plain loop: %.3f  (want < 1.10)\n", t_one / t_plain);
  std::printf("map, speed-up at 4 threads / 4: %.3f  (want >= 0.80)\n", t_one / t_four / 4.0);
  std::printf("  4 plain threads, speed-up / 4: %.3f  (what this machine gives now)\n", t_plain / t_raw / 4.0);
  return 0;
}
