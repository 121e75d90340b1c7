// Timings of the cylindrical expansion matrix. Built and run by
// bench/cw_expansion.py. 840 x 840 modes: 10 positions, kz in {0, 0.5},
// |m| <= 10, both polarizations on both sides, k = 1 (achiral), singular.
// Prints "name threads seconds" (best of the runs given as the argument,
// default 5, rounded up to whole rounds) for `expansion`, the pullback of a
// dense cotangent and the couplings' values alone on 1 and 4 threads.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cw/expansion.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace basis = quorix_core::basis;
namespace threads = quorix_core::threads;
namespace expansion = quorix_core::cw::expansion;
using quorix_bench::best_time;

namespace {

volatile double sink = 0.0;

// The layout bench/cw_expansion.py rebuilds for its reference.
basis::CwBasis layout() {
  basis::CwBasis b;
  for (std::uint64_t t = 0; t < 10; ++t) {
    const double a = 0.9 * double(t);
    const double r = 1.0 + 0.3 * double(t);
    b.positions.push_back({r * std::cos(a), r * std::sin(a), 0.2 * double(t)});
    for (double kz : {0.0, 0.5})
      for (std::int32_t m = -10; m <= 10; ++m)
        for (std::uint8_t q = 0; q < 2; ++q) b.modes.push_back({t, kz, m, q});
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const basis::CwBasis b = layout();
  const basis::Wavenumbers ks{Complex{1.0, 0.0}, Complex{1.0, 0.0}};
  const std::size_t n = b.modes.size();
  std::vector<Complex> weights(n * n);
  for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = Complex{std::sin(0.37 * double(k)), 0.5};
  const quorix_core::numerics::ConstMatrixView cotangent{weights.data(), n, n, 1, std::ptrdiff_t(n)};
  auto record = expansion::expansion(b, b, ks, true);
  if (!record.ok()) return 1;
  std::fprintf(stderr, "couplings %zu\n", record->residual.couplings().size());
  const auto value = [&] {
    auto r = expansion::expansion(b, b, ks, true);
    sink = sink + r->value.data()[1].re;
  };
  const auto pullback = [&] {
    auto g = record->residual.pullback(cotangent);
    sink = sink + g->ks[0].re;
  };
  // The couplings' evaluation alone: independent pieces of equal kind, so
  // its speed-up is what the machine gives this work at the time.
  const auto couplings = [&] {
    auto v = record->residual.coupling_values();
    sink = sink + (*v)[0].re;
  };
  // One and four threads take turns in rounds, best of each (the machine is
  // shared, and its speed drifts); each round's first call of a kind is not
  // timed, so that the four-thread pool is awake as in repeated calls.
  constexpr int rounds = 4;
  const int per_round = std::max(1, (repeats + rounds - 1) / rounds);
  const std::size_t counts[2] = {1, 4};
  double best[2][3] = {{1e300, 1e300, 1e300}, {1e300, 1e300, 1e300}};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < 2; ++c) {
      threads::request(counts[c]);
      value();
      best[c][0] = std::min(best[c][0], best_time(per_round, value));
      pullback();
      best[c][1] = std::min(best[c][1], best_time(per_round, pullback));
      couplings();
      best[c][2] = std::min(best[c][2], best_time(per_round, couplings));
    }
  }
  for (std::size_t c = 0; c < 2; ++c)
    std::printf("value %zu %.6f\npullback %zu %.6f\ncouplings %zu %.6f\n", counts[c], best[c][0], counts[c],
                best[c][1], counts[c], best[c][2]);
  return 0;
}
