// Timings of the plane-wave phases and fields. Built and run by
// bench/plane_field.py. Arguments: P W. Prints one line per workload and
// thread count: "name threads seconds" (best of five runs, input copies
// excluded).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "pw/field.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
using quorix_core::pw::field::Position;
using quorix_core::pw::field::Vector;
namespace field = quorix_core::pw::field;
namespace threads = quorix_core::threads;
using quorix_bench::time_once;

namespace {

// Timed results are added into this volatile so that the measured calls are not optimised away.
volatile double sink = 0.0;

// Points in [-5, 5]^3 and lossy wavevectors of modulus about 1 to 2 (a
// fixed pseudo-random walk, the same on every run).
struct Inputs {
  std::vector<Position> points;
  std::vector<Vector> vectors;
  std::vector<std::uint8_t> polarizations;
};

// Uses the same fixed-seed generator as the expansion benchmark, so every run sees identical
// points and waves.
Inputs inputs(std::size_t p, std::size_t w) {
  std::uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  };
  Inputs in;
  for (std::size_t i = 0; i < p; ++i) in.points.push_back({5 * uniform(), 5 * uniform(), 5 * uniform()});
  for (std::size_t j = 0; j < w; ++j) {
    Vector k;
    // Real parts lie within 1.2 of zero and imaginary parts within 0.05, which gives lossy
    // wavevectors.
    for (Complex& c : k) c = {1.2 * uniform(), 0.05 * uniform()};
    if (k[0].re == 0.0) k[0].re = 0.5;
    in.vectors.push_back(k);
    in.polarizations.push_back(static_cast<std::uint8_t>(j % 2));
  }
  return in;
}

template <class F>
double best_of(int repeats, F&& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, run());
  return best;
}

void report(const char* name, std::size_t count, double seconds) {
  std::printf("%s %zu %.6f\n", name, count, seconds);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t p = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
  const std::size_t w = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const Inputs in = inputs(p, w);
  // Cotangent of 3p rows by W columns, filled with smooth deterministic values, used by the field
  // pullback.
  quorix_core::Matrix cotangent = *quorix_core::numerics::memory::zeros(3 * p, w);
  for (std::size_t k = 0; k < cotangent.size(); ++k) cotangent.data()[k] = {std::sin(0.1 * k), std::cos(0.3 * k)};

  for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
    threads::request(count);
    report("phases", count, best_of(5, [&] {
             // Points and vectors are copied on every repetition, outside the timer, because
             // phases consumes them by move.
             std::vector<Position> points = in.points;
             std::vector<Vector> vectors = in.vectors;
             double t = 0.0;
             t = time_once([&] {
               auto r = field::phases(std::move(points), std::move(vectors));
               // Reads a middle entry so that the result is used.
               sink = sink + r->value(p / 2, w / 2).re;
             });
             return t;
           }));
    report("field_operator", count, best_of(5, [&] {
             std::vector<Position> points = in.points;
             std::vector<Vector> vectors = in.vectors;
             std::vector<std::uint8_t> pols = in.polarizations;
             return time_once([&] {
               auto r = field::field(std::move(vectors), std::move(pols), std::move(points), std::nullopt, true, false);
               sink = sink + r->value(p, w / 2).re;
             });
           }));
    // The field record is built once per thread count, untimed. The pullback and pushforward below
    // then time only the work done by its residual.
    auto record = field::field(in.vectors, in.polarizations, in.points, std::nullopt, true, false);
    report("field_pullback", count, best_of(5, [&] {
             return time_once([&] {
               auto g = record->residual.pullback(cotangent);
               sink = sink + g->points[p / 2][0];
             });
           }));
    // An empty weights vector is passed to pushforward. Every point shares one displacement dr,
    // and every wave shares one wavevector change dk.
    std::vector<Complex> no_weights;
    std::vector<Position> dr(p, Position{0.1, -0.2, 0.3});
    std::vector<Vector> dk(w, Vector{Complex{0.01, 0.0}, Complex{0.0, 0.02}, Complex{-0.01, 0.01}});
    report("field_pushforward", count, best_of(5, [&] {
             return time_once([&] {
               auto t = record->residual.pushforward(no_weights, dr, dk);
               sink = sink + (*t)(p, w / 2).re;
             });
           }));
  }
  return 0;
}
