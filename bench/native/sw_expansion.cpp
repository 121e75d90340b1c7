// Spherical expansion matrix of 100 positions x modes(4) (4,800 x 4,800,
// 10,000 blocks of 48 x 48 sharing one plan, about 22 batches), outgoing waves:
// one thread against a bare loop of values + evaluate_table over the same
// blocks (the floor), the speed-up on all threads, and pullback against the
// value. Run: bench/native/run.sh sw_expansion [build-dir]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <random>
#include <thread>
#include <vector>

#include "error.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "sw/expansion.hpp"
#include "sw/modes.hpp"
#include "threads.hpp"
#include "timing.hpp"

namespace expansion = quorix_core::sw::expansion;
using quorix_core::Complex;
using quorix_core::Matrix;
using quorix_core::Status;

namespace {

volatile double sink = 0.0;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Best of `repeats` process CPU times of f().
template <class F>
double best_cpu_time(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

// Best process CPU time of f() and of g() over `repeats` alternating runs, so
// that a change of load hits both alike; one-thread ratios stay readable on a
// loaded machine.
template <class F, class G>
std::pair<double, double> best_cpu_times(int repeats, F&& f, G&& g) {
  double best_f = 1e300, best_g = 1e300;
  for (int r = 0; r < repeats; ++r) {
    double start = cpu_seconds();
    f();
    best_f = std::min(best_f, cpu_seconds() - start);
    start = cpu_seconds();
    g();
    best_g = std::min(best_g, cpu_seconds() - start);
  }
  return {best_f, best_g};
}

// modes(4) at n random positions of a cube of side 20.
expansion::SwBasis basis_of(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  expansion::SwBasis basis;
  const std::vector<quorix_core::sw::Mode> list = *quorix_core::sw::modes(4);
  for (std::uint64_t p = 0; p < n; ++p) {
    basis.positions.push_back({u(rng), u(rng), u(rng)});
    for (const auto& mode : list) basis.modes.push_back({p, mode.l, mode.m, mode.polarization});
  }
  return basis;
}

}  // namespace

int main() {
  const expansion::Wavenumbers ks = {Complex{1.1, 0.0}, Complex{1.1, 0.0}};
  const expansion::ExpansionResidual record =
      *expansion::ExpansionResidual::prepare(basis_of(100, 1), basis_of(100, 2), ks, true, true);
  const std::size_t n = record.destination().modes.size();
  std::printf("spherical expansion, 100 positions x modes(4): %zu x %zu, %zu blocks\n", n, n, record.blocks().size());

  quorix_core::threads::request(1);
  const auto bare_loop = [&] {
    double acc = 0.0;
    for (const expansion::Block& block : record.blocks()) {
      const std::vector<Complex> table = *block.plan->values(block.displacement, true, ks[0]);
      const std::vector<Complex> values = block.plan->evaluate_table(table);
      acc += values[0].re;
    }
    sink = sink + acc;
  };
  const auto value_call = [&] { sink = sink + record.value()->data()[1].re; };
  // The first call faults in the matrix's fresh pages (about 180 when they
  // are 2 MiB pages, about 90,000 of 4 KiB); later calls reuse its block.
  const long faults_fresh = minor_faults();
  value_call();
  const long faults_before = minor_faults();
  const int repeats = 7;
  const auto [floor, value] = best_cpu_times(repeats, bare_loop, value_call);
  const double faults = static_cast<double>(minor_faults() - faults_before) / repeats;
  std::printf("  1 thread: value %8.4f s, bare values + evaluate_table %8.4f s: %5.2fx (target <= 1.15x; CPU time)\n",
              value, floor, value / floor);
  std::printf("  page faults: first value call %ld, later calls %.0f each\n", faults_before - faults_fresh, faults);

  // Writing the 368 MB matrix alone, which the bare loop does not pay: zeros
  // into the block that the value calls reuse.
  const double touch = best_cpu_time(5, [&] {
    Matrix m = *quorix_core::numerics::memory::zeros(n, n);
    for (std::size_t i = 0; i < m.size(); i += 256) m.data()[i] = Complex{1.0, 0.0};
    sink = sink + m.data()[n].re;
  });
  std::printf("  1 thread: zeros of the matrix %8.4f s; value / (bare loop + that) %5.2fx\n", touch,
              value / (floor + touch));

  const Matrix cotangent = *record.value();
  const double pullback = best_cpu_time(3, [&] { sink = sink + record.pullback(cotangent)->ks[0].re; });
  std::printf("  1 thread: pullback %8.4f s: %5.2fx the value (target <= 4x; CPU time)\n", pullback, pullback / value);

  // Alternating thread counts, two warm-up calls after each change. The bare
  // loop spread over the blocks on the pool shows the speed-up that the
  // machine's free cores allow at the time (other work shares them).
  const auto parallel_bare_loop = [&] {
    const Status status = quorix_core::numerics::parallel::try_for_each(
        record.blocks().size(), 1, true, [&](std::size_t b) -> Status {
          const expansion::Block& block = record.blocks()[b];
          const std::vector<Complex> table = *block.plan->values(block.displacement, true, ks[0]);
          sink = sink + block.plan->evaluate_table(table)[0].re;
          return {};
        });
    sink = sink + static_cast<double>(status.ok());
  };
  const std::size_t all = std::max(2u, std::thread::hardware_concurrency());
  double one = 1e300, many = 1e300, bare_one = 1e300, bare_many = 1e300;
  for (int r = 0; r < 5; ++r) {
    for (const std::size_t threads : {std::size_t{1}, all}) {
      quorix_core::threads::request(threads);
      value_call();
      value_call();
      double& best = threads == 1 ? one : many;
      best = std::min(best, quorix_bench::time_once(value_call));
      double& bare = threads == 1 ? bare_one : bare_many;
      bare = std::min(bare, quorix_bench::time_once(parallel_bare_loop));
    }
  }
  std::printf("  wall time: 1 thread %8.4f s, %zu threads %8.4f s: speed-up %5.2f (target >= %.1f)\n", one, all, many,
              one / many, 0.7 * static_cast<double>(all));
  std::printf("  wall time of the bare loop on the pool: 1 thread %8.4f s, %zu threads %8.4f s: speed-up %5.2f\n", bare_one,
              all, bare_many, bare_one / bare_many);
  return 0;
}
