// Spherical lattice expansion of modes(6) (helicity, 96 modes) at 4 positions
// over a 2D lattice at complex k:
//   - one thread against the floor: its distinct lattice sums (every slot of
//     degree <= 12 at every distinct shift) evaluated one by one through the
//     lattice-sum request (target <= 1.1x);
//   - the speed-up on N threads (target >= 0.6 N);
//   - pullback and pushforward against the value on one thread (target <= 3x
//     for the pullback).
// Run: bench/native/run.sh sw_lattice_expansion [build-dir]
#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "lattice/evaluate.hpp"
#include "sw/lattice_expansion.hpp"
#include "sw/modes.hpp"
#include "threads.hpp"
#include "timing.hpp"

namespace {

using namespace quorix_core;
using namespace quorix_core::sw;
using quorix_bench::best_time;

// Sets both the mode list, modes(6), and the degree 2 * lmax = 12 of the lattice sums in the
// floor.
constexpr std::uint32_t lmax = 6;

// Repeats every label of modes(lmax) at each position, so the modes come grouped by position: all
// labels of position 0 first, then all of position 1.
basis::SwBasis basis_of(const std::vector<basis::Position>& positions) {
  basis::SwBasis b;
  b.positions = positions;
  const std::vector<Mode> labels = *modes(lmax);
  for (std::uint64_t p = 0; p < positions.size(); ++p)
    for (const Mode& m : labels) b.modes.push_back(Mode{p, m.l, m.m, m.polarization});
  return b;
}

}  // namespace

int main() {
  // Two lattice vectors in the xy plane with z = 0, and dimension 2.
  const lattice::cell::BlochLattice lattice =
      *lattice::cell::BlochLattice::from_array({{{1.1, 0.15, 0}, {-0.25, 0.95, 0}}}, {0.3, -0.2, 0}, 2);
  const std::vector<basis::Position> positions = {
      {0.0, 0.0, 0.0}, {0.31, -0.12, 0.2}, {-0.22, 0.27, -0.15}, {0.1, 0.35, 0.3}};
  const basis::SwBasis b = basis_of(positions);
  const basis::Wavenumbers ks = {Complex{2.1, 0.05}, Complex{2.1, 0.05}};
  // Prepared once, outside every timing, so only value, pushforward and pullback are measured.
  const expansion::LatticeExpansionResidual record =
      *expansion::LatticeExpansionResidual::prepare(b, b, ks, true, lattice, {});

  // The distinct shifts source - destination.
  std::vector<std::array<double, 3>> shifts;
  // The 16 ordered pairs of the 4 positions include 4 diagonal pairs, which all give (0, 0, 0) and
  // are kept once, so at most 13 shifts remain; the match is exact, and the linear search is cheap
  // at this size.
  for (const auto& at : positions) {
    for (const auto& from : positions) {
      const std::array<double, 3> s = {from[0] - at[0], from[1] - at[1], from[2] - at[2]};
      if (std::find(shifts.begin(), shifts.end(), s) == shifts.end()) shifts.push_back(s);
    }
  }
  const std::uint32_t degree = 2 * lmax;
  // For each shift, l runs from 0 to 12 and m from -l to l, which is 169 sums, the same (degree +
  // 1)^2 that the count printed below uses; with 13 shifts that is 2197 sums.
  const auto floor = [&] {
    for (const auto& s : shifts)
      for (std::uint32_t l = 0; l <= degree; ++l)
        for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
          (void)lattice::evaluate_shared<0>({0, l, m}, lattice, s, lattice::SumPart::whole, 0, nullptr, ks[0],
                                            Complex{});
  };

  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The cotangent for the pullback has one entry per destination and source mode and is filled
  // with random complex numbers; seed 1 gives the same values on every run.
  numerics::memory::Matrix g = *numerics::memory::zeros(b.modes.size(), b.modes.size());
  for (std::size_t i = 0; i < g.size(); ++i) g.data()[i] = Complex{u(rng), u(rng)};
  // Every position gets the same tangent in dr, while ds differs at position 1, so the source and
  // destination tangents are not equal.
  const std::vector<basis::Position> dr(positions.size(), basis::Position{0.1, -0.2, 0.05});
  std::vector<basis::Position> ds = dr;
  ds[1] = {0.0, 0.3, 0.0};
  const std::vector<double> bloch = {0.2, 0.1};
  const std::vector<std::vector<double>> rows = {{0.1, 0.0}, {0.0, -0.1}};

  std::printf("lattice expansion: modes(%u) helicity at %zu positions (%zu x %zu), 2D lattice, k = 2.1 + 0.05i\n",
              lmax, positions.size(), b.modes.size(), b.modes.size());
  threads::request(1);
  // The one-thread times are measured first because every later speed-up divides them by the
  // multi-thread time.
  const double t_floor = best_time(3, floor);
  const double t_value = best_time(3, [&] { (void)record.value(); });
  const double t_push = best_time(3, [&] { (void)record.pushforward(dr, ds, {}, bloch, rows); });
  const double t_pull = best_time(3, [&] { (void)record.pullback(g); });
  std::printf("one thread: floor (%zu distinct sums one by one) %.1f ms, value %.1f ms: %.2fx (target <= 1.1)\n",
              shifts.size() * (degree + 1) * (degree + 1), 1e3 * t_floor, 1e3 * t_value, t_value / t_floor);
  std::printf("one thread: pullback %.1f ms = %.2fx value (target <= 3), pushforward %.1f ms = %.2fx value\n",
              1e3 * t_pull, t_pull / t_value, 1e3 * t_push, t_push / t_value);

  // Never below 1; counts above the hardware are skipped, and when most is 2 the count 2 is
  // measured twice.
  const std::size_t most = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  for (const std::size_t t : {std::size_t{2}, std::size_t{4}, most}) {
    if (t > most) continue;
    threads::request(t);
    const double value = best_time(3, [&] { (void)record.value(); });
    const double pull = best_time(3, [&] { (void)record.pullback(g); });
    std::printf("%zu threads: value speed-up %.2f, pullback speed-up %.2f (target >= %.1f)\n", t, t_value / value,
                t_pull / pull, 0.6 * static_cast<double>(t));
  }
  threads::request(0);
  return 0;
}
