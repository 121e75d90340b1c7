// Timings of the scaled gamma ladder against fresh incomplete gamma values, and
// of erfc by modulus band. Built and run by bench/gamma_ladder.py.
#include <cmath>
#include <cstdio>
#include <vector>

#include "special/faddeeva.hpp"
#include "special/integrals/gamma.hpp"
#include "timing.hpp"

using quorix_core::Complex;
namespace incomplete = quorix_core::special::integrals::gamma;
namespace faddeeva = quorix_core::special::faddeeva;
using quorix_bench::seconds_per_repeat;

namespace {

// Every timed loop adds its total into this volatile, so the writes are observable and the
// compiler cannot drop the loops being timed.
volatile double sink = 0.0;

void ladder_against_fresh(const char* label, double start, Complex x) {
  constexpr int degrees = 200;
  // A new ladder is built in each repeat, so its setup (the modulus and exp(-x)) is part of the
  // timed cost, followed by 200 calls of next_lower.
  const auto ladder_run = [&] {
    incomplete::ScaledGammaLadder ladder;
    ladder.degree = start;
    ladder.x = x;
    ladder.abs_x = std::hypot(x.re, x.im);
    ladder.exp_neg_x = quorix_core::numerics::exp(Complex{-x.re, -x.im});
    double total = 0.0;
    for (int i = 0; i < degrees; ++i) total += ladder.next_lower().re;
    sink = sink + total;
  };
  // Evaluates upper_gamma from scratch at degrees start, start - 1, ..., start - 199, so a start
  // of 100 reaches -99.
  const auto fresh_run = [&] {
    double total = 0.0;
    for (int i = 0; i < degrees; ++i) total += incomplete::upper_gamma(start - i, x).re;
    sink = sink + total;
  };
  // The two loops get different repeat counts (200 and 20). The ratio divides the per-repeat
  // times, fresh over ladder, so a value above 1 means the ladder is faster.
  const double ladder_time = seconds_per_repeat(ladder_run, 200);
  const double fresh_time = seconds_per_repeat(fresh_run, 20);
  std::printf("%-44s ladder %9.1f us, fresh %9.1f us, ratio %6.1fx\n", label, ladder_time * 1e6,
              fresh_time * 1e6, fresh_time / ladder_time);
}

void erfc_band(const char* label, double low, double high) {
  std::vector<Complex> points;
  for (int i = 0; i < 4096; ++i) {
    // Radii are log-spaced over [low, high) by r = low * (high/low)^((i + 0.5)/4096). In the band
    // 1..10, point i = 2047 has r ≈ 10^0.4999 ≈ 3.16, and high itself is never reached.
    const double r = low * std::pow(high / low, (i + 0.5) / 4096.0);
    // Because 37 is odd and 4096 is a power of two, (i * 37) % 4096 visits each of 0..4095 once.
    // This scatters the angles over [-pi, pi) out of step with the growing radius.
    const double theta = 2.0 * M_PI * ((i * 37) % 4096) / 4096.0 - M_PI;
    points.push_back({r * std::cos(theta), r * std::sin(theta)});
  }
  const auto run = [&] {
    double total = 0.0;
    for (const Complex& z : points) total += faddeeva::erfc(z, 0.0).re;
    sink = sink + total;
  };
  const double t = seconds_per_repeat(run, 50);
  // Time per value is the per-repeat time divided by the 4096 points.
  std::printf("erfc %-12s %7.1f ns per value\n", label, t / points.size() * 1e9);
}

}  // namespace

int main() {
  ladder_against_fresh("200 degrees from 100, |x| = 0.6 (below)", 100.0, {0.5, 0.3});
  // A half-integer start keeps every degree start - i off the integers.
  ladder_against_fresh("200 degrees from 100.5, |x| = 0.6 (below)", 100.5, {0.5, 0.3});
  ladder_against_fresh("200 degrees from 40, |x| = 50 (above)", 40.0, {30.0, 40.0});
  // Same modulus 50 as the line above, but with a negative real part.
  ladder_against_fresh("200 degrees from 40.5, |x| = 50 (above)", 40.5, {-30.0, 40.0});
  ladder_against_fresh("200 degrees from 100, |x| = 50 (mixed)", 100.0, {30.0, 40.0});
  erfc_band("|z| < 1", 1e-3, 1.0);
  erfc_band("1 <= |z| < 10", 1.0, 10.0);
  erfc_band("|z| >= 10", 10.0, 1e3);
  return 0;
}
