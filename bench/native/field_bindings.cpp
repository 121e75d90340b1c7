// The core side of bench/field_bindings.py: on one thread, the field operator
// of every mode of degrees 1..9 at the origin (198 modes, helicity, outgoing,
// k = 1.5) at the points read from stdin (P rows of three little-endian
// doubles, P the argument), and the operator's pullback of the constant
// cotangent 0.5 + 0.25i. Prints "name seconds" lines, best of five.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fields/field.hpp"
#include "threads.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace fields = quorix_core::fields;
namespace basis = quorix_core::basis;

namespace {

volatile double sink = 0.0;

basis::SwBasis make_basis() {
  basis::SwBasis b;
  b.positions = {{0.0, 0.0, 0.0}};
  for (std::uint32_t l = 1; l <= 9; ++l)
    for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
      for (std::uint8_t p : {1, 0}) b.modes.push_back({0, l, m, p});
  return b;
}

const basis::Wavenumbers ks = {Complex{1.5, 0.0}, Complex{1.5, 0.0}};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  std::vector<basis::Position> points(n);
  if (std::fread(points.data(), sizeof(basis::Position), n, stdin) != n) return 1;
  quorix_core::threads::request(1);
  auto once = [&] { return fields::field_operator(make_basis(), points, ks, true, true); };
  auto op = once();
  if (!op) {
    std::fprintf(stderr, "%s\n", op.error().text().c_str());
    return 1;
  }
  std::printf("operator %.6f\n", quorix_bench::best_time(5, [&] { sink = sink + (*once()).matrix(0, 0).re; }));
  auto cotangent = quorix_core::numerics::memory::zeros(3 * n, op->residual.waves().mode_count());
  for (std::size_t i = 0; i < cotangent->size(); ++i) cotangent->data()[i] = Complex{0.5, 0.25};
  std::printf("pullback %.6f\n", quorix_bench::best_time(5, [&] {
                auto g = op->residual.pullback(*cotangent);
                sink = sink + g->ks[0].re;
              }));
  quorix_core::threads::request(0);
  return 0;
}
