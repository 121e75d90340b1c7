// Batched lattice sums: a batch of 1000 sums of spherical waves (l <= 4, all
// orders) over one 2D lattice; values, pushforward and pullback at 1, 2, 4
// and N threads, the speed-up against 1 thread beside the target 0.7 T; the
// cost of a pullback element against a value element.
// Run: bench/native/run.sh lattice_batch [build-dir]
#include <cstdio>
#include <thread>
#include <vector>

#include "lattice/batch/sum_residual.hpp"
#include "threads.hpp"
#include "timing.hpp"

namespace {

using namespace quorix_core;
using namespace quorix_core::lattice;
using quorix_bench::best_time;

constexpr std::size_t batch_length = 1000;

batch::SumResidual make_batch() {
  const Result<cell::BlochLattice> lattice =
      cell::BlochLattice::from_array({{{1.1, 0.2, 0}, {-0.3, 0.9, 0}}}, {0.3, -0.5, 0}, 2);
  std::vector<WaveLabels> labels;
  std::vector<Complex> k;
  std::vector<std::array<double, 3>> shifts;
  for (std::size_t i = 0; i < batch_length; ++i) {
    // The 25 waves of l <= 4 in turn, each at several shifts and wavenumbers.
    const std::uint32_t w = static_cast<std::uint32_t>(i % 25);
    std::uint32_t l = 0;
    while ((l + 1) * (l + 1) <= w) ++l;
    labels.push_back({0, l, static_cast<std::int32_t>(w - l * l) - static_cast<std::int32_t>(l)});
    const double s = static_cast<double>(i / 25) / 40.0;
    k.push_back({2.0 + 0.5 * s, 0.05});
    shifts.push_back({0.13 + 0.2 * s, -0.21, 0.17});
  }
  return *batch::SumResidual::create(std::move(labels), std::move(k), {*lattice}, std::move(shifts), {Complex{}},
                                     {batch::PartRequest{}});
}

}  // namespace

int main() {
  const batch::SumResidual r = make_batch();
  const std::vector<SumTangent> tangent(1, SumTangent{{1.0, 0.0}, {}, {0.1, 0.2, 0.3}, {0.1, -0.1, 0}, {}});
  const std::vector<Complex> cotangent(batch_length, Complex{1.0, 0.5});
  const std::size_t most = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  std::vector<std::size_t> counts{1, 2, 4, most};
  std::printf("batch of %zu 2D spherical sums (l <= 4), best of 3\n", batch_length);
  std::printf("%8s %12s %12s %12s   speed-up (values, pushforward, pullback; target >= 0.7 T)\n", "threads",
              "values ms", "push ms", "pull ms");
  double base[3] = {0, 0, 0};
  for (const std::size_t t : counts) {
    if (t > most) continue;
    threads::request(t);
    const double times[3] = {best_time(3, [&] { (void)r.values(); }),
                             best_time(3, [&] { (void)r.pushforward(tangent); }),
                             best_time(3, [&] { (void)r.pullback(cotangent); })};
    if (t == 1) std::copy(times, times + 3, base);
    std::printf("%8zu %12.2f %12.2f %12.2f   %5.2f %5.2f %5.2f (target %.1f)\n", t, 1e3 * times[0], 1e3 * times[1],
                1e3 * times[2], base[0] / times[0], base[1] / times[1], base[2] / times[2], 0.7 * static_cast<double>(t));
    if (t == 1)
      std::printf("one thread: a pullback element costs %.2fx a value element, a pushforward element %.2fx\n",
                  times[2] / times[0], times[1] / times[0]);
  }
  threads::request(0);
  return 0;
}
