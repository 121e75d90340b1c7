// Times the dense kernels of quorix_core::linalg against bare LAPACK/BLAS
// calls of the same OpenBLAS at the same thread count, and prints the ratios.
//   usage: linalg_bench [threads] [repeats]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "linalg/lapack.hpp"
#include "linalg/lu.hpp"
#include "linalg/planning.hpp"
#include "linalg/products.hpp"
#include "threads.hpp"

using namespace quorix_core;
using namespace quorix_core::linalg;
namespace lp = quorix_core::linalg::lapack;

namespace {

Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m = std::move(*numerics::memory::zeros(rows, cols));
  for (std::size_t e = 0; e < m.size(); ++e) {
    const double re = u(rng);
    m.data()[e] = {re, u(rng)};
  }
  return m;
}

Matrix copy(const Matrix& m) { return std::move(*m.try_clone()); }

// The best times of ours and of the reference over repeats runs each, after
// one untimed run of each that warms caches, pools and the library's buffers.
// The two alternate, so that a burst of load on the shared machine slows both.
struct BestPair {
  double ours = 1e300, reference = 1e300;
};

template <class Ours, class Reference>
BestPair best_seconds(int repeats, Ours&& ours, Reference&& reference) {
  ours();
  reference();
  BestPair best;
  for (int r = 0; r < repeats; ++r) {
    best.ours = std::min(best.ours, ours());
    best.reference = std::min(best.reference, reference());
  }
  return best;
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The reference runs OpenBLAS's own threads at the given count. They keep
// spinning for a while after a call: the pause lets them sleep before our
// next measurement, which they would otherwise slow down.
template <class F>
double with_blas_threads(int threads, F&& f) {
  lp::scipy_openblas_set_num_threads(threads);
  const double t = f();
  lp::scipy_openblas_set_num_threads(1);
  if (threads > 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t budget = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  threads::REQUESTED.store(budget);
  std::printf("thread budget %zu, best of %d\n", budget, repeats);
  std::printf("%-28s %8s %12s %12s %8s\n", "case", "threads", "ours [ms]", "ref [ms]", "ratio");

  {  // let the processor reach its working clock before the first measurement
    const Matrix a = random_matrix(256, 256, 1);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
      if (!Lu::create(copy(a)).ok()) std::abort();
    }
  }

  for (std::size_t n : {256, 1024, 2048}) {
    const Matrix a = random_matrix(n, n, n);
    for (std::size_t m : {1, 64}) {
      const Matrix b = random_matrix(n, m, n + m);
      const std::size_t t = plan_factor_threads(n, budget);
      const auto ours = [&] {
        Matrix a1 = copy(a), b1 = copy(b);
        return timed([&] {
          auto lu = Lu::create(std::move(a1));
          if (!lu.ok() || !lu->solve_with(view(b1), false).ok()) std::abort();
        });
      };
      const auto reference = [&] {
        Matrix a1 = copy(a), b1 = copy(b);
        std::vector<int> ipiv(n);
        const int nn = static_cast<int>(n), mm = static_cast<int>(m);
        int info = 0;
        return with_blas_threads(static_cast<int>(t), [&] {
          return timed([&] { lp::scipy_zgesv_(&nn, &mm, a1.data(), &nn, ipiv.data(), b1.data(), &nn, &info); });
        });
      };
      const BestPair best = best_seconds(repeats, ours, reference);
      char label[64];
      std::snprintf(label, sizeof label, "Lu::create+solve n=%zu m=%zu", n, m);
      std::printf("%-28s %8zu %12.3f %12.3f %8.3f\n", label, t, best.ours * 1e3, best.reference * 1e3,
                  best.ours / best.reference);
    }
  }

  for (std::size_t n : {256, 1024, 2048}) {
    const Matrix a = random_matrix(n, n, 7 * n), b = random_matrix(n, n, 7 * n + 1);
    const std::uint64_t work = std::uint64_t(n) * n * n;
    const std::size_t t = std::max<std::size_t>(1, std::min<std::uint64_t>(work >> 16, budget));
    const auto ours = [&] {
      return timed([&] {
        Matrix c = std::move(*product_views(view(a), view(b)));
        if (c.rows() != n) std::abort();
      });
    };
    const auto reference = [&] {
      Matrix c = std::move(*numerics::memory::zeros(n, n));
      const int nn = static_cast<int>(n);
      const Complex one{1.0, 0.0}, zero{0.0, 0.0};
      return with_blas_threads(static_cast<int>(t), [&] {
        return timed([&] {
          lp::scipy_zgemm_("N", "N", &nn, &nn, &nn, &one, a.data(), &nn, b.data(), &nn, &zero, c.data(), &nn, 1, 1);
        });
      });
    };
    const BestPair best = best_seconds(repeats, ours, reference);
    char label[64];
    std::snprintf(label, sizeof label, "product n=%zu", n);
    std::printf("%-28s %8zu %12.3f %12.3f %8.3f\n", label, t, best.ours * 1e3, best.reference * 1e3,
                best.ours / best.reference);
  }
  return 0;
}
