// Timing of bessel_array over the grid of bessel_array_bench.py.
// Arguments: n, then one line per workload "kind spherical derivative" on
// stdin; prints "kind spherical derivative threads ns_per_element" for 1 and 4
// threads, best of three runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "special/bessel_array.hpp"
#include "special/bessel_radial.hpp"
#include "threads.hpp"

using quorix_core::Complex;
namespace bessel = quorix_core::special::bessel;
namespace threads = quorix_core::threads;

// The grid of bessel_array_bench.py: orders k/2 (integers when spherical),
// arguments with 0.5 <= Re z < 50.35 and |Im z| <= 2.
void grid(std::size_t n, bool integer_orders, std::vector<double>& orders, std::vector<Complex>& zs) {
  orders.resize(n);
  zs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i * 7 % 41);
    orders[i] = integer_orders ? k : 0.5 * k;
    zs[i] = Complex{0.5 + 0.05 * static_cast<double>(i * 13 % 997), 0.04 * (static_cast<double>(i * 29 % 101) - 50.0)};
  }
}

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  unsigned kind = 0, spherical = 0, derivative = 0;
  volatile double sink = 0.0;
  while (std::scanf("%u %u %u", &kind, &spherical, &derivative) == 3) {
    std::vector<double> orders;
    std::vector<Complex> zs;
    grid(n, spherical != 0, orders, zs);
    for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
      threads::request(count);
      double best = 1e300;
      for (int round = 0; round < 3; ++round) {
        std::vector<double> o = orders;
        std::vector<Complex> z = zs;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = bessel::bessel_array(std::move(o), std::move(z), static_cast<std::uint8_t>(kind), spherical != 0,
                                      static_cast<std::uint8_t>(derivative));
        const auto t1 = std::chrono::steady_clock::now();
        if (!r.ok()) {
          std::fprintf(stderr, "%s\n", r.error().text().c_str());
          return 1;
        }
        sink = sink + r->values[n / 2].re;
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
      }
      std::printf("%u %u %u %zu %.2f\n", kind, spherical, derivative, count, best);
      std::fflush(stdout);
    }
    // The same element loop on 4 plain threads in 4 contiguous blocks: the
    // speed-up the machine offers at the moment.
    threads::request(0);
    std::vector<Complex> out(n);
    double plain = 1e300;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      for (std::size_t w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
          for (std::size_t i = w * n / 4; i < (w + 1) * n / 4; ++i) {
            auto r = bessel::bessel(static_cast<std::uint8_t>(kind), spherical != 0,
                                    static_cast<std::uint8_t>(derivative), orders[i], zs[i]);
            if (r.ok()) out[i] = *r;
          }
        });
      }
      for (std::thread& t : workers) t.join();
      const auto t1 = std::chrono::steady_clock::now();
      plain = std::min(plain, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
    }
    sink = sink + out[n / 3].re;
    std::printf("%u %u %u plain4 %.2f\n", kind, spherical, derivative, plain);
    std::fflush(stdout);
  }
  return sink == 12345.0;
}
