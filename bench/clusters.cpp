// Dense sphere clusters: sphere_cluster for S = 50 and 100 spheres at lmax 4
// (N = 1200, 2400) against one bare zgesv of the same N with N right-hand
// sides at the same thread count, the split of the cluster's time (sphere
// T-matrices, coupling fill, LU, solve), and the coupling fill on `threads`
// threads against one.
//   usage: clusters [threads] [repeats]
// Targets: total / zgesv <= 1.3; fill speed-up on 8 threads >= 5.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "cluster/interaction/local_matrix.hpp"
#include "cluster/interaction/residuals.hpp"
#include "cluster/spheres.hpp"
#include "coeffs/material.hpp"
#include "linalg/lapack.hpp"
#include "sw/modes.hpp"
#include "threads.hpp"

using namespace quorix_core;
using namespace quorix_core::cluster::spheres;
namespace lp = quorix_core::linalg::lapack;

namespace {

// With t = modes(lmax).size() modes per sphere, each system below has dimension N = t * S.
constexpr std::uint32_t lmax = 4;
// Real wavenumber used for the whole cluster, the sphere T-matrices and the translation tables,
// there as Complex{k0, 0.0}.
constexpr double k0 = 1.0;

// Parallel per-sphere vectors: entry s of each belongs to sphere s.
struct Inputs {
  std::vector<double> radii;
  std::vector<Complex> epsilon;
  std::vector<Position> positions;
};

// S spheres of radius 0.4 on a cubic grid of spacing 1.
Inputs grid(std::size_t count) {
  Inputs in;
  // The grid side is the cube root rounded up, so 50 spheres use a 4 x 4 x 4 grid filled from x
  // fastest, and sphere 49 sits at (1, 0, 3); 100 spheres use side 5 and fill four layers. Radius
  // 0.4 at spacing 1 leaves a gap of 0.2 between neighbours.
  const std::size_t side = static_cast<std::size_t>(std::ceil(std::cbrt(static_cast<double>(count))));
  for (std::size_t s = 0; s < count; ++s) {
    in.radii.push_back(0.4);
    // The real part cycles 2.00 to 2.06 with period 7 (sphere 9 gets 2.02 + 0.05i), so the spheres
    // are not all identical.
    in.epsilon.push_back({2.0 + 0.01 * double(s % 7), 0.05});
    in.positions.push_back({double(s % side), double((s / side) % side), double(s / (side * side))});
  }
  return in;
}

// Wall-clock seconds of one call of f.
template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Minimum over repeats calls; with repeats <= 0 the result stays 1e300.
template <class F>
double best_of(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, f());
  return best;
}

// Any failure ends the process with status 1, so no later timing is taken on a failed result.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// The coupling fill of the cluster, as sphere_cluster does it.
double fill_seconds(const Inputs& in, const sw::plan::TranslationPlan& plan, std::size_t t) {
  // The t passed in from main is the number of modes per sphere, not a thread count; the fill runs
  // on the threads set in threads::REQUESTED. The callback fills the block of pair (i, j) from the
  // displacement of sphere i from sphere j, and an error from plan.values is returned as its
  // Status, which fails the check below.
  return timed([&] {
    auto c = coupling_matrix(in.radii.size(), t, [&](std::size_t i, std::size_t j, std::span<Complex> out) -> Status {
      const Position& a = in.positions[i];
      const Position& b = in.positions[j];
      auto table = plan.values({a[0] - b[0], a[1] - b[1], a[2] - b[2]}, true, Complex{k0, 0.0});
      if (!table) return std::move(table).error();
      plan.evaluate_table(*table, out);
      return {};
    });
    check(c.ok(), "coupling fill");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t budget = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  // Budget of the library's own pool; OpenBLAS gets its thread count separately, only around the
  // reference zgesv.
  threads::REQUESTED.store(budget);
  // Each line as soon as it is measured, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("thread budget %zu, best of %d, lmax %u\n", budget, repeats, lmax);

  const auto modes = *sw::modes(lmax);
  const std::size_t t = modes.size();
  // One translation plan from the mode list to itself, built before any timing and reused by every
  // fill measurement.
  auto plan = sw::plan::TranslationPlan::between(modes, modes, true);
  check(plan.ok(), "plan");

  for (std::size_t count : {50u, 100u}) {
    const Inputs in = grid(count);
    const std::size_t n = t * count;

    // End-to-end time of the whole cluster, the quantity compared with zgesv.
    const double total = best_of(repeats, [&] {
      return timed([&] { check(sphere_cluster(lmax, k0, in.radii, in.epsilon, in.positions).ok(), "cluster"); });
    });

    // The split: the same steps one by one.
    const double spheres = best_of(repeats, [&] {
      return timed([&] {
        for (std::size_t s = 0; s < count; ++s) {
          // One radius and two materials per sphere: the sphere's own epsilon in the first entry,
          // unit values in the second. The loop handles the spheres one after another.
          const coeffs::material::Material materials[] = {{in.epsilon[s], {1.0, 0.0}, {0.0, 0.0}},
                                                          {{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}}};
          check(tmatrix::sphere::sphere(lmax, k0, std::vector<double>{in.radii[s]}, materials).ok(), "sphere");
        }
      });
    });
    const double fill = best_of(repeats, [&] { return fill_seconds(in, *plan, t); });
    double lu = 1e300, solve = 1e300;
    for (int r = 0; r < repeats; ++r) {
      // Rebuilt each round because the factorization below takes the local blocks and the coupling
      // by move.
      auto parts = cluster_parts(lmax, k0, in.radii, in.epsilon, in.positions);
      check(parts.ok(), "parts");
      std::vector<Matrix> blocks;
      // Deep copies of the local blocks, kept for the right-hand side after parts->local has been
      // moved into the LocalMatrix.
      for (const Matrix& b : parts->local) blocks.push_back(std::move(*b.try_clone()));
      auto local = cluster::interaction::LocalMatrix::from_blocks(std::move(parts->local));
      check(local.ok(), "local");
      // Held in an optional so that the factor made inside the timed lambda outlives it and can be
      // solved with afterwards.
      std::optional<Result<cluster::interaction::InteractionFactor>> factor;
      lu = std::min(lu, timed([&] {
                      factor.emplace(cluster::interaction::InteractionFactor::factorize(std::move(*local),
                                                                                         std::move(parts->coupling)));
                    }));
      check(factor->ok(), "factor");
      // Block-diagonal N x N right-hand side with sphere s's block at rows and columns s*t to s*t
      // + t - 1, matching the reference's N right-hand sides.
      Matrix rhs = std::move(*numerics::memory::zeros(n, n));
      for (std::size_t s = 0; s < count; ++s) {
        for (std::size_t j = 0; j < t; ++j) {
          for (std::size_t i = 0; i < t; ++i) rhs(s * t + i, s * t + j) = blocks[s](i, j);
        }
      }
      // solve_system takes rhs by move, which is why it is rebuilt in every round.
      solve = std::min(solve, timed([&] { check((*factor)->solve_system(std::move(rhs)).ok(), "solve"); }));
    }

    // One bare zgesv of N with N right-hand sides, OpenBLAS on the same threads.
    const double reference = best_of(repeats, [&] {
      // A dense test matrix with n added on the diagonal, and the identity as the N right-hand
      // sides.
      Matrix a = std::move(*numerics::memory::zeros(n, n));
      Matrix b = std::move(*numerics::memory::zeros(n, n));
      for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] = {std::sin(0.37 * double(e)), std::cos(0.11 * double(e))};
      for (std::size_t i = 0; i < n; ++i) a(i, i) += Complex{double(n), 0.0};
      for (std::size_t i = 0; i < n; ++i) b(i, i) = {1.0, 0.0};
      std::vector<int> pivots(n);
      const int nn = static_cast<int>(n);
      int info = 0;
      // OpenBLAS runs at the budget only for this call and is set back to one thread after it. The
      // sleep lies outside the timed region and keeps the BLAS threads' activity after the call
      // out of the next measurement.
      lp::scipy_openblas_set_num_threads(static_cast<int>(budget));
      const double s = timed([&] { lp::scipy_zgesv_(&nn, &nn, a.data(), &nn, pivots.data(), b.data(), &nn, &info); });
      lp::scipy_openblas_set_num_threads(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // A nonzero info from zgesv ends the run.
      check(info == 0, "zgesv");
      return s;
    });

    std::printf("S %3zu N %4zu: total %8.1f ms, zgesv %8.1f ms, ratio %.2f (target <= 1.3)\n", count, n,
                total * 1e3, reference * 1e3, total / reference);
    std::printf("        split: T-matrices %.1f ms (one thread), coupling fill %.1f ms, LU %.1f ms, solve %.1f ms\n",
                spheres * 1e3, fill * 1e3, lu * 1e3, solve * 1e3);

    // The budget is restored after the one-thread fill so that the many-thread fill and the next
    // cluster size run at the full budget.
    threads::REQUESTED.store(1);
    const double fill_one = best_of(repeats, [&] { return fill_seconds(in, *plan, t); });
    threads::REQUESTED.store(budget);
    const double fill_many = best_of(repeats, [&] { return fill_seconds(in, *plan, t); });
    std::printf("        coupling fill: 1 thread %.1f ms, %zu threads %.1f ms, speed-up %.2f (target >= 5 on 8)\n",
                fill_one * 1e3, budget, fill_many * 1e3, fill_one / fill_many);
  }
  return 0;
}
