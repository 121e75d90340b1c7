// Times the combination of two S-matrices and its pullback at the block sizes
// given, on 1 and 4 threads, and the junction solve of a contractive n = 2048,
// m = 4 system by with_threshold against the dense factor. Prints lines
// "name n threads seconds" (best of 3).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "random_matrix.hpp"
#include "smatrix/compose.hpp"
#include "smatrix/solve.hpp"
#include "threads.hpp"
#include "timing.hpp"

using namespace quorix_core;
using namespace quorix_core::smatrix;

static SMatrixBlocks contractive(std::size_t n, std::uint64_t seed) {
  SMatrixBlocks s;
  const double scale = 0.5 / static_cast<double>(n);
  for (std::size_t b = 0; b < 4; ++b) {
    s[b] = quorix_bench::random_matrix(n, n, seed + b);
    for (std::size_t k = 0; k < s[b].size(); ++k) s[b].data()[k] = s[b].data()[k] * scale;
  }
  return s;
}

static SMatrixBlocks copy(const SMatrixBlocks& s) {
  SMatrixBlocks out;
  for (std::size_t b = 0; b < 4; ++b) out[b] = *s[b].try_clone();
  return out;
}

int main(int argc, char** argv) {
  for (int a = 1; a < argc; ++a) {
    const std::size_t n = std::strtoull(argv[a], nullptr, 10);
    const SMatrixBlocks l = contractive(n, 1), u = contractive(n, 10), c = contractive(n, 20);
    for (std::size_t threads : {1u, 4u}) {
      threads::request(threads);
      const double value = quorix_bench::best_time(3, [&] {
        if (!compose::add(copy(l), copy(u))) std::abort();
      });
      auto record = compose::add(copy(l), copy(u));
      const double pullback = quorix_bench::best_time(3, [&] {
        if (!record->residual.pullback(c)) std::abort();
      });
      std::printf("add %zu %zu %.9g\npullback %zu %zu %.9g\n", n, threads, value, n, threads, pullback);
    }
  }
  // Junction of n = 2048 with 4 right-hand sides and contractive blocks.
  threads::request(1);
  const std::size_t n = 2048;
  Matrix a = quorix_bench::random_matrix(n, n, 31), b = quorix_bench::random_matrix(n, n, 32);
  for (Matrix* m : {&a, &b})
    for (std::size_t k = 0; k < m->size(); ++k) m->data()[k] = m->data()[k] * (0.9 / static_cast<double>(n));
  const Matrix r = quorix_bench::random_matrix(n, 4, 33);
  const double iterative = quorix_bench::best_time(3, [&] {
    auto s = solve::InternalSolve::with_threshold(a, b, *r.try_clone());
    if (!s || s->kind() == solve::FactorKind::Lu) std::abort();
  });
  const double dense = quorix_bench::best_time(3, [&] {
    if (!solve::InternalSolve::lu(*solve::internal_operator(a, b), *r.try_clone())) std::abort();
  });
  std::printf("threshold %zu 1 %.9g\ndense %zu 1 %.9g\n", n, iterative, n, dense);
  threads::request(0);
}
