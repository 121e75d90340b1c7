// Timings of the eigen-decomposition and of one GMRES cycle against their
// references, printed as ratios (one thread throughout):
//   eig (n = 200, 500, 1000) / a bare zgeev call with eigenvectors;
//   a second and third pushforward / the first (the LU of V is reused);
//   start + 30 GMRES steps + update with a dense zgemv operator (n = 4000) /
//   the 30 operator calls alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "linalg/eig.hpp"
#include "linalg/gmres.hpp"
#include "linalg/lapack.hpp"
#include "threads.hpp"

#include "random_matrix.hpp"
#include "timing.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::Matrix;
using namespace quorix_core::linalg;
using lapack::lapack_int;
using namespace quorix_bench;

// A bare zgeev call with eigenvectors on a copy of a.
struct Zgeev {
  explicit Zgeev(const Matrix& a)
      : a(a), n(static_cast<lapack_int>(a.rows())), work_matrix(a.size()), values(a.rows()), vectors(a.size()),
        rwork(2 * a.rows()) {
    lapack_int info = 0, query = -1, one = 1;
    Complex size;
    lapack::scipy_zgeev_(&no, &yes, &n, work_matrix.data(), &n, values.data(), nullptr, &one, vectors.data(), &n,
                         &size, &query, rwork.data(), &info, 1, 1);
    lwork = static_cast<lapack_int>(size.re);
    work.resize(static_cast<std::size_t>(lwork));
  }
  // Copies `a` back in before each call because zgeev overwrites its input, so the copy is part of
  // the reference time.
  void operator()() {
    lapack_int info = 0, one = 1;
    std::copy(a.data(), a.data() + a.size(), work_matrix.begin());
    lapack::scipy_zgeev_(&no, &yes, &n, work_matrix.data(), &n, values.data(), nullptr, &one, vectors.data(), &n,
                         work.data(), &lwork, rwork.data(), &info, 1, 1);
  }

  // Held by reference: the matrix passed in must outlive this object.
  const Matrix& a;
  lapack_int n;
  lapack_int lwork = 1;
  // No left eigenvectors ('N'), right eigenvectors ('V').
  const char no = 'N', yes = 'V';
  std::vector<Complex> work_matrix, values, vectors, work;
  std::vector<double> rwork;
};

void bench_eig() {
  for (std::size_t n : {200u, 500u, 1000u}) {
    const Matrix a = random_matrix(n, n, n);
    // Fewer rounds at n = 1000, where one decomposition takes longest.
    const int rounds = n >= 1000 ? 2 : 5;
    Zgeev reference_call(a);
    double reference = 1e300, ours = 1e300;
    // Interleaved rounds, best of each: the machine may be shared.
    for (int round = 0; round < rounds; ++round) {
      // One run per round; the minimum over the rounds is kept.
      reference = std::min(reference, best_time(1, reference_call));
      ours = std::min(ours, best_time(1, [&] {
        auto r = eig(view(a));
        if (!r.ok()) std::printf("eig failed: %s\n", r.error().text().c_str());
      }));
    }
    std::printf("eig n=%4zu: %.3f s, zgeev %.3f s, ratio %.3f (target <= 1.2)\n", n, ours, reference,
                ours / reference);
    // The first pushforward also factors V; the second and third reuse that LU, so `later` (the
    // faster of those two) over `first` shows the saving.
    if (n == 200) {
      auto r = eig(view(a));
      const Matrix da = random_matrix(n, n, n + 1);
      double first = 0.0, later = 1e300;
      for (int k = 0; k < 3; ++k) {
        const auto start = std::chrono::steady_clock::now();
        auto f = r->pushforward(view(da));
        const double t = seconds_since(start);
        if (k == 0) first = t; else later = std::min(later, t);
      }
      std::printf("pushforward n=200: first %.4f s, later %.4f s, ratio %.3f (the LU of V is kept)\n", first, later,
                  later / first);
    }
  }
}

void bench_gmres() {
  const std::size_t n = 4000;
  const std::uint64_t m = 30;
  Matrix a = random_matrix(n, n, 7);
  // Spread eigenvalues: no convergence within one cycle.
  for (std::size_t i = 0; i < n; ++i) a(i, i) = a(i, i) + Complex(2.0 + static_cast<double>(i % 7), 0.0);
  std::vector<Complex> b(n, Complex(1.0, 0.5));
  const lapack_int order = static_cast<lapack_int>(n), inc = 1;
  const Complex one(1.0), zero(0.0);
  const char trans = 'N';
  const auto apply = [&](const Complex* in, Complex* out) {
    lapack::scipy_zgemv_(&trans, &order, &order, &one, a.data(), &order, in, &inc, &zero, out, &inc, 1);
  };
  // x starts at b and is swapped with w after every call, so each zgemv takes the previous output,
  // as the Krylov steps do.
  std::vector<Complex> w(n), x(b);
  const double operator_only = best_time(3, [&] {
    for (std::uint64_t j = 0; j < m; ++j) {
      apply(x.data(), w.data());
      std::swap(x, w);
    }
  });
  const double cycle = best_time(3, [&] {
    auto state = std::move(*gmres::Krylov::create(b, 1e-300, 0.0));
    auto done = state.converged(1000);
    if (!state.start(m).ok()) return;
    for (std::uint64_t j = 0; j < m; ++j) {
      // The operator is applied to the j-th basis vector and the product handed to step, the same
      // 30 zgemv calls timed alone above.
      apply(state.basis_vector(j).data(), w.data());
      auto more = state.step(w, j, m, 1000);
      if (!more.ok() || !*more) break;
    }
    // Runs after the steps whether or not the loop broke early.
    state.update(m);
  });
  std::printf("GMRES cycle n=%zu, 30 steps: %.3f s, 30 zgemv %.3f s, ratio %.3f (target <= 1.15)\n", n, cycle,
              operator_only, cycle / operator_only);
}

}  // namespace

int main() {
  // BLAS and the core's own threads are both limited to one, so every ratio compares
  // single-threaded work.
  lapack::scipy_openblas_set_num_threads(1);
  quorix_core::threads::REQUESTED.store(1);
  bench_eig();
  bench_gmres();
  return 0;
}
