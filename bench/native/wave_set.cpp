// Timings of WaveSet::wave. Built and run by bench/wave_set_bench.py. Arguments: the
// point count P and the highest degree lmax. Prints "name seconds" lines (best
// of three, one thread): every mode of the helicity basis of degrees 1..lmax at
// two positions at every point (one fresh cache per point), for values and the
// derivative instance, regular and outgoing, with and without solid-harmonic
// tables; and the Hankel run of a group against its degrees one by one.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fields/sample_cache.hpp"
#include "fields/wave_set.hpp"
#include "special/bessel_radial.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace fields = quorix_core::fields;
namespace basis = quorix_core::basis;
using quorix_bench::best_time;

namespace {

volatile double sink = 0.0;

// The points of bench/wave_set.py: a spiral shell of radii 2 to 6.
std::vector<basis::Position> grid(std::size_t n) {
  std::vector<basis::Position> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) + 0.5;
    const double z = 1.0 - 2.0 * t / static_cast<double>(n);
    const double s = std::sqrt(1.0 - z * z);
    const double phi = 2.399963229728653 * t;
    const double r = 2.0 + 4.0 * static_cast<double>(i % 97) / 96.0;
    points[i] = {r * s * std::cos(phi), r * s * std::sin(phi), r * z};
  }
  return points;
}

const std::vector<basis::Position> positions = {{0.0, 0.0, 0.0}, {0.5, -0.3, 0.2}};

void add_degrees(std::vector<quorix_core::sw::Mode>& modes, std::uint64_t position, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t l = from; l <= to; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
      for (std::uint8_t p : {1, 0}) modes.push_back({position, l, m, p});
}

// One run per position (tables), or every position's modes in two runs (none).
fields::WaveSet make_set(std::uint32_t lmax, bool singular, bool tables) {
  basis::SwBasis b;
  b.positions = positions;
  if (tables) {
    for (std::uint64_t p = 0; p < 2; ++p) add_degrees(b.modes, p, 1, lmax);
  } else {
    for (std::uint64_t p = 0; p < 2; ++p) add_degrees(b.modes, p, 1, lmax / 2);
    for (std::uint64_t p = 0; p < 2; ++p) add_degrees(b.modes, p, lmax / 2 + 1, lmax);
  }
  const Complex k{1.5, 0.0};
  auto set = fields::WaveSet::create(b, {k, k}, true, singular);
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().text().c_str());
    std::exit(1);
  }
  return std::move(*set);
}

template <std::size_t N>
double time_waves(const fields::WaveSet& set, const std::vector<basis::Position>& points) {
  std::vector<fields::WaveOf<N>> out(set.mode_count());
  return best_time(3, [&] {
    double acc = 0.0;
    for (const basis::Position& x : points) {
      auto cache = fields::SampleCache<N>::create(set);
      for (std::size_t i = 0; i < set.mode_count(); ++i) {
        auto w = set.wave(i, x, *cache);
        if (!w) std::abort();
        out[i] = *w;
      }
      if constexpr (N == 0) {
        acc += out[0][0].re;
      } else {
        acc += out[0].entries[0].re;
      }
    }
    sink = sink + acc;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const auto lmax = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20);
  const auto points = grid(n);
  for (bool singular : {true, false}) {
    const char* kind = singular ? "singular" : "regular";
    const fields::WaveSet tables = make_set(lmax, singular, true);
    const fields::WaveSet none = make_set(lmax, singular, false);
    std::printf("values_%s %.6e\n", kind, time_waves<0>(tables, points));
    std::printf("jets_%s %.6e\n", kind, time_waves<4>(tables, points));
    std::printf("values_no_table_%s %.6e\n", kind, time_waves<0>(none, points));
  }
  // One Hankel run h_1 .. h_{lmax+2} against the degrees one by one.
  const Complex k{1.5, 0.0};
  const double run = best_time(3, [&] {
    double acc = 0.0;
    for (const basis::Position& x : points) {
      const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
      auto h = quorix_core::special::bessel::spherical_hankels(1, lmax + 2, k * r);
      acc += (*h)[0].re;
    }
    sink = sink + acc;
  });
  const double single = best_time(3, [&] {
    double acc = 0.0;
    for (const basis::Position& x : points) {
      const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
      for (std::uint32_t l = 1; l <= lmax + 2; ++l) acc += fields::scaled_radial(l, true, k, r)->re;
    }
    sink = sink + acc;
  });
  std::printf("hankel_run %.6e\n", run);
  std::printf("hankel_per_degree %.6e\n", single);
  return 0;
}
