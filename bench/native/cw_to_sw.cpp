// Timings of the cylindrical-to-spherical matrix. Built and run by
// bench/cw_to_sw.py. Spherical modes l <= 10 at 5 positions, cylindrical modes
// kz in 5 values, |m| <= 10, both polarizations at 3 positions, k = 1.
// Prints "name threads seconds" (best of three) for the value fill and the
// pullback of an all-ones cotangent on 1 and 4 threads.
#include <cstdio>
#include <vector>

#include "cw/to_sw_matrix.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace basis = quorix_core::basis;
namespace threads = quorix_core::threads;
namespace to_sw = quorix_core::cw::to_sw;
using quorix_bench::best_time;

namespace {

volatile double sink = 0.0;

// The layout bench/cw_to_sw.py rebuilds for its reference.
basis::SwBasis destination() {
  basis::SwBasis b;
  for (std::uint64_t t = 0; t < 5; ++t) {
    b.positions.push_back({0.7 * double(t) - 1.3, 0.4 * double(t) + 0.2, 0.3 * double(t) - 0.5});
    for (std::uint32_t l = 1; l <= 10; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({t, l, m, q});
  }
  return b;
}

basis::CwBasis source() {
  basis::CwBasis b;
  const double kzs[] = {-0.8, -0.35, 0.1, 0.45, 0.85};
  for (std::uint64_t t = 0; t < 3; ++t) {
    b.positions.push_back({-0.9 * double(t) + 0.6, 0.5 * double(t) - 0.8, 0.2 * double(t)});
    for (double kz : kzs)
      for (std::int32_t m = -10; m <= 10; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({t, kz, m, q});
  }
  return b;
}

}  // namespace

int main() {
  const basis::SwBasis d = destination();
  const basis::CwBasis s = source();
  const basis::Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  for (std::size_t count : {std::size_t{1}, std::size_t{4}}) {
    threads::request(count);
    std::vector<Complex> ones(d.modes.size() * s.modes.size(), Complex{1.0, 0.0});
    const quorix_core::numerics::ConstMatrixView cotangent{ones.data(), d.modes.size(), s.modes.size(), 1,
                                                           std::ptrdiff_t(d.modes.size())};
    auto record = to_sw::to_sw_matrix(d, s, ks, true);
    if (!record.ok()) return 1;
    const double value = best_time(3, [&] {
      auto r = to_sw::to_sw_matrix(d, s, ks, true);
      sink = sink + r->value.data()[0].re;
    });
    const double pullback = best_time(3, [&] {
      auto g = record->residual.pullback(cotangent);
      sink = sink + g->ks[0].re;
    });
    std::printf("value %zu %.6f\npullback %zu %.6f\n", count, value, count, pullback);
  }
  return 0;
}
