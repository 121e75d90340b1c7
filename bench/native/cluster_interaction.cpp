// Timings of the cluster interaction against their references, printed as
// ratios (one thread throughout, our pool and OpenBLAS alike):
//   solve_interacting (n = 1000, 2000; 20 blocks) / one bare zgesv of I - T C
//   with the n columns of T as right-hand sides;
//   factorize / one more recorded illumination column with the kept factor
//   (n = 1000).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/residuals.hpp"
#include "linalg/lapack.hpp"
#include "linalg/products.hpp"
#include "threads.hpp"

#include "random_matrix.hpp"
#include "timing.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::Matrix;
using namespace quorix_core::cluster::interaction;
using quorix_core::linalg::lapack::lapack_int;
using namespace quorix_bench;

// Block size is n / 20: 50 for n = 1000 and 100 for n = 2000.
constexpr std::size_t block_count = 20;

struct Cluster {
  std::vector<Matrix> blocks;
  Matrix coupling;
  std::size_t n;

  // Local blocks are scaled by 0.5 and the coupling by 0.5 / sqrt(n), one random matrix per block
  // and one for the coupling.
  explicit Cluster(std::size_t n) : n(n) {
    const std::size_t size = n / block_count;
    for (std::size_t k = 0; k < block_count; ++k) blocks.push_back(scaled(random_matrix(size, size, k), 0.5));
    coupling = scaled(random_matrix(n, n, 99), 0.5 / std::sqrt(static_cast<double>(n)));
  }
  static Matrix scaled(Matrix m, double s) {
    for (std::size_t e = 0; e < m.size(); ++e) m.data()[e] = m.data()[e] * s;
    return m;
  }
  // Deep copies, because interaction_blocks and LocalMatrix::from_blocks take their blocks by
  // value.
  std::vector<Matrix> block_copies() const {
    std::vector<Matrix> out;
    for (const Matrix& b : blocks) out.push_back(std::move(*b.try_clone()));
    return out;
  }
  // Places the blocks along the diagonal at a running offset: for n = 1000, block k fills rows and
  // columns 50k to 50k + 49, and every other entry stays zero.
  Matrix dense_local() const {
    Matrix t = std::move(*quorix_core::numerics::memory::zeros(n, n));
    std::size_t o = 0;
    for (const Matrix& b : blocks) {
      for (std::size_t j = 0; j < b.cols(); ++j) {
        for (std::size_t i = 0; i < b.rows(); ++i) t(o + i, o + j) = b(i, j);
      }
      o += b.rows();
    }
    return t;
  }
};

// One bare zgesv of I - T C with right-hand sides T, on copies.
struct Zgesv {
  // Forms I - T C and keeps T once, outside any timing; a and b are sized for the per-call working
  // copies.
  explicit Zgesv(const Cluster& c) : n(static_cast<lapack_int>(c.n)), pivots(c.n) {
    t = c.dense_local();
    system = std::move(*quorix_core::linalg::product_views(view(t), view(c.coupling)));
    for (std::size_t e = 0; e < system.size(); ++e) system.data()[e] = -system.data()[e];
    for (std::size_t i = 0; i < c.n; ++i) system(i, i) += Complex(1.0, 0.0);
    a.resize(system.size());
    b.resize(t.size());
  }
  // zgesv overwrites A with its LU factors and B with the solution, so each call first restores
  // them from system and t; the copying is inside the timed call.
  void operator()() {
    std::copy(system.data(), system.data() + system.size(), a.begin());
    std::copy(t.data(), t.data() + t.size(), b.begin());
    lapack_int info = 0;
    quorix_core::linalg::lapack::scipy_zgesv_(&n, &n, a.data(), &n, pivots.data(), b.data(), &n, &info);
  }

  lapack_int n;
  Matrix t, system;
  std::vector<Complex> a, b;
  std::vector<lapack_int> pivots;
};

// Our side is also timed with its input copies, block_copies and the coupling clone, so both sides
// include copying.
void bench_solve(std::size_t n, int rounds) {
  const Cluster cluster(n);
  Zgesv reference_call(cluster);
  double reference = 1e300, ours = 1e300;
  // Interleaved rounds, best of each: the machine may be shared.
  for (int round = 0; round < rounds; ++round) {
    reference = std::min(reference, time_once(reference_call));
    ours = std::min(ours, time_once([&] {
      // Blocks and coupling are fresh copies each round, since interaction_blocks consumes them.
      auto r = interaction_blocks(cluster.block_copies(), std::move(*cluster.coupling.try_clone()));
      if (!r.ok()) std::printf("solve_interacting failed: %s\n", r.error().text().c_str());
    }));
  }
  std::printf("solve_interacting n=%zu (%zu blocks): %.3f s, zgesv %.3f s, ratio %.3f (target <= 1.3)\n", n,
              block_count, ours, reference, ours / reference);
}

// Factorize is timed from fresh copies, best of three; the factor used for recording is built once
// outside the timing.
void bench_column() {
  const Cluster cluster(1000);
  double factorize = 1e300;
  for (int round = 0; round < 3; ++round) {
    factorize = std::min(factorize, time_once([&] {
      auto local = LocalMatrix::from_blocks(cluster.block_copies());
      auto f = InteractionFactor::factorize(std::move(*local), std::move(*cluster.coupling.try_clone()));
      if (!f.ok()) std::printf("factorize failed\n");
    }));
  }
  auto local = LocalMatrix::from_blocks(cluster.block_copies());
  // The factor is shared once, and each timed record adds one 1000 x 1 illumination column to it.
  auto factor = *InteractionFactor::share(
      std::move(*InteractionFactor::factorize(std::move(*local), std::move(*cluster.coupling.try_clone()))));
  const Matrix incident = random_matrix(1000, 1, 5);
  const double column = best_time(20, [&] {
    auto r = InteractionFactor::record(factor, std::move(*incident.try_clone()));
    if (!r.ok()) std::printf("record failed\n");
  });
  std::printf("one more column n=1000: %.5f s, factorize %.3f s, factorize/column %.1f (target >= 20)\n", column,
              factorize, factorize / column);
}

}  // namespace

int main() {
  // One thread for OpenBLAS and for the library's pool alike, so both ratios compare
  // single-threaded work.
  quorix_core::linalg::lapack::scipy_openblas_set_num_threads(1);
  quorix_core::threads::REQUESTED.store(1);
  bench_solve(1000, 3);
  bench_solve(2000, 2);
  bench_column();
  return 0;
}
