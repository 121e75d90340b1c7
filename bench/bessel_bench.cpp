// Timing of Bessel values and runs on the grid of bessel_bench.py.
// Reads "count" then lines "order re_z im_z" on stdin; prints ns per call for
// single J and H1 values (at the given orders, and at the top orders order + N - 1
// of the runs) and for runs of N = 2, 16, 257 consecutive H1 and J orders.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "special/bessel.hpp"

using quorix_core::Complex;
namespace bessel = quorix_core::special::bessel;

// Best of five passes (as for scipy in bessel_bench.py): the least disturbed by
// other load on the machine.
template <class F>
double ns_per_call(std::size_t calls, F&& f) {
  double best = 1e300;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best / static_cast<double>(calls);
}

int main() {
  std::size_t n = 0;
  if (std::scanf("%zu", &n) != 1) return 1;
  std::vector<double> orders(n);
  std::vector<Complex> zs(n);
  for (std::size_t i = 0; i < n; ++i)
    if (std::scanf("%lf %lf %lf", &orders[i], &zs[i].re, &zs[i].im) != 3) return 1;
  volatile double sink = 0.0;
  for (const bessel::Kind kind : {bessel::Kind::j, bessel::Kind::h1}) {
    const double t = ns_per_call(n, [&] {
      for (std::size_t i = 0; i < n; ++i) {
        auto r = bessel::bessel_raw(kind, false, orders[i], zs[i]);
        if (r.ok()) sink = sink + r->re;
      }
    });
    std::printf("single %s %.1f\n", kind == bessel::Kind::j ? "jv" : "hankel1", t);
  }
  for (const std::size_t count : {std::size_t{2}, std::size_t{16}, std::size_t{257}}) {
    for (const bessel::Kind kind : {bessel::Kind::j, bessel::Kind::h1}) {
      // One value at the top order of each run.
      const double shift = static_cast<double>(count - 1);
      const double t = ns_per_call(n, [&] {
        for (std::size_t i = 0; i < n; ++i) {
          auto r = bessel::bessel_raw(kind, false, orders[i] + shift, zs[i]);
          if (r.ok()) sink = sink + r->re;
        }
      });
      std::printf("top%zu %s %.1f\n", count, kind == bessel::Kind::j ? "jv" : "hankel1", t);
    }
    for (const bessel::Kind kind : {bessel::Kind::j, bessel::Kind::h1}) {
      const std::size_t m = count > 16 ? n / 8 : n;
      const double t = ns_per_call(m, [&] {
        for (std::size_t i = 0; i < m; ++i) {
          auto r = bessel::sequence(kind, count, orders[i], zs[i]);
          if (r.ok()) sink = sink + (*r)[0].re;
        }
      });
      std::printf("run%zu %s %.1f\n", count, kind == bessel::Kind::j ? "jv" : "hankel1", t);
    }
  }
  return sink == 12345.0;
}
