// Timings of the singular values and of a saved solve state against their
// references, printed as ratios (one thread throughout):
//   svdvals (500 x 500, 2000 x 200) / a bare zgesdd call with singular
//   vectors (jobz 'S') on the same matrix;
//   save_state + from_state of a SolveResidual (n = 2000, m = 1) / a memcpy
//   of the same bytes into a new buffer (also printed: into a buffer in use,
//   which skips the page faults that any new 64 MB object pays).
// Run: bench/native/run.sh svd_states
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "linalg/lapack.hpp"
#include "linalg/solve.hpp"
#include "linalg/saved.hpp"
#include "linalg/svd.hpp"
#include "threads.hpp"

#include "random_matrix.hpp"
#include "timing.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::Matrix;
using namespace quorix_core::linalg;
using lapack::lapack_int;
using namespace quorix_bench;

// A bare zgesdd call (jobz 'S') on a copy of a, workspace sized once.
struct Zgesdd {
  explicit Zgesdd(const Matrix& a)
      : a(a), m(static_cast<lapack_int>(a.rows())), n(static_cast<lapack_int>(a.cols())), k(std::min(m, n)),
        work_matrix(a.size()), s(static_cast<std::size_t>(k)), u(a.rows() * static_cast<std::size_t>(k)),
        vt(static_cast<std::size_t>(k) * a.cols()),
        rwork(static_cast<std::size_t>(k) * std::max(5 * k + 7, 2 * std::max(m, n) + 2 * k + 1)),
        iwork(8 * static_cast<std::size_t>(k)) {
    lapack_int info = 0, query = -1;
    Complex size;
    lapack::scipy_zgesdd_("S", &m, &n, work_matrix.data(), &m, s.data(), u.data(), &m, vt.data(), &k, &size, &query,
                          rwork.data(), iwork.data(), &info, 1);
    lwork = static_cast<lapack_int>(size.re);
    work.resize(static_cast<std::size_t>(lwork));
  }
  void operator()() {
    lapack_int info = 0;
    std::copy(a.data(), a.data() + a.size(), work_matrix.begin());
    lapack::scipy_zgesdd_("S", &m, &n, work_matrix.data(), &m, s.data(), u.data(), &m, vt.data(), &k, work.data(),
                          &lwork, rwork.data(), iwork.data(), &info, 1);
  }

  const Matrix& a;
  lapack_int m, n, k;
  lapack_int lwork = 1;
  std::vector<Complex> work_matrix;
  std::vector<double> s;
  std::vector<Complex> u, vt, work;
  std::vector<double> rwork;
  std::vector<lapack_int> iwork;
};

void bench_svdvals() {
  const std::pair<std::size_t, std::size_t> shapes[] = {{500, 500}, {2000, 200}};
  for (auto [rows, cols] : shapes) {
    const Matrix a = random_matrix(rows, cols, rows + cols);
    Zgesdd reference_call(a);
    double reference = 1e300, ours = 1e300;
    // Interleaved rounds, best of each: the machine may be shared.
    for (int round = 0; round < 5; ++round) {
      reference = std::min(reference, time_once(reference_call));
      ours = std::min(ours, time_once([&] {
        auto r = svdvals(view(a));
        if (!r.ok()) std::printf("svdvals failed: %s\n", r.error().text().c_str());
      }));
    }
    std::printf("svdvals %4zux%-4zu: %.4f s, zgesdd %.4f s, ratio %.3f (target <= 1.2)\n", rows, cols, ours,
                reference, ours / reference);
  }
}

void bench_solve_state() {
  const std::size_t n = 2000;
  auto r = solve_owned(random_matrix(n, n, 1), random_matrix(n, 1, 2));
  if (!r.ok()) {
    std::printf("solve failed: %s\n", r.error().text().c_str());
    return;
  }
  const std::vector<std::uint8_t> state = *r->save_state();
  std::vector<std::uint8_t> warm(state.size());
  double warm_copy = 1e300, fresh_copy = 1e300, ours = 1e300;
  for (int round = 0; round < 7; ++round) {
    // Into a buffer in use already, and into a new buffer as a copied state needs.
    warm_copy = std::min(warm_copy, time_once([&] {
      std::memcpy(warm.data(), state.data(), state.size());
      asm volatile("" : : "r"(warm.data()) : "memory");
    }));
    fresh_copy = std::min(fresh_copy, time_once([&] {
      void* copy = std::malloc(state.size());
      std::memcpy(copy, state.data(), state.size());
      asm volatile("" : : "r"(copy) : "memory");
      std::free(copy);
    }));
    ours = std::min(ours, time_once([&] {
      auto saved = r->save_state();
      auto back = SolveResidual::from_state(*saved);
      if (!back.ok()) std::printf("from_state failed: %s\n", back.error().text().c_str());
    }));
  }
  std::printf("solve state n=%zu (%zu bytes): save + restore %.4f s; memcpy into a new buffer %.4f s, ratio %.2f "
              "(target <= 4); into a buffer in use %.4f s, ratio %.2f\n",
              n, state.size(), ours, fresh_copy, ours / fresh_copy, warm_copy, ours / warm_copy);
}

}  // namespace

int main() {
  lapack::scipy_openblas_set_num_threads(1);
  quorix_core::threads::REQUESTED.store(1);
  bench_svdvals();
  bench_solve_state();
  return 0;
}
