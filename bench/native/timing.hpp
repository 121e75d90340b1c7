// Timing helpers of the native benchmarks: steady-clock seconds.
#pragma once

#include <algorithm>
#include <chrono>

namespace quorix_bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds taken by one call of f().
template <class F>
double time_once(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return seconds_since(start);
}

// Best of `repeats` timings of f().
template <class F>
double best_time(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, time_once(f));
  return best;
}

// Mean seconds of one run() over `repeats` back-to-back calls.
template <class F>
double seconds_per_repeat(F&& run, int repeats) {
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) run();
  return seconds_since(start) / repeats;
}

}  // namespace quorix_bench
