// Timings of the cylinder T-matrix for bench/cylinder.py: 64 symmetric axial
// wavenumbers, mmax 30, two achiral layers. Prints the block counts, then
// "name threads seconds" lines, best of 5 on 1 and 4 threads:
//   value     the call, the previous T and record freed before it (untimed)
//   kept      the call with the previous T and record alive until it returns
//             and freed then (the pattern t = f()), freeing included
//   release   freeing one T with its record
//   pages     the part of a value call the operating system does in any case:
//             a fresh N x N matrix with one entry written in every column,
//             which faults in the same pages as the diagonal blocks
//   pullback  the pullback (all blocks)
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "numerics/parallel.hpp"
#include "threads.hpp"
#include "tmatrix/cylinder/residual.hpp"

#include "timing.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::Matrix;
using quorix_core::coeffs::material::Material;
using namespace quorix_core::tmatrix::cylinder;
using namespace quorix_bench;

volatile double sink = 0.0;

// Columns whose diagonal entries one task of the page timing writes.
constexpr std::size_t columns_per_task = 64;

}  // namespace

int main() {
  constexpr int pairs = 32;
  constexpr std::uint32_t mmax = 30;
  constexpr int repeats = 5;
  std::vector<double> kzs;
  for (int i = 0; i < pairs; ++i) kzs.push_back(0.03 + i * (1.77 / (pairs - 1)));
  for (int i = 0; i < pairs; ++i) kzs.push_back(-kzs[static_cast<std::size_t>(i)]);
  const std::vector<double> radii{0.6, 1.0};
  const std::vector<Material> materials{{Complex(4.0, 0.1), Complex(1.0), Complex()},
                                        {Complex(2.25), Complex(1.0), Complex()},
                                        {Complex(1.0), Complex(1.0), Complex()}};
  const double k0 = 2.0;

  auto first = cylinder(kzs, mmax, radii, materials, k0);
  if (!first) {
    std::printf("error %s\n", first.error().text().c_str());
    return 1;
  }
  const CylinderResidual& record = first->second;
  const std::size_t n = first->first.rows();
  std::printf("blocks %zu %zu\n", record.blocks.size(), record.records.size());
  auto cot = quorix_core::numerics::memory::zeros(n, n);
  for (std::size_t k = 0; k < cot->size(); ++k) cot->data()[k] = Complex(1.0, -0.5);

  using Made = std::pair<Matrix, CylinderResidual>;
  for (std::size_t threads : {1u, 4u}) {
    quorix_core::threads::request(threads);
    std::optional<Made> previous;
    double value = 1e300, kept = 1e300, release = 1e300, pages = 1e300;
    for (int r = 0; r < repeats; ++r) {
      previous.reset();
      value = std::min(value, time_once([&] { previous.emplace(std::move(*cylinder(kzs, mmax, radii, materials, k0))); }));
      kept = std::min(kept, time_once([&] {
        Made made = std::move(*cylinder(kzs, mmax, radii, materials, k0));
        sink = sink + made.first(0, 0).re;
        previous.emplace(std::move(made));  // frees the previous one
      }));
      release = std::min(release, time_once([&] { previous.reset(); }));
      std::optional<Matrix> fresh;
      pages = std::min(pages, time_once([&] {
        fresh.emplace(std::move(*quorix_core::numerics::memory::sparse_zeros(n, n)));
        (void)quorix_core::numerics::parallel::try_for_each(n, columns_per_task, true, [&](std::size_t c) {
          (*fresh)(c, c) = Complex(1.0);
          return quorix_core::Status{};
        });
      }));
    }
    const double pullback = best_time(repeats, [&] { sink = sink + record.pullback(*cot)->k0; });
    std::printf("value %zu %.6e\nkept %zu %.6e\nrelease %zu %.6e\npages %zu %.6e\npullback %zu %.6e\n", threads,
                value, threads, kept, threads, release, threads, pages, threads, pullback);
  }
}
