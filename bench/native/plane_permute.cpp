// Timings of the plane-wave permutation and of the plane-wave field state.
// Built and run by bench/plane_permute.py. Arguments: W (permuted waves), F
// (waves of the saved field record). Reads the wavevectors of the W waves as
// raw little-endian doubles (Re kx, Im kx, Re ky, Im ky, Re kz, Im kz) from
// standard input, so that NumPy times the same arrays. Prints
// "name threads seconds" lines (best of five; the field state and its byte copy
// after a warm-up, timed alternately).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "pw/field.hpp"
#include "pw/permute.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
using quorix_core::pw::polarization::Vector;
namespace permute = quorix_core::pw::permute;
namespace field = quorix_core::pw::field;
namespace threads = quorix_core::threads;
using quorix_bench::time_once;

namespace {

volatile double sink = 0.0;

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
  const std::size_t w = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t f = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  std::vector<Vector> vectors(w);
  if (std::fread(vectors.data(), sizeof(Vector), w, stdin) != w) return 1;
  std::vector<std::uint8_t> pols(w);
  for (std::size_t j = 0; j < w; ++j) pols[j] = static_cast<std::uint8_t>(j % 2);

  for (const std::size_t count : {std::size_t{1}, std::size_t{4}}) {
    threads::request(count);
    report("permutation", count, best_of(5, [&] {
             std::vector<Vector> v = vectors;
             std::vector<std::uint8_t> p = pols;
             return time_once([&] {
               auto r = permute::permutation(std::move(v), std::move(p), 1, false);
               sink = r->value.data()[0].re;
             });
           }));
  }

  threads::request(1);
  std::vector<field::Position> points{{0.1, 0.2, 0.3}, {-1.0, 0.5, 2.0}};
  std::vector<Vector> fv(vectors.begin(), vectors.begin() + std::min(f, w));
  std::vector<std::uint8_t> fp(pols.begin(), pols.begin() + std::min(f, w));
  std::vector<Complex> weights(fv.size(), Complex{0.5, 0.25});
  auto record = field::field(std::move(fv), std::move(fp), std::move(points), std::move(weights), true, false);
  const std::vector<std::uint8_t> state = *record->residual.save_state();
  auto save_restore = [&] {
    auto bytes = record->residual.save_state();
    auto restored = field::FieldResidual::from_state(*bytes);
    sink = restored->vectors()[0][0].re;
  };
  auto state_copy = [&] {
    std::vector<std::uint8_t> copy(state.size());
    std::memcpy(copy.data(), state.data(), state.size());
    sink = copy[state.size() / 2];
  };
  // Both warmed up first (the first save and restore fault in the heap they
  // reuse afterwards), then timed alternately, so that neither side is timed
  // cold or in a quieter moment than the other.
  for (int r = 0; r < 3; ++r) {
    save_restore();
    state_copy();
  }
  double best_state = 1e300;
  double best_copy = 1e300;
  for (int r = 0; r < 5; ++r) {
    best_state = std::min(best_state, time_once(save_restore));
    best_copy = std::min(best_copy, time_once(state_copy));
  }
  report("field_state", 1, best_state);
  report("state_copy", 1, best_copy);
  return 0;
}
