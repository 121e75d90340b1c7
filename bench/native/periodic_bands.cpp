// Times the transfer matrix of one period and the Bloch bands at the block
// sizes given (one thread) against their cost floors in the same run: one LU
// solve of order n with 2n right-hand sides, and that solve plus one
// eigen-decomposition of order 2n. Prints lines "name n seconds" (best of 3).
#include <cstdio>
#include <cstdlib>

#include "linalg/eig.hpp"
#include "linalg/solve.hpp"
#include "random_matrix.hpp"
#include "smatrix/periodic/periodic.hpp"
#include "threads.hpp"
#include "timing.hpp"

using namespace quorix_core;
using namespace quorix_core::smatrix;

// Small reflections, transmissions near the identity: a well-posed period.
static SMatrixBlocks period(std::size_t n) {
  SMatrixBlocks s;
  const double scale = 0.3 / static_cast<double>(n);
  for (std::size_t b = 0; b < 4; ++b) {
    s[b] = quorix_bench::random_matrix(n, n, 40 + b);
    for (std::size_t k = 0; k < s[b].size(); ++k) s[b].data()[k] = s[b].data()[k] * scale;
    if (b == 0 || b == 3)
      for (std::size_t i = 0; i < n; ++i) s[b](i, i) += Complex{0.9, 0.2};
  }
  return s;
}

static SMatrixBlocks copy(const SMatrixBlocks& s) {
  SMatrixBlocks out;
  for (std::size_t b = 0; b < 4; ++b) out[b] = *s[b].try_clone();
  return out;
}

int main(int argc, char** argv) {
  threads::request(1);
  for (int a = 1; a < argc; ++a) {
    const std::size_t n = std::strtoull(argv[a], nullptr, 10);
    const SMatrixBlocks s = period(n);
    const Matrix rhs = quorix_bench::random_matrix(n, 2 * n, 50);
    const Matrix transfer = *periodic::periodic(copy(s))->transfer.try_clone();
    const double solve = quorix_bench::best_time(3, [&] {
      if (!linalg::solve_owned(*s[3].try_clone(), *rhs.try_clone())) std::abort();
    });
    const double eig = quorix_bench::best_time(3, [&] {
      if (!linalg::eig(transfer)) std::abort();
    });
    const double transfer_time = quorix_bench::best_time(3, [&] {
      if (!periodic::periodic(copy(s))) std::abort();
    });
    const double bands_time = quorix_bench::best_time(3, [&] {
      if (!periodic::bands(copy(s), 1.0)) std::abort();
    });
    std::printf("solve %zu %.9g\neig %zu %.9g\nperiodic %zu %.9g\nbands %zu %.9g\n", n, solve, n, eig, n,
                transfer_time, n, bands_time);
  }
  threads::request(0);
}
