// Reduced incomplete-gamma values: a downward walk of 40 odd orders through
// Reduced::get at N = 0 and 10, by the series (|y| = 0.5) and by the closed
// form (|y| = 3), in ns per order against one upper_gamma value; and the loss
// of the even Kambe cache's recurrence inside whole spherical d = 2
// half-integer-order sums (ordinary split: no order table) against the same
// sums from singly evaluated Kambe integrals.
// Run: bench/native/run.sh reduced_walk [build-dir]
#include <cmath>
#include <cstdio>
#include <vector>

#include "lattice/reciprocal/half_integer_orders.hpp"
#include "lattice/reduced/reduced.hpp"
#include "special/integrals/gamma.hpp"
#include "timing.hpp"

namespace {

using namespace quorix_core;
using namespace quorix_core::lattice;
using numerics::jet::Jet;
using quorix_bench::seconds_per_repeat;

volatile double sink = 0.0;

constexpr int orders = 40;

double upper_gamma_ns(Complex x) {
  const auto run = [&] {
    double total = 0.0;
    for (int i = 0; i < orders; ++i) total += special::integrals::gamma::upper_gamma(0.5 - i, x).re;
    sink = sink + total;
  };
  return seconds_per_repeat(run, 2000) / orders * 1e9;
}

template <std::size_t N>
double walk_ns(Complex x, Complex y) {
  Jet<N> xj = Jet<N>::constant(x);
  Jet<N> yj = Jet<N>::constant(y);
  for (std::size_t i = 0; i < N; ++i) {
    xj.tangents[i] = {0.1 * double(i + 1), 0.0};
    yj.tangents[i] = {0.0, 0.05 * double(i + 1)};
  }
  const auto run = [&] {
    reduced::Reduced<N> r = reduced::Reduced<N>::create(xj, yj, reduced::SheetMode::Zero, 0.0);
    double total = 0.0;
    for (int i = 0; i < orders; ++i) total += r.get(1 - 2 * i).value.value.re;
    sink = sink + total;
  };
  return seconds_per_repeat(run, 2000) / orders * 1e9;
}

// The spherical d = 2 sum H of one reciprocal vector beta (k = 1, real split
// eta, lattice plane at distance r_z), once through the Kambe cache and once
// from single Kambe integrals of the same arguments; the relative difference.
double recurrence_loss(std::uint32_t l, std::int32_t m, double bx, double by, double eta, double rz) {
  const Complex k{1.0, 0.0};
  const double q = bx * bx + by * by;
  const Complex x{(q - 1.0) / (2.0 * eta * eta), 0.0};
  const Complex w_arg = k * rz;
  const Complex y = (w_arg * eta) * (w_arg * eta);
  const double kappa2 = 1.0 - q;
  // Real k and eta: evanescent orders on sheet 0, propagating ones follow phase -pi.
  const reduced::SheetMode mode = kappa2 > 0.0 ? reduced::SheetMode::FollowPhase : reduced::SheetMode::Zero;
  reciprocal::SphericalRule<0> rule;
  rule.l = l;
  rule.m = m;
  rule.w.value = w_arg;
  rule.s.value = {q, 0.0};
  const double s = m < 0 ? -1.0 : 1.0;
  rule.p.value = {bx, s * by};
  const std::int32_t a = static_cast<std::int32_t>(l) - (m < 0 ? -m : m);
  const Complex c0{1.0 / (std::sqrt(2.0) * eta), 0.0};
  const reciprocal::SheetRule sheet_rule;
  reduced::Reduced<0> state =
      reduced::Reduced<0>::create(Jet<0>::constant(x), Jet<0>::constant(y), mode, -3.141592653589793);
  const Complex h = reciprocal::half_integer_orders<0>(a, c0, {eta, 0.0}, rule, sheet_rule, nullptr)(state).value;
  if (!state.values().kambe_cache()) return 0.0;
  // The same sum from single Kambe integrals.
  const auto& cache = *state.values().kambe_cache();
  const Complex w = reduced::polar_sqrt(y);
  Complex reference;
  Complex c = c0;
  for (std::int32_t d = 0; d <= a; ++d) {
    const Complex coefficient = rule.coefficient(d).value;
    if (coefficient.re != 0.0 || coefficient.im != 0.0) {
      const std::int32_t n = 1 - 2 * d;
      const Complex kambe =
          special::integrals::kambe::kambe_with_bound(n - 1, cache.argument(), cache.lower_limit()).value;
      const Complex value = (kambe * state.values().kambe_sign()) * numerics::powi(w, n);
      reference = reference + coefficient * (value * c);
    }
    if (d < a) c = c * (Complex{eta, 0.0} * Complex{2.0 * eta, 0.0});
  }
  return numerics::abs(h - reference) / numerics::abs(reference);
}

}  // namespace

int main() {
  const Complex x{0.9, -0.4};
  const double gamma = upper_gamma_ns(x);
  std::printf("one upper_gamma value (degrees 1/2 .. -39/2): %.0f ns\n", gamma);
  std::printf("%-32s %10s %8s\n", "walk of 40 odd orders via get", "ns/order", "ratio");
  const auto line = [&](const char* label, double ns) { std::printf("%-32s %10.0f %8.2f\n", label, ns, ns / gamma); };
  line("series |y| = 0.5, N = 0", walk_ns<0>(x, {0.3, 0.4}));
  line("series |y| = 0.5, N = 10", walk_ns<10>(x, {0.3, 0.4}));
  line("closed form |y| = 3, N = 0", walk_ns<0>(x, {1.8, 2.4}));
  line("closed form |y| = 3, N = 10", walk_ns<10>(x, {1.8, 2.4}));
  std::printf("target: series walk at most 2x one upper_gamma\n\n");

  std::printf("recurrence loss in spherical d = 2 sums (k = 1, eta = 0.6, |k eta r_z|^2 = 1.02 and 1.2)\n");
  std::printf("%4s %10s %10s\n", "l", "|y|=1.02", "|y|=1.2");
  for (std::uint32_t l : {2u, 4u, 8u, 12u, 16u, 20u}) {
    double worst[2] = {0.0, 0.0};
    int j = 0;
    for (double y_abs : {1.02, 1.2}) {
      const double rz = std::sqrt(y_abs) / 0.6;
      for (std::int32_t m : {0, 1, static_cast<std::int32_t>(l / 2), -static_cast<std::int32_t>(l)})
        for (auto [bx, by] : {std::pair{0.3, 0.1}, {1.3, -0.4}, {-2.1, 3.2}, {6.0, 1.0}})
          worst[j] = std::fmax(worst[j], recurrence_loss(l, m, bx, by, 0.6, rz));
      ++j;
    }
    std::printf("%4u %10.1e %10.1e\n", l, worst[0], worst[1]);
  }
  return 0;
}
