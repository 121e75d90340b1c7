// Ewald driver: all orders of one spherical degree (l = 10, 2D lattice) with
// and without the per-degree cache (target: cached <= 0.5x), heap allocations
// per point of a cached evaluation; microseconds per evaluation of each
// lattice family at l <= 6 (automatic split); the spectral series against
// the Ewald sum for an off-axis chain; requests: heap allocations of a
// width-0 request, nanoseconds per point of a 2D direct shell (i = 50),
// microseconds per width-10 request. Run: bench/native/run.sh lattice_ewald [build-dir]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "lattice/cell/split.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/ewald/ewald.hpp"
#include "timing.hpp"

namespace {

// Counts every call of the replaced global operator new. Relaxed ordering suffices because only
// differences of the total are read.
std::atomic<long> allocations{0};

}  // namespace

// Replaces the global allocator for the whole program, so allocations inside the library are
// counted too, and the default array new forwards here as well. A zero-byte request asks malloc
// for one byte so that a usable pointer comes back. A failed malloc throws bad_alloc, as operator
// new must.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes call free to match the malloc above; the sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorix_core;
using namespace quorix_core::lattice;
using numerics::jet::Jet;
using quorix_bench::best_time;

volatile double sink = 0.0;

// One lattice configuration. d is the dimension given to from_array, lattice its row vectors, kpar
// the Bloch vector given with them, kind the wave family, and shift the vector passed to Inputs.
struct Family {
  const char* name;
  std::uint64_t d;
  geometry::Matrix3 lattice;
  geometry::Vector3 kpar;
  WaveKind kind;
  std::array<double, 3> shift;
};

// Entries are picked by position below: index 1 is sw1d_shift and index 2 is sw2d. The cylindrical
// families keep a zero third shift component.
const Family families[] = {
    {"sw1d", 1, {{{1.3, 0, 0}}}, {0.4, 0, 0}, WaveKind::spherical, {0.0, 0.0, 0.17}},
    {"sw1d_shift", 1, {{{1.3, 0, 0}}}, {0.4, 0, 0}, WaveKind::spherical, {0.13, -0.21, 0.17}},
    {"sw2d", 2, {{{1.1, 0.2, 0}, {-0.3, 0.9, 0}}}, {0.3, -0.5, 0}, WaveKind::spherical, {0.13, -0.21, 0.0}},
    {"sw2d_shift", 2, {{{1.1, 0.2, 0}, {-0.3, 0.9, 0}}}, {0.3, -0.5, 0}, WaveKind::spherical, {0.13, -0.21, 0.17}},
    {"sw3d", 3, {{{1.0, 0.1, 0}, {0.2, 1.2, 0.1}, {0, -0.3, 0.95}}}, {0.2, -0.1, 0.4}, WaveKind::spherical,
     {0.13, -0.21, 0.17}},
    {"cw1d", 1, {{{1.3, 0, 0}}}, {0.4, 0, 0}, WaveKind::cylindrical, {0.37, -0.21, 0.0}},
    {"cw2d", 2, {{{1.1, 0.2, 0}, {-0.3, 0.9, 0}}}, {0.3, -0.5, 0}, WaveKind::cylindrical, {0.13, -0.21, 0.0}},
};

template <std::size_t N>
Result<Jet<N>> evaluate(const Family& f, const cell::BlochLattice& b, const real::Wave& wave, Complex k, Complex eta,
                        ewald::SphericalCache<N>* cache) {
  // Inputs are rebuilt on every call, so their construction counts in every timing.
  const inputs::Inputs<N> in = inputs::Inputs<N>::create(b, k, f.shift, f.kind, SumPart::whole);
  return ewald::ewald<N>(wave, b, in, SumPart::whole, 0, cache, eta, {});
}

// All orders of degree l, with one cache shared by them or without.
double degree(const Family& f, const cell::BlochLattice& b, std::uint32_t l, Complex k, Complex eta, bool cached) {
  // The cache is local. The cached run therefore shares it only across the 2l + 1 orders of one
  // call, and each timed repeat starts with it empty.
  ewald::SphericalCache<0> cache;
  for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m) {
    const Result<Jet<0>> s = evaluate<0>(f, b, {WaveKind::spherical, l, m}, k, eta, cached ? &cache : nullptr);
    sink = sink + (s.ok() ? s->value.re : 0.0);
  }
  // The sink is returned only to give the call a result; callers ignore it.
  return sink;
}

}  // namespace

int main() {
  const Complex k{2.5, 0.3};
  {
    const Family& f = families[2];
    const cell::BlochLattice b = *cell::BlochLattice::from_array(f.lattice, f.kpar, f.d);
    // The automatic split for this lattice and k is reused by both the plain and the cached runs,
    // so the two differ only in the cache.
    const Complex eta = cell::resolve_split(f.d, k, b.measure, {});
    const std::uint32_t l = 10;
    const double plain = best_time(5, [&] { degree(f, b, l, k, eta, false); });
    const double cached = best_time(5, [&] { degree(f, b, l, k, eta, true); });
    std::printf("all 21 orders of l = 10, sw2d at the automatic split: %.3f ms plain, %.3f ms cached, "
                "cached/plain %.2f (target <= 0.5)\n",
                plain * 1e3, cached * 1e3, cached / plain);
    // Allocations of a cached evaluation (cache filled by a first order).
    ewald::SphericalCache<0> cache;
    (void)evaluate<0>(f, b, {WaveKind::spherical, l, 0}, k, eta, &cache);
    // The evaluation at m = 0 above filled the cache, so this count covers only the m = 3
    // evaluation that reuses it.
    const long before = allocations.load();
    (void)evaluate<0>(f, b, {WaveKind::spherical, l, 3}, k, eta, &cache);
    const long count = allocations.load() - before;
    std::printf("heap allocations of one cached evaluation: %ld (%zu real and %zu reciprocal points cached)\n", count,
                cache.real().size(), cache.reciprocal().size());
  }
  std::printf("\nmicroseconds per evaluation at the automatic split, k = 2.5 + 0.3i (N = 0, mean over l <= 6, all m)\n");
  for (const Family& f : families) {
    const cell::BlochLattice b = *cell::BlochLattice::from_array(f.lattice, f.kpar, f.d);
    const Complex eta = cell::resolve_split(f.d, k, b.measure, {});
    int count = 0;
    const double t = best_time(3, [&] {
      // Reset inside the timed lambda so that count holds the evaluations of one repeat, not of
      // all three.
      count = 0;
      for (std::uint32_t l = 0; l <= 6; ++l) {
        // Spherical waves run m over -l..l, 49 evaluations for l <= 6. Cylindrical ones take m = l
        // only, and the extra -m call below adds the negative order, giving orders 0, ±1, ..., ±6
        // once each, 13 in all.
        const std::int32_t lo = f.kind == WaveKind::spherical ? -static_cast<std::int32_t>(l) : static_cast<std::int32_t>(l);
        for (std::int32_t m = lo; m <= static_cast<std::int32_t>(l); ++m) {
          const real::Wave wave = f.kind == WaveKind::spherical ? real::Wave{f.kind, l, m} : real::Wave{f.kind, 0, m};
          const Result<Jet<0>> s = evaluate<0>(f, b, wave, k, eta, nullptr);
          sink = sink + (s.ok() ? s->value.re : 0.0);
          ++count;
          if (f.kind == WaveKind::cylindrical && m > 0) {
            const Result<Jet<0>> n = evaluate<0>(f, b, {f.kind, 0, -m}, k, eta, nullptr);
            sink = sink + (n.ok() ? n->value.re : 0.0);
            ++count;
          }
        }
      }
    });
    std::printf("  %-11s %8.1f us\n", f.name, t / count * 1e6);
  }
  for (const std::array<double, 3> shift : {std::array<double, 3>{0.13, -0.21, 0.17}, std::array<double, 3>{0.9, -0.6, 0.17}}) {
    // Uses sw1d_shift with its shift replaced. rho is the length of the shift's x-y part: 0.247
    // for (0.13, -0.21) and 1.082 for (0.9, -0.6).
    Family f = families[1];
    f.shift = shift;
    const cell::BlochLattice b = *cell::BlochLattice::from_array(f.lattice, f.kpar, f.d);
    const double rho = std::hypot(f.shift[0], f.shift[1]);
    // This value is passed as the split. With |k| ≈ 2.518, rho = 0.247 gives eta ≈ 4.18 and rho =
    // 1.082 gives eta ≈ 0.954.
    const Complex spectral_eta{2.6 / (rho * numerics::abs(k)), 0.0};
    const Complex ewald_eta = cell::resolve_split(f.d, k, b.measure, {});
    const real::Wave wave{WaveKind::spherical, 4, 1};
    const double spectral = best_time(5, [&] { sink = sink + evaluate<0>(f, b, wave, k, spectral_eta, nullptr)->value.re; });
    const double ewald = best_time(5, [&] { sink = sink + evaluate<0>(f, b, wave, k, ewald_eta, nullptr)->value.re; });
    std::printf("off-axis chain (rho = %.3f, l = 4, m = 1): spectral %.1f us, Ewald at the automatic split %.1f us, "
                "spectral/Ewald %.2f\n",
                rho, spectral * 1e6, ewald * 1e6, spectral / ewald);
  }
  {
    const Family& f = families[2];
    const cell::BlochLattice b = *cell::BlochLattice::from_array(f.lattice, f.kpar, f.d);
    const WaveLabels labels{0, 3, -1};
    (void)evaluate_shared<0>(labels, b, f.shift, SumPart::whole, 0, nullptr, k, {});
    // An identical request runs first, so allocations made only on a first call stay out of the
    // count.
    const long before = allocations.load();
    const Result<Jet<0>> s = evaluate_shared<0>(labels, b, f.shift, SumPart::whole, 0, nullptr, k, {});
    const long ordinary = allocations.load() - before;
    const long small_before = allocations.load();
    // The split argument {0.3, 0.0} replaces the automatic one. If it fails, its error text is
    // printed in place of "a value".
    const Result<Jet<0>> t = evaluate_shared<0>(labels, b, f.shift, SumPart::whole, 0, nullptr, k, {0.3, 0.0});
    const long small = allocations.load() - small_before;
    std::printf("\nheap allocations of a width-0 request (sw2d, l = 3): %ld at the automatic split, %ld at the small "
                "split 0.3 (%s)\n",
                ordinary, small, t.ok() ? "a value" : t.error().message().c_str());
    sink = sink + (s.ok() ? s->value.re : 0.0);
    const std::uint64_t shell = 50;
    // 8i is the number of 2D integer points whose largest coordinate magnitude is exactly i, which
    // gives 400 for i = 50.
    const double points = 8.0 * static_cast<double>(shell);
    const double direct = best_time(5, [&] {
      sink = sink + evaluate_shared<0>(labels, b, f.shift, SumPart::shell, shell, nullptr, k, {})->value.re;
    });
    std::printf("2D direct shell i = 50 (%g points): %.1f ns per point\n", points, direct / points * 1e9);
    // The same request with jet width 10, compared below with width 0.
    const double gradient = best_time(3, [&] {
      sink = sink + evaluate_shared<10>(labels, b, f.shift, SumPart::whole, 0, nullptr, k, {})->value.re;
    });
    const double value = best_time(3, [&] {
      sink = sink + evaluate_shared<0>(labels, b, f.shift, SumPart::whole, 0, nullptr, k, {})->value.re;
    });
    std::printf("width-10 request (sw2d, l = 3): %.1f us, width 0: %.1f us\n", gradient * 1e6, value * 1e6);
  }
  return 0;
}
