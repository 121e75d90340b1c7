// Timings of the field operator and its derivatives. Built and run by
// bench/fields_bench.py. Argument: the point count P. The basis: every mode of
// degrees 1..8 at one position, helicity, outgoing (160 modes). Prints
// "name threads seconds" lines (best of three): the operator on 1, 4 and 8
// threads, the same per-point loop on 4 and 8 plain threads (the speed-up the
// machine offers at the moment), and on one thread the field, the operator's
// pushforward and pullback.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fields/field.hpp"
#include "fields/sample_cache.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace fields = quorix_core::fields;
namespace basis = quorix_core::basis;
namespace threads = quorix_core::threads;
using quorix_bench::best_time;

namespace {

// Timed results are added into this volatile value so that the calls are not optimized away.
volatile double sink = 0.0;

// Points spiral over spheres: z = 1 − 2t/n runs through (−1, 1), phi grows by a fixed step per
// point, and the radius cycles through 97 values from 2 to 6 (i % 97 / 96 spans 0 to 1).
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

// Sum over l = 1..8 of 2(2l + 1) gives 160 modes, both values of p for each (l, m).
basis::SwBasis make_basis() {
  basis::SwBasis b;
  b.positions = {{0.0, 0.0, 0.0}};
  for (std::uint32_t l = 1; l <= 8; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
      for (std::uint8_t p : {1, 0}) b.modes.push_back({0, l, m, p});
  return b;
}

const basis::Wavenumbers ks = {Complex{1.5, 0.0}, Complex{1.5, 0.0}};

// Exits on failure, so the timed lambdas can use the operator directly.
fields::OperatorValue make_operator(const std::vector<basis::Position>& points) {
  auto op = fields::field_operator(make_basis(), points, ks, true, true);
  if (!op) {
    std::fprintf(stderr, "%s\n", op.error().text().c_str());
    std::exit(1);
  }
  return std::move(*op);
}

// The operator's per-point work on `count` plain threads in contiguous blocks.
double time_plain(const fields::WaveSet& set, const std::vector<basis::Position>& points, std::size_t count) {
  const std::size_t n = points.size();
  const std::size_t modes = set.mode_count();
  std::vector<Complex> out(3 * n * modes);
  return best_time(3, [&] {
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < count; ++w) {
      workers.emplace_back([&, w] {
        // Contiguous blocks [w n / count, (w + 1) n / count): for n = 10 and count = 4 the bounds
        // are 0, 2, 5, 7, 10, covering every point once.
        for (std::size_t p = w * n / count; p < (w + 1) * n / count; ++p) {
          // A fresh sample cache per point, so no cache is shared across threads.
          auto cache = fields::SampleCache<0>::create(set);
          for (std::size_t l = 0; l < modes; ++l) {
            auto v = set.wave(l, points[p], *cache);
            // Column-major layout with 3n rows: mode l fills column l, point p fills rows 3p to 3p
            // + 2.
            for (std::size_t c = 0; c < 3; ++c) out[3 * p + c + 3 * n * l] = (*v)[c];
          }
        }
      });
    }
    for (std::thread& t : workers) t.join();
    sink = sink + out[n].re;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const auto points = grid(n);
  for (std::size_t count : {1u, 4u, 8u}) {
    threads::request(count);
    // Each timed call rebuilds the basis and the whole operator.
    std::printf("operator %zu %.6f\n", count, best_time(3, [&] { sink = sink + make_operator(points).matrix(0, 0).re; }));
    std::fflush(stdout);
  }
  const fields::OperatorValue op = make_operator(points);
  // The waves of one operator are shared by the plain threads; the count 1 gives their
  // single-thread time.
  for (std::size_t count : {1u, 4u, 8u})
    std::printf("plain %zu %.6f\n", count, time_plain(op.residual.waves(), points, count));
  threads::request(1);
  std::vector<Complex> coefficients(op.residual.waves().mode_count(), Complex{0.3, -0.1});
  std::printf("field 1 %.6f\n", best_time(3, [&] {
                auto f = fields::field(make_basis(), coefficients, points, ks, true, true);
                sink = sink + f->values[0][0].re;
              }));
  // One position tangent per point and one per basis position.
  std::vector<basis::Position> dp(n, basis::Position{0.1, -0.2, 0.3});
  std::vector<basis::Position> ds(1, basis::Position{0.0, 0.1, 0.0});
  const fields::GeometryTangent tangent{dp, ds, {Complex{0.1, 0.0}, Complex{0.0, 0.2}}, std::nullopt};
  std::printf("pushforward 1 %.6f\n", best_time(3, [&] {
                auto d = op.residual.pushforward(tangent);
                sink = sink + (*d)(0, 0).re;
              }));
  // Shaped like the operator, 3n rows by one column per mode, with the constant 0.5 + 0.25i.
  auto cotangent = quorix_core::numerics::memory::zeros(3 * n, op.residual.waves().mode_count());
  for (std::size_t i = 0; i < cotangent->size(); ++i) cotangent->data()[i] = Complex{0.5, 0.25};
  std::printf("pullback 1 %.6f\n", best_time(3, [&] {
                auto g = op.residual.pullback(*cotangent);
                sink = sink + g->ks[0].re;
              }));
  threads::request(0);
  return 0;
}
