// Timings of the pointwise vector waves. Built and run by
// bench/vector_wave_bench.py. Arguments: the element count of the regular N
// workload and of each per-kind workload. Prints one line per workload:
// "name nanoseconds-per-element allocations-per-element" (best of three runs,
// one thread, inputs prepared beforehand).
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "timing.hpp"
#include "vectorwaves/vector_wave.hpp"

using quorix_core::Complex;
namespace vw = quorix_core::vectorwaves;
using quorix_bench::best_time;

namespace {

// Incremented with relaxed order by every operator new; run reads it before and after a pass over
// the elements.
std::atomic<std::uint64_t> allocations{0};

}  // namespace

// Every heap allocation of the program is counted.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-size request asks malloc for 1 byte, so a usable pointer comes back; a failed malloc
  // throws bad_alloc as operator new must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes must free, because the replaced new gets its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Each total is added here so that its vector_wave calls stay observable and are not dropped.
volatile double sink = 0.0;

struct Element {
  vw::WaveLabel label;
  vw::WaveArguments arguments;
};

// The grid of bench/vector_wave_bench.py for the regular N waves: l = 1..10,
// -l <= m <= l, x with 0.2 <= Re x < 10.2 and |Im x| <= 0.5, theta in
// (0, pi), phi in [-pi, pi).
std::vector<Element> n_grid(std::size_t n) {
  std::vector<Element> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Example i = 13: l = 4, m = 91 % 9 - 4 = -3, x = 0.33 + 0.24i (13 * 29 % 101 = 74), theta =
    // 0.049, phi = -3.1285.
    const std::uint32_t l = 1 + std::uint32_t(i % 10);
    const std::int32_t m = std::int32_t(i * 7 % (2 * l + 1)) - std::int32_t(l);
    const Complex x{0.2 + 0.01 * double(i % 1000), 0.01 * (double(i * 29 % 101) - 50.0)};
    const Complex theta{0.01 + 0.003 * double(i % 1037)};
    const Complex phi{0.001 * double(i % 6283) - 3.1415};
    // The first three argument slots get x, theta and phi, the rest stay zero, and every label has
    // polarization 1.
    out[i] = {{l, m, 1}, {x, theta, phi, {}, {}, {}}};
  }
  return out;
}

// Arguments of one kind: the same labels, slots laid out for the kind.
std::vector<Element> kind_grid(vw::VectorWaveKind kind, std::uint8_t pol, std::size_t n) {
  // Starts from the same grid as the N waves, then sets the polarization and rearranges the
  // argument slots for each kind.
  std::vector<Element> out = n_grid(n);
  for (std::size_t i = 0; i < n; ++i) {
    Element& e = out[i];
    e.label.pol = pol;
    // x, theta and phi are copied before the assignments below overwrite the slots they are read
    // from.
    const Complex x = e.arguments[0], theta = e.arguments[1], phi = e.arguments[2];
    switch (kind) {
      case vw::VectorWaveKind::HarmonicX:
      case vw::VectorWaveKind::HarmonicY:
      case vw::VectorWaveKind::HarmonicZ:
        // The harmonics keep only theta and phi, moved to the first two slots.
        e.arguments = {theta, phi, {}, {}, {}, {}};
        break;
      case vw::VectorWaveKind::SphericalWave:
        break;
      case vw::VectorWaveKind::CylindricalWave:
        // Slot 3 runs from -2.5 to 2.52 over i % 503; the other new slots are constants.
        e.arguments = {Complex{0.4}, x, phi, Complex{0.01 * double(i % 503) - 2.5}, Complex{1.2, 0.01}, {}};
        break;
      case vw::VectorWaveKind::PlaneWave:
        // The first three slots form the unit vector (sin theta cos phi, sin theta sin phi, cos
        // theta) from the real parts, followed by x and two constants.
        e.arguments = {Complex{std::sin(theta.re) * std::cos(phi.re)}, Complex{std::sin(theta.re) * std::sin(phi.re)},
                       Complex{std::cos(theta.re)}, x, Complex{0.3}, Complex{-0.2, 0.01}};
        break;
    }
  }
  return out;
}

// Takes the best of three timed passes; counted is overwritten on each pass, so the allocation
// figure comes from the last pass, not the fastest one. Any error prints its text and exits with
// status 1.
void run(const char* name, vw::VectorWaveKind kind, bool singular, bool helicity, const std::vector<Element>& in) {
  double total = 0.0;
  std::uint64_t counted = 0;
  const double seconds = best_time(3, [&] {
    const std::uint64_t before = allocations.load();
    for (const Element& e : in) {
      const quorix_core::Result<vw::WaveVector> w = vw::vector_wave(kind, singular, e.label, e.arguments, helicity);
      if (!w) {
        std::fprintf(stderr, "%s: %s\n", name, w.error().text().c_str());
        std::exit(1);
      }
      // Three components feed total, so every result is read.
      total += (*w)[0].re + (*w)[1].im + (*w)[2].re;
    }
    counted = allocations.load() - before;
  });
  sink = sink + total;
  std::printf("%s %.2f %.3f\n", name, seconds / double(in.size()) * 1e9, double(counted) / double(in.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults are 1,000,000 elements for the regular N workload and 200,000 for each kind.
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::size_t per_kind = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  run("regular_N", vw::VectorWaveKind::SphericalWave, false, false, n_grid(n));

  using K = vw::VectorWaveKind;
  run("vsh_X", K::HarmonicX, false, false, kind_grid(K::HarmonicX, 0, per_kind));
  run("vsh_Y", K::HarmonicY, false, false, kind_grid(K::HarmonicY, 0, per_kind));
  run("vsh_Z", K::HarmonicZ, false, false, kind_grid(K::HarmonicZ, 0, per_kind));
  for (bool singular : {false, true}) {
    // The row is picked by singular: row 0 for regular waves, row 1 for singular ones. Within a
    // row come polarization 0, then polarization 1, then polarization 1 with helicity.
    const char* names[2][3] = {{"vsw_rM", "vsw_rN", "vsw_rA"}, {"vsw_M", "vsw_N", "vsw_A"}};
    run(names[singular][0], K::SphericalWave, singular, false, kind_grid(K::SphericalWave, 0, per_kind));
    run(names[singular][1], K::SphericalWave, singular, false, kind_grid(K::SphericalWave, 1, per_kind));
    run(names[singular][2], K::SphericalWave, singular, true, kind_grid(K::SphericalWave, 1, per_kind));
  }
  for (bool singular : {false, true}) {
    const char* names[2][3] = {{"vcw_rM", "vcw_rN", "vcw_rA"}, {"vcw_M", "vcw_N", "vcw_A"}};
    run(names[singular][0], K::CylindricalWave, singular, false, kind_grid(K::CylindricalWave, 0, per_kind));
    run(names[singular][1], K::CylindricalWave, singular, false, kind_grid(K::CylindricalWave, 1, per_kind));
    run(names[singular][2], K::CylindricalWave, singular, true, kind_grid(K::CylindricalWave, 1, per_kind));
  }
  // Plane waves are timed only with singular false.
  run("vpw_M", K::PlaneWave, false, false, kind_grid(K::PlaneWave, 0, per_kind));
  run("vpw_N", K::PlaneWave, false, false, kind_grid(K::PlaneWave, 1, per_kind));
  run("vpw_A", K::PlaneWave, false, true, kind_grid(K::PlaneWave, 1, per_kind));
  return 0;
}
