// Times tr_value for 400 plane modes in 200 transverse groups and 400
// illuminations, and illuminate for a contractive junction of n = 1024 with
// m = 4 illuminations, both on one thread. Prints lines "name seconds" (best of 5).
#include <cstdio>
#include <cstdlib>

#include "random_matrix.hpp"
#include "smatrix/illuminate.hpp"
#include "smatrix/tr/powers.hpp"
#include "threads.hpp"
#include "timing.hpp"

using namespace quorix_core;
using namespace quorix_core::smatrix;

// Takes the matrix by value, multiplies each element by scale in place and returns it; every
// caller below passes 0.5 / n, so the factor shrinks as the block size grows.
static Matrix scaled(Matrix m, double scale) {
  for (std::size_t k = 0; k < m.size(); ++k) m.data()[k] = m.data()[k] * scale;
  return m;
}

int main() {
  threads::request(1);
  {
    const std::size_t n = 400, groups = 200, c = 400;
    const Matrix t = scaled(quorix_bench::random_matrix(n, n, 1), 0.5 / n);
    const Matrix r = scaled(quorix_bench::random_matrix(n, n, 2), 0.5 / n);
    const Matrix incident = quorix_bench::random_matrix(n, c, 3);
    tr::TrPorts ports;
    // 200 transverse groups, each holding q = (0.004 g, 0.1).
    for (std::size_t g = 0; g < groups; ++g) ports.q.push_back({0.004 * static_cast<double>(g), 0.1});
    // Mode i goes to group i / 2 with polarization i % 2, so each group holds two modes: i = 5
    // lands in group 2 with polarization 1.
    for (std::size_t i = 0; i < n; ++i) ports.modes.push_back({i / 2, static_cast<std::uint8_t>(i % 2)});
    ports.ks = {{{Complex{1.5}, Complex{1.5}}, {Complex{1.2}, Complex{1.2}}}};
    ports.zs = {Complex{1.0 / 1.5}, Complex{1.0 / 1.2}};
    ports.helicity = false;
    const double seconds = quorix_bench::best_time(5, [&] {
      // A failed call aborts, so a fast error return can never be timed as a result.
      if (!tr::tr_value({t.view(), r.view()}, incident, ports)) std::abort();
    });
    std::printf("tr_value %.9g\n", seconds);
  }
  {
    const std::size_t n = 1024, m = 4;
    illuminate::BlockViews lower, upper;
    // The views in lower and upper do not hold the data, so these matrices must outlive every
    // timed call.
    Matrix blocks[8];
    for (std::size_t b = 0; b < 8; ++b) {
      // Blocks 0 to 3 fill lower and blocks 4 to 7 fill upper.
      blocks[b] = scaled(quorix_bench::random_matrix(n, n, 10 + b), 0.5 / n);
      (b < 4 ? lower[b] : upper[b - 4]) = blocks[b].view();
    }
    const Matrix u = quorix_bench::random_matrix(n, m, 20), v = quorix_bench::random_matrix(n, m, 21);
    const double seconds = quorix_bench::best_time(5, [&] {
      // Each round clones u and v, so the copies are inside the timing.
      auto fields = illuminate::illuminate(lower, upper, *u.try_clone(), *v.try_clone());
      // Aborts when the junction fell back to the Lu factor, so only the other factor kind is ever
      // timed.
      if (!fields || fields->residual.junction().kind() == solve::FactorKind::Lu) std::abort();
    });
    std::printf("illuminate %.9g\n", seconds);
  }
  threads::request(0);
}
