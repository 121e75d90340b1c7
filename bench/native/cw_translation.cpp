// Timings of the cylindrical translations. Built and run by
// bench/cw_translation.py. Argument: the array length L. Prints one line per
// workload: "name threads seconds" (best of three runs, input copies
// excluded) for the polar arrays, and "name calls seconds" for the Cartesian
// translation and the radial function it is measured against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "cw/cartesian.hpp"
#include "cw/polar.hpp"
#include "cw/transverse.hpp"
#include "special/bessel_radial.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace polar = quorix_core::cw::polar;
namespace cartesian = quorix_core::cw::cartesian;
namespace threads = quorix_core::threads;
using quorix_bench::best_time;

namespace {

volatile double sink = 0.0;

// The grid of bench/cw_translation.py: orders -20..20, xrho with
// 0.5 <= Re < 50.35 and |Im| <= 2, phi in [-pi, pi), z in [-2.5, 2.5), real kz.
struct Inputs {
  std::vector<std::int32_t> orders;
  polar::Arguments arguments;
};

Inputs grid(std::size_t n) {
  Inputs in;
  for (std::size_t i = 0; i < n; ++i) {
    in.orders.push_back(static_cast<std::int32_t>(i * 7 % 41) - 20);
    in.arguments[0].push_back(
        {0.5 + 0.05 * static_cast<double>(i * 13 % 997), 0.04 * (static_cast<double>(i * 29 % 101) - 50.0)});
    in.arguments[1].push_back({0.001 * static_cast<double>(i % 6283) - 3.1415, 0.0});
    in.arguments[2].push_back({0.01 * static_cast<double>(i % 503) - 2.5, 0.0});
    in.arguments[3].push_back({0.3 + 0.001 * static_cast<double>(i % 211), 0.0});
  }
  return in;
}

// Only xrho varies: the other inputs of length 1, or spelled out to length n
// (the same values, the phase then computed per element).
Inputs only_xrho(const Inputs& full, bool spelled_out) {
  const std::size_t n = full.orders.size();
  Inputs in;
  in.orders.assign(spelled_out ? n : 1, 3);
  in.arguments[0] = full.arguments[0];
  const Complex fixed[4] = {{}, {0.7, 0.0}, {1.3, 0.0}, {0.4, 0.0}};
  for (std::size_t a = 1; a < 4; ++a) in.arguments[a].assign(spelled_out ? n : 1, fixed[a]);
  return in;
}

double time_array(const Inputs& in, bool singular) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    Inputs copy = in;  // copied outside the timing
    best = std::min(best, quorix_bench::time_once([&] {
      auto r = polar::polar_translation_array(std::move(copy.orders), std::move(copy.arguments), singular);
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::exit(1);
      }
      sink = sink + r->values[r->values.size() / 2].re;
    }));
  }
  return best;
}

// The same element loop on 4 plain threads in 4 contiguous blocks: the
// speed-up the machine offers at the moment.
double time_plain_threads(const Inputs& in, bool singular) {
  const std::size_t n = in.orders.size();
  std::vector<Complex> out(n);
  return best_time(3, [&] {
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (std::size_t i = w * n / 4; i < (w + 1) * n / 4; ++i) {
          auto r = polar::cylindrical_jet(in.orders[i], in.arguments[0][i], in.arguments[1][i], in.arguments[2][i],
                                          in.arguments[3][i], singular);
          if (r.ok()) out[i] = *r;
        }
      });
    }
    for (std::thread& t : workers) t.join();
    sink = sink + out[n / 3].re;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const Inputs full = grid(n);
  for (const bool singular : {true, false}) {
    const char* kind = singular ? "singular" : "regular";
    for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
      threads::request(count);
      std::printf("polar_%s %zu %.6f\n", kind, count, time_array(full, singular));
      std::fflush(stdout);
    }
    std::printf("plain_%s 4 %.6f\n", kind, time_plain_threads(full, singular));
    threads::request(1);
    std::printf("shared_%s 1 %.6f\n", kind, time_array(only_xrho(full, false), singular));
    std::printf("spelled_%s 1 %.6f\n", kind, time_array(only_xrho(full, true), singular));
    std::fflush(stdout);
  }
  threads::request(0);

  // The Cartesian translation against one radial function at the same xrho:
  // Bessel path (|k_rho rho| >= 0.5) regular and singular, and the series.
  const std::size_t calls = 200000;
  const quorix_core::cw::Mode destination{0, 0.4, 2, 1};
  const Complex k{1.3, 0.02};
  const Complex k_rho = quorix_core::cw::transverse_wavenumber(k, destination.kz);
  for (const int path : {0, 1, 2}) {
    const bool singular = path == 1;
    const double spread = path == 2 ? 0.3 : 12.0;  // |k_rho rho| below 0.5 on the series path
    std::vector<double> xs(calls), ys(calls);
    for (std::size_t i = 0; i < calls; ++i) {
      const double a = 0.000031 * static_cast<double>(i % 200000);
      const double r = (path == 2 ? 0.05 : 0.45) + spread * static_cast<double>(i % 977) / 977.0;
      xs[i] = r * std::cos(a * 6.283);
      ys[i] = r * std::sin(a * 6.283);
    }
    const char* names[] = {"cartesian_regular", "cartesian_singular", "cartesian_series"};
    const double translation = best_time(3, [&] {
      for (std::size_t i = 0; i < calls; ++i) {
        const quorix_core::cw::Mode source{0, 0.4, static_cast<std::int32_t>(i % 41) - 18, 1};
        auto r = cartesian::cartesian_translation(destination, source, xs[i], ys[i], 0.3, singular, k);
        sink = sink + (r.ok() ? r->value.re : 1.0);
      }
    });
    const double radial = best_time(3, [&] {
      for (std::size_t i = 0; i < calls; ++i) {
        const std::int32_t order = static_cast<std::int32_t>(i % 41) - 20;
        auto r = quorix_core::special::bessel::cylindrical_radial(order, singular, std::hypot(xs[i], ys[i]) * k_rho);
        sink = sink + (r.ok() ? r->value.re : 1.0);
      }
    });
    std::printf("%s %zu %.6f\nradial_%s %zu %.6f\n", names[path], calls, translation, names[path], calls, radial);
  }
  return sink == 12345.0;
}
