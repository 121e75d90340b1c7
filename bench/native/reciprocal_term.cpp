// The reciprocal-space Ewald term: a spherical d = 2 reciprocal shell (the
// 24 vectors of square shell 3) for every order l <= 10, |m| <= l, at r_z = 0,
// with one plane cache per vector against none (target: at least 2x); and ns
// per term of each branch at jet widths 0 and 16 (l = 6, m = -3 or m = 3).
// Run: bench/native/run.sh reciprocal_term [build-dir]
#include <cmath>
#include <cstdio>
#include <vector>

#include "lattice/reciprocal/reciprocal_term.hpp"
#include "timing.hpp"

namespace {

using namespace quorix_core;
using namespace quorix_core::lattice;
using namespace quorix_core::lattice::reciprocal;
using quorix_bench::best_time;

// Sums of the timed values are added into this volatile so that the calls are not dropped.
volatile double sink = 0.0;

// Wavenumber and split parameter shared by every case, both the shell timing and the per-term
// timing.
const Complex k_value{2.5, 0.3};
const Complex eta{1.1, 0.0};

// Inputs of width N: k in slot 0, the shift in 1..3, beta in 4..6.
template <std::size_t N>
struct Case {
  Jet<N> k;
  std::array<Jet<N>, 3> shift;
  Jet<N> measure;
};

// Returns a constant jet with a unit tangent in the given slot. When slot >= N the jet stays
// constant, so at N = 0 every input is a plain value. At N = 16, slot 4 gets tangent 1 and all
// other slots 0.
template <std::size_t N>
Jet<N> seeded(Complex v, std::size_t slot) {
  Jet<N> j = Jet<N>::constant(v);
  if (slot < N) j.tangents[slot] = {1.0, 0.0};
  return j;
}

template <std::size_t N>
ReciprocalPoint<N> point_of(double bx, double by, double bz, const Jet<N>& k) {
  // The components of beta take tangent slots 4, 5 and 6, after k in slot 0 and the shift in slots
  // 1 to 3.
  const std::array<Jet<N>, 3> beta{seeded<N>({bx, 0.0}, 4), seeded<N>({by, 0.0}, 5), seeded<N>({bz, 0.0}, 6)};
  return *reciprocal_point<N>(beta, k, eta, false);
}

std::vector<ReciprocalPoint<0>> shell_points() {
  std::vector<ReciprocalPoint<0>> points;
  // g is the spacing between neighbouring reciprocal vectors of the shell grid.
  const double g = 6.283185307179586 / 1.1;
  const Jet<0> k = Jet<0>::constant(k_value);
  // Keeps the (i, j) pairs with max(|i|, |j|) = 3, which is the border of the 7 by 7 grid: 49 - 25
  // = 24 vectors. Each is offset by (0.3, -0.2) and lies in the plane z = 0.
  for (int i = -3; i <= 3; ++i)
    for (int j = -3; j <= 3; ++j)
      if (std::max(std::abs(i), std::abs(j)) == 3) points.push_back(point_of<0>(0.3 + i * g, -0.2 + j * g, 0.0, k));
  return points;
}

double shell_seconds(bool cached) {
  const std::vector<ReciprocalPoint<0>> points = shell_points();
  const Jet<0> k = Jet<0>::constant(k_value);
  // The third shift component is a default jet, which is the r_z = 0 named in the heading.
  const std::array<Jet<0>, 3> shift{Jet<0>::constant({0.13, 0.0}), Jet<0>::constant({-0.21, 0.0}), Jet<0>{}};
  const SheetRule rule = SheetRule::create(k_value, eta);
  const Jet<0> area = Jet<0>::constant({1.21, 0.0});
  return best_time(20, [&] {
    double total = 0.0;
    // One plane cache per vector, created fresh on every timed repetition. Within a repetition
    // each cache persists across all orders l and m, which is where any reuse comes from.
    std::vector<reduced::PlaneCache> caches(points.size());
    // Orders outermost, as a lattice sum evaluates them one after another.
    for (std::uint32_t l = 0; l <= 10; ++l) {
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
        const real::Wave w{WaveKind::spherical, l, m};
        for (std::size_t p = 0; p < points.size(); ++p) {
          Rounding<0> r;
          // Passing nullptr instead of a cache gives the uncached baseline. Both runs use the same
          // points, shift and rule.
          total += reciprocal_term<0>(w, 2, points[p], shift, rule, r, cached ? &caches[p] : nullptr, k, eta, area)
                       ->value.re;
        }
      }
    }
    sink = sink + total;
  });
}

template <std::size_t N>
double term_ns(WaveKind kind, std::uint64_t d) {
  const Jet<N> k = seeded<N>(k_value, 0);
  const bool spherical = kind == WaveKind::spherical;
  // The second shift component is nonzero only for spherical waves, and the third only for
  // spherical waves with d other than 1.
  const std::array<Jet<N>, 3> shift{seeded<N>({0.13, 0.0}, 1), seeded<N>({spherical ? -0.21 : 0.0, 0.0}, 2),
                                    seeded<N>({spherical && d != 1 ? 0.17 : 0.0, 0.0}, 3)};
  // Spherical waves on a line run along z, cylindrical ones along x.
  const ReciprocalPoint<N> p = spherical && d == 1 ? point_of<N>(0.0, 0.0, -2.7, k)
                               : d == 1            ? point_of<N>(-2.7, 0.0, 0.0, k)
                               : d == 2            ? point_of<N>(0.7, -1.9, 0.0, k)
                                                   : point_of<N>(0.7, -1.9, 0.6, k);
  const Jet<N> measure = Jet<N>::constant({1.2, 0.0});
  const SheetRule rule = SheetRule::create(k_value, eta);
  // Order l = 6, with m = -3 for spherical waves and m = 3 for cylindrical ones, as in the printed
  // heading.
  const real::Wave w{kind, 6, spherical ? -3 : 3};
  // The calls are repeated 20000 times per sample to lift the sample above the clock's resolution.
  // A best sample of 0.01 s therefore gives 0.01 / 20000 * 1e9 = 500 ns per term.
  constexpr int repeats = 20000;
  const double s = best_time(5, [&] {
    double total = 0.0;
    for (int i = 0; i < repeats; ++i) {
      Rounding<N> r;
      total += reciprocal_term<N>(w, d, p, shift, rule, r, nullptr, k, eta, measure)->value.re;
    }
    sink = sink + total;
  });
  return s / repeats * 1e9;
}

}  // namespace

int main() {
  // Plain is timed before cached, each as the best of 20. The printed speed-up is their ratio.
  const double plain = shell_seconds(false);
  const double cached = shell_seconds(true);
  std::printf("spherical d = 2 shell (24 vectors, l <= 10, r_z = 0): %.3g ms plain, %.3g ms with plane caches\n",
              plain * 1e3, cached * 1e3);
  std::printf("  speed-up of the plane cache: %.2fx (target >= 2x)\n", plain / cached);
  struct Branch {
    WaveKind kind;
    std::uint64_t d;
    const char* name;
  };
  const Branch branches[] = {{WaveKind::spherical, 1, "spherical d = 1"},
                             {WaveKind::spherical, 2, "spherical d = 2"},
                             {WaveKind::spherical, 3, "spherical d = 3"},
                             {WaveKind::cylindrical, 1, "cylindrical d = 1"},
                             {WaveKind::cylindrical, 2, "cylindrical d = 2"}};
  std::printf("ns per term (l = 6, |m| = 3):   N = 0     N = 16\n");
  for (const Branch& b : branches)
    std::printf("  %-18s %12.0f %10.0f\n", b.name, term_ns<0>(b.kind, b.d), term_ns<16>(b.kind, b.d));
  return 0;
}
