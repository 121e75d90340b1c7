// Timings of the plane-wave expansion. Built and run by bench/plane_expansion.py.
// Arguments: W LMAX POSITIONS REFERENCE_WAVES. Prints one line per workload and
// thread count: "name threads seconds" (best of three runs, input copies
// excluded). "entrywise" is to_sw times the position phase for every entry of
// the first REFERENCE_WAVES columns, scaled to W columns.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "pw/expand.hpp"
#include "pw/field.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
using quorix_core::pw::expand::Position;
using quorix_core::pw::expand::Vector;
namespace expand = quorix_core::pw::expand;
namespace basis = quorix_core::basis;
namespace threads = quorix_core::threads;
using quorix_bench::time_once;

namespace {

// Timed results are added into this volatile so that the compiler cannot drop the work being
// measured.
volatile double sink = 0.0;

// One benchmark workload: the basis, plus one wavevector and one polarization per wave. vectors
// and polarizations are indexed by the same wave number j.
struct Inputs {
  basis::SwBasis basis;
  std::vector<Vector> vectors;
  std::vector<std::uint8_t> polarizations;
};

// Positions in [-3, 3]^3, all modes l <= lmax at each, lossy wavevectors of
// modulus about 1 (a fixed pseudo-random walk, the same on every run).
Inputs inputs(std::size_t w, std::uint32_t lmax, std::size_t positions) {
  // A fixed seed, so every run builds the same inputs and timings stay comparable between runs.
  std::uint64_t state = 12345;
  auto uniform = [&] {
    // One 64-bit linear congruential step; the unsigned arithmetic wraps modulo 2^64.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Shifting off the low 11 bits keeps the top 53 bits of the state; the division and affine
    // step turn them into a double in [-1, 1).
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  };
  Inputs in;
  for (std::uint64_t t = 0; t < positions; ++t) {
    in.basis.positions.push_back({3 * uniform(), 3 * uniform(), 3 * uniform()});
    // Each position gets orders l = 1..lmax, every m from -l to l and two polarizations, so
    // 2*lmax*(lmax+2) modes. With the defaults (lmax 10, 50 positions) that is 240 modes per
    // position and 12000 in all. Each mode carries the index t of the position just pushed.
    for (std::uint32_t l = 1; l <= lmax; ++l)
      for (std::int32_t m = -std::int32_t(l); m <= std::int32_t(l); ++m)
        for (std::uint8_t q = 0; q < 2; ++q) in.basis.modes.push_back({t, l, m, q});
  }
  for (std::size_t j = 0; j < w; ++j) {
    Vector k;
    // Real parts lie in [-1, 1) and imaginary parts within 0.02 of zero, which gives the small
    // loss.
    for (Complex& c : k) c = {uniform(), 0.02 * uniform()};
    in.vectors.push_back(k);
    // Polarizations alternate 0, 1, 0, ... across the waves.
    in.polarizations.push_back(static_cast<std::uint8_t>(j % 2));
  }
  return in;
}

// Returns the smallest of the times that run() reports. If repeats is zero or less, it returns
// 1e300.
template <class F>
double best_of(int repeats, F&& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, run());
  return best;
}

// The flush makes each line appear at once even when stdout is a pipe, which would otherwise
// buffer it.
void report(const char* name, std::size_t count, double seconds) {
  std::printf("%s %zu %.6f\n", name, count, seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Missing arguments fall back to the defaults. A non-numeric argument parses to 0.
  const std::size_t w = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000;
  const std::uint32_t lmax = argc > 2 ? std::uint32_t(std::strtoul(argv[2], nullptr, 10)) : 10;
  const std::size_t positions = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
  const std::size_t reference_waves = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
  const Inputs in = inputs(w, lmax, positions);
  const std::size_t modes = in.basis.modes.size();

  threads::request(1);
  {
    // Only the first min(REFERENCE_WAVES, W) waves are timed, and the result is scaled by W /
    // waves. With the defaults, 100 of 1000 waves are timed and the time is multiplied by 10.
    const std::size_t waves = std::min(reference_waves, w);
    const double seconds = best_of(2, [&] {
      return time_once([&] {
        double acc = 0.0;
        for (std::size_t j = 0; j < waves; ++j)
          for (const auto& mode : in.basis.modes) {
            // Each entry is the wave's coefficient for this mode times the wave's phase at the
            // mode's position, looked up through mode.index.
            const Complex a = *expand::to_sw(mode.l, mode.m, mode.polarization, in.vectors[j], in.polarizations[j], true);
            const Complex phase = *quorix_core::pw::field::translate(in.vectors[j], in.basis.positions[mode.index]);
            const Complex entry = a * phase;
            acc += entry.re;
          }
        sink = acc;
      });
    });
    report("entrywise", 1, seconds * double(w) / double(waves));
  }

  // Fixed tangent directions for the positions and wavevectors. They are deterministic, so
  // pushforward costs the same on every run.
  std::vector<Position> dr(positions);
  std::vector<Vector> dk(w);
  for (std::size_t t = 0; t < positions; ++t) dr[t] = {std::sin(t + 1.0), std::cos(t + 2.0), 0.3};
  for (std::size_t j = 0; j < w; ++j)
    dk[j] = {Complex{0.1 * std::sin(j + 0.5), 0.01}, Complex{0.2, -0.1 * std::cos(j + 0.0)}, Complex{0.05, 0.0}};
  // Cotangent of modes rows by W columns, handed to the pullback.
  quorix_core::Matrix cotangent = *quorix_core::numerics::memory::zeros(modes, w);
  for (std::size_t k = 0; k < cotangent.size(); ++k) cotangent.data()[k] = {std::sin(0.1 * k), std::cos(0.3 * k)};

  for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
    threads::request(count);
    // Holds the residual of the latest expansion run. The pushforward and pullback below reuse it,
    // so they must follow the expansion report within each thread count.
    std::optional<expand::ExpansionResidual> residual;
    report("expansion", count, best_of(3, [&] {
             // Copies are made outside time_once because expansion takes its inputs by move. This
             // keeps the copying out of the timed part.
             basis::SwBasis b = in.basis;
             std::vector<Vector> vectors = in.vectors;
             std::vector<std::uint8_t> pols = in.polarizations;
             return time_once([&] {
               auto r = expand::expansion(std::move(b), std::move(vectors), std::move(pols), true, false);
               sink = r->value.data()[0].re;
               residual.emplace(std::move(r->residual));
             });
           }));
    report("pushforward", count, best_of(3, [&] {
             return time_once([&] { sink = residual->pushforward(dr, dk)->data()[0].re; });
           }));
    report("pullback", count, best_of(3, [&] {
             return time_once([&] { sink = residual->pullback(cotangent)->positions[0][0]; });
           }));
  }
  return 0;
}
