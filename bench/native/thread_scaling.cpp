// What the machine gives parallel compute: T equal units of a private
// floating-point loop (exp, sin, cos; no shared data, no pool) on T threads
// of one process against the same T units on one thread, for T = 4 and 8,
// and each thread's best unit time (identical work: any spread between the
// threads is the machine's). Speed-up targets of the other benchmarks can be
// read against these figures. Run: bench/native/run.sh thread_scaling
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "timing.hpp"

namespace {

volatile double sink = 0.0;

// About 10 ms of libm calls.
double unit() {
  double s = 0.0;
  for (int i = 0; i < 500000; ++i) {
    const double x = 1e-3 * i;
    s += std::exp(-x) * std::sin(x) + std::cos(s * 1e-9);
  }
  return s;
}

}  // namespace

int main() {
  using quorix_bench::time_once;
  std::printf("thread scaling: T units of private compute on T threads against one thread (ms, best of 5 rounds)\n");
  for (const int threads : {4, 8}) {
    double one = 1e300, many = 1e300;
    std::vector<double> per_thread(threads, 1e300);
    for (int round = 0; round < 5; ++round) {
      one = std::min(one, time_once([&] {
                       for (int t = 0; t < threads; ++t) sink = sink + unit();
                     }));
      many = std::min(many, time_once([&] {
                        std::vector<std::thread> team;
                        for (int t = 0; t < threads; ++t)
                          team.emplace_back([&per_thread, t] {
                            const double seconds = time_once([] { sink = sink + unit(); });
                            per_thread[t] = std::min(per_thread[t], seconds);
                          });
                        for (std::thread& member : team) member.join();
                      }));
    }
    std::printf("  %d threads: one thread %7.2f, %d threads %6.2f: speed-up %.2f; unit per thread:", threads, 1e3 * one,
                threads, 1e3 * many, one / many);
    for (const double seconds : per_thread) std::printf(" %.1f", 1e3 * seconds);
    std::printf(" (alone %.1f)\n", 1e3 * one / threads);
  }
  return 0;
}
