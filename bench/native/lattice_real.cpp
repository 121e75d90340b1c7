// Real-space Ewald summands per second by jet width: N = 0 (values), 1 (one
// direction) and 16 (the full gradient of a sum over a 3D lattice), plain
// and small-split modes, with the heap allocations counted over the timed
// loops. Run: bench/native/run.sh lattice_real [build-dir]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "lattice/real.hpp"
#include "timing.hpp"

namespace {

// Counts calls of the replaced operator new below. Only differences around the timed loops are
// read.
std::atomic<long> allocations{0};

}  // namespace

// A zero-size request gets one byte so that a usable pointer comes back; a failed malloc throws
// bad_alloc.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorix_core;
using namespace quorix_core::lattice;
using numerics::jet::Jet;
using quorix_bench::seconds_per_repeat;

volatile double sink = 0.0;

const cell::BlochLattice& lattice() {
  // Function-local static: it is built on the first call and shared by every width after that, so
  // it adds nothing to later allocation counts.
  static const cell::BlochLattice bloch =
      *cell::BlochLattice::from_array({{{1.0, 0.1, 0.0}, {0.2, 1.2, 0.1}, {0.0, -0.3, 0.95}}}, {0.2, -0.1, 0.4}, 3);
  return bloch;
}

std::vector<std::array<double, 3>> points() {
  // All 7^3 = 343 integer triples with coordinates in -3..3, the origin included.
  std::vector<std::array<double, 3>> p;
  for (int i = -3; i <= 3; ++i)
    for (int j = -3; j <= 3; ++j)
      for (int k = -3; k <= 3; ++k) p.push_back({double(i), double(j), double(k)});
  return p;
}

// ns is the time per summand in nanoseconds. allocations_per_summand divides the allocations of
// all timed repeats by the summands those repeats evaluated.
struct Timing {
  double ns;
  double allocations_per_summand;
};

template <std::size_t N>
Timing time_summands(const real::Wave& wave, real::KambeKind kind, Complex eta) {
  const Complex k{1.2, 0.05};
  const inputs::Inputs<N> in = inputs::Inputs<N>::create(lattice(), k, {0.13, -0.21, 0.17}, wave.kind, SumPart::whole);
  const std::vector<std::array<double, 3>> cube = points();
  real::RealSplitState<N> state;
  accuracy::AccuracyTests<N> tests;
  // state keeps a pointer to tests, which lives in this function for as long as state does.
  state.tests = &tests;
  state.check = false;
  // Only small-split mode builds a table, made for the same eta the summands are timed at.
  if (kind == real::KambeKind::small_split) state.table = special::integrals::kambe::SmallSplitKambe::create(eta);
  const auto run = [&] {
    accuracy::Rounding<N> rounding;
    Jet<N> total;
    for (const auto& n : cube) {
      const Result<Jet<N>> t = real::summand<N>(wave, in, n, eta, kind, &state, rounding);
      // Failed summands are skipped, but they still count in the per-summand divisions below.
      if (t.ok()) total += *t;
    }
    sink = sink + total.value.re;
  };
  // One untimed run comes first, so allocations made only on a first pass are left out of the
  // count.
  run();
  const long before = allocations.load();
  const int repeats = 20;
  const double seconds = seconds_per_repeat(run, repeats);
  const long counted = allocations.load() - before;
  // 343 × 20 = 6860 summands, over which the counted allocations are averaged.
  const double summands = double(cube.size()) * repeats;
  return {seconds / double(cube.size()) * 1e9, double(counted) / summands};
}

void report(const char* label, const real::Wave& wave, real::KambeKind kind, Complex eta) {
  const Timing t0 = time_summands<0>(wave, kind, eta);
  const Timing t1 = time_summands<1>(wave, kind, eta);
  const Timing t16 = time_summands<16>(wave, kind, eta);
  // Rates are 1e9 / ns summands per second. The ratios give the time per summand at widths 1 and
  // 16 relative to width 0.
  std::printf("%-28s %8.0f %8.0f %8.0f   %5.2f %5.2f   %.2f %.2f %.2f\n", label, 1e9 / t0.ns, 1e9 / t1.ns,
              1e9 / t16.ns, t1.ns / t0.ns, t16.ns / t0.ns, t0.allocations_per_summand, t1.allocations_per_summand,
              t16.allocations_per_summand);
}

}  // namespace

int main() {
  const Complex plain_eta{0.6, 0.0};
  const Complex small_eta{0.1, 0.0};
  std::printf("summands per second over a 7^3 cube; ratios of time per summand to N = 0\n");
  std::printf("%-28s %8s %8s %8s   %5s %5s   %s\n", "wave, mode", "N=0", "N=1", "N=16", "1/0", "16/0",
              "allocations per summand (N=0, 1, 16)");
  // Cylindrical waves carry their order in the third field and leave the second at zero.
  const real::Wave waves[] = {{WaveKind::spherical, 0, 0},
                              {WaveKind::spherical, 4, -2},
                              {WaveKind::cylindrical, 0, 0},
                              {WaveKind::cylindrical, 0, 3}};
  const char* names[] = {"spherical l=0", "spherical l=4", "cylindrical m=0", "cylindrical m=3"};
  for (int i = 0; i < 4; ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "%s plain", names[i]);
    report(label, waves[i], real::KambeKind::plain, plain_eta);
  }
  for (int i = 0; i < 4; ++i) {
    char label[64];
    std::snprintf(label, sizeof label, "%s small split", names[i]);
    report(label, waves[i], real::KambeKind::small_split, small_eta);
  }
  std::printf("target: N = 16 within 10x of N = 0 (16/0 <= 10); no allocation per summand\n");
  return 0;
}
