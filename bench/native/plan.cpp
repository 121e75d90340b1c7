// Translation plans: building the plan of modes(lmax) with itself against
// computing its distinct couplings alone (one thread) and its speed-up on all
// threads; evaluating modes(20)^2 by values + evaluate_table against the D S
// Cartesian translations it replaces; apply_table against evaluate_table plus
// zgemv. Run: bench/native/run.sh plan [build-dir]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "linalg/lapack.hpp"
#include "sw/cartesian.hpp"
#include "sw/coupling.hpp"
#include "sw/modes.hpp"
#include "sw/plan.hpp"
#include "threads.hpp"
#include "timing.hpp"

namespace sw = quorix_core::sw;
namespace lapack = quorix_core::linalg::lapack;
using quorix_core::Complex;
using quorix_bench::best_time;
using quorix_bench::time_once;

namespace {

volatile double sink = 0.0;

// Best of `repeats` process CPU times of f(): the one-thread ratios stay
// readable on a loaded machine.
template <class F>
double best_cpu_time(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    timespec a{}, b{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    f();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    best = std::min(best, static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec));
  }
  return best;
}

// Every distinct (source (l, m), destination (l, m)) coupling of a list with
// itself, both kinds, with one (0 0 0) row per degree pair.
double couplings_alone(const std::vector<sw::Mode>& list) {
  const std::vector<sw::plan::DegreeOrder> labels = sw::plan::degree_orders(list);
  std::uint32_t top = 0;
  for (const auto& a : labels) top = std::max<std::uint32_t>(top, static_cast<std::uint32_t>(a.first));
  std::vector<sw::coupling::SymbolRow> rows((top + 1) * (top + 1));
  for (std::uint32_t a = 1; a <= top; ++a)
    for (std::uint32_t b = 1; b <= top; ++b)
      rows[a * (top + 1) + b] = sw::coupling::SymbolRow::create(static_cast<int>(a), static_cast<int>(b), 0, 0);
  double acc = 0.0;
  for (const auto& s : labels) {
    for (const auto& d : labels) {
      const auto c = sw::coupling::Coupling::create(static_cast<std::uint32_t>(s.first), s.second,
                                                    static_cast<std::uint32_t>(d.first), d.second,
                                                    rows[static_cast<std::size_t>(s.first) * (top + 1) +
                                                         static_cast<std::size_t>(d.first)],
                                                    true, true);
      acc += static_cast<double>(c.same_parity.size() + c.opposite_parity.size());
    }
  }
  return acc;
}

// The machine's own speed-up on `threads` threads: the same fixed arithmetic
// per thread, timed on one thread and on all at once. Under load the plan's
// speed-up is read beside it.
double machine_speedup(std::size_t threads) {
  const auto work = [] {
    double a = 1.0;
    for (long k = 0; k < 100000000L; ++k) a = a * 1.0000001 + 1e-9;
    sink = sink + a;
  };
  const double one = best_time(2, work);
  const double all = best_time(2, [&] {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
  });
  return static_cast<double>(threads) * one / all;
}

// Minor page faults of this process so far: pages faulted in afresh.
long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double build(const std::vector<sw::Mode>& list) {
  const auto plan = sw::plan::TranslationPlan::between(list, list, true);
  return plan.ok() ? static_cast<double>(plan->terms().size()) : -1.0;
}

}  // namespace

int main() {
  const std::size_t all = quorix_core::threads::current_num_threads();
  std::printf("between, modes(lmax) with itself (helicity) against its distinct couplings alone, one thread\n");
  for (std::uint32_t lmax : {10u, 20u, 40u}) {
    const std::vector<sw::Mode> list = *sw::modes(lmax);
    const int repeats = lmax < 40 ? 3 : 1;
    quorix_core::threads::request(1);
    // The first build faults in fresh pages for its terms; later ones of the
    // same size reuse them when the cache of warm blocks keeps the block.
    const long faults = minor_faults();
    const double first = best_cpu_time(1, [&] { sink = sink + build(list); });
    const long first_faults = minor_faults() - faults;
    // Short runs alternate with their reference, best of many of each.
    const int rounds = lmax == 10 ? 10 : lmax == 20 ? 5 : 1;
    double alone = 1e300;
    double one_cpu = lmax < 40 ? 1e300 : first;
    for (int r = 0; r < rounds; ++r) {
      alone = std::min(alone, best_cpu_time(1, [&] { sink = sink + couplings_alone(list); }));
      if (lmax < 40) one_cpu = std::min(one_cpu, best_cpu_time(1, [&] { sink = sink + build(list); }));
    }
    std::printf("  lmax %2u: couplings %8.3f s  between %8.3f s  %5.2fx (target <= 1.3x; CPU time)\n", lmax, alone,
                one_cpu, one_cpu / alone);
    std::printf("           first call %8.3f s  %5.2fx, %ld page faults\n", first, first / alone, first_faults);
    if (lmax == 40) {
      const double one = best_time(repeats, [&] { sink = sink + build(list); });
      quorix_core::threads::request(all);
      const double many = best_time(repeats, [&] { sink = sink + build(list); });
      std::printf("  lmax 40, wall time: 1 thread %8.3f s, %zu threads %8.3f s: speed-up %5.2f (target >= %.1f;"
                  " the machine's own now: %.2f)\n",
                  one, all, many, one / many, 0.6 * static_cast<double>(all), machine_speedup(all));
    }
  }
  quorix_core::threads::request(1);

  const std::vector<sw::Mode> list = *sw::modes(20);
  const auto plan = sw::plan::TranslationPlan::between(list, list, true);
  const std::array<double, 3> r{0.7, -1.1, 0.4};
  const Complex k{2.3, 0.1};
  const std::size_t n = list.size(), pairs = n * n;
  const double evaluate = best_time(5, [&] {
    const auto values = plan->values(r, true, k);
    sink = sink + plan->evaluate_table(*values)[7].re;
  });
  // The Cartesian translations of every 61st pair, scaled to all pairs.
  std::size_t sampled = 0;
  const double cartesian = time_once([&] {
    for (std::size_t p = 0; p < pairs; p += 61, ++sampled) {
      const auto t = sw::cartesian::cartesian_translation(list[p % n], list[p / n], r, true, true, k);
      sink = sink + t->value.re;
    }
  }) * static_cast<double>(pairs) / static_cast<double>(sampled);
  std::printf("modes(20)^2 (%zu pairs): values + evaluate_table %8.4f s, Cartesian translations %8.3f s: %6.1fx faster"
              " (target >= 100x)\n",
              pairs, evaluate, cartesian, cartesian / evaluate);

  // apply_table against evaluate_table plus zgemv on the evaluated matrix.
  lapack::use_single_threaded_blas();
  const auto values = *plan->values(r, true, k);
  std::vector<Complex> x(n * 16, Complex{0.3, -0.2}), y(n * 16);
  const lapack::lapack_int ni = static_cast<lapack::lapack_int>(n), one = 1;
  const Complex alpha{1.0, 0.0}, beta{1.0, 0.0};
  const double reference = best_time(5, [&] {
    const std::vector<Complex> t = plan->evaluate_table(values);
    lapack::scipy_zgemv_("N", &ni, &ni, &alpha, t.data(), &ni, x.data(), &one, &beta, y.data(), &one, 1);
    sink = sink + y[3].re;
  });
  for (std::size_t columns : {1u, 16u}) {
    const double applied = best_time(5, [&] {
      plan->apply_table(values, quorix_core::ConstMatrixView{x.data(), n, columns, 1, static_cast<std::ptrdiff_t>(n)},
                        quorix_core::MatrixView{y.data(), n, columns, 1, static_cast<std::ptrdiff_t>(n)}, false);
      sink = sink + y[3].re;
    });
    if (columns == 1)
      std::printf("apply_table, 1 column: %8.4f s vs evaluate_table + zgemv %8.4f s: %5.2fx (target <= 1.1x)\n",
                  applied, reference, applied / reference);
    else
      std::printf("apply_table, 16 columns: %8.4f s (%5.2fx evaluate_table + one zgemv)\n", applied,
                  applied / reference);
  }
  return 0;
}
