// Timings of the cylinder T-matrix for bench/cylinder.py: 64 symmetric axial
// wavenumbers, mmax 30, two achiral layers. Prints the block counts, then
// "name threads seconds" lines: the value on 1 and 4 threads and the
// pullback (all blocks) on 1 and 4 threads, best of 5.
#include <cstdio>
#include <vector>

#include "threads.hpp"
#include "tmatrix/cylinder/residual.hpp"

#include "timing.hpp"

namespace {

using quorix_core::Complex;
using quorix_core::coeffs::material::Material;
using namespace quorix_core::tmatrix::cylinder;
using namespace quorix_bench;

volatile double sink = 0.0;

}  // namespace

int main() {
  constexpr int pairs = 32;
  constexpr std::uint32_t mmax = 30;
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
  std::printf("blocks %zu %zu\n", record.blocks.size(), record.records.size());
  auto cot = quorix_core::numerics::memory::zeros(first->first.rows(), first->first.cols());
  for (std::size_t k = 0; k < cot->size(); ++k) cot->data()[k] = Complex(1.0, -0.5);

  for (std::size_t threads : {1u, 4u}) {
    quorix_core::threads::request(threads);
    const double value = best_time(5, [&] {
      auto r = cylinder(kzs, mmax, radii, materials, k0);
      sink = sink + r->first(0, 0).re;
    });
    const double pullback = best_time(5, [&] { sink = sink + record.pullback(*cot)->k0; });
    std::printf("value %zu %.6e\npullback %zu %.6e\n", threads, value, threads, pullback);
  }
}
