// Shared helpers of the plane-wave tests: conversions to std::complex for the
// oracles, random vectors and tolerant comparisons.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

#include "pw/polarization.hpp"

namespace quorix_core::pw::test {

using numerics::Complex;
using polarization::Vector;
using Cx = std::complex<long double>;

inline Cx cx(Complex v) { return {v.re, v.im}; }
inline Complex from_cx(Cx v) { return {static_cast<double>(v.real()), static_cast<double>(v.imag())}; }
inline double modulus(Complex v) { return std::hypot(v.re, v.im); }

// |a - b| <= tol max(1, |b|).
inline ::testing::AssertionResult near(Complex a, Complex b, double tol) {
  const double err = std::hypot(a.re - b.re, a.im - b.im);
  if (err <= tol * std::max(1.0, modulus(b))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << a.re << ", " << a.im << ") vs (" << b.re << ", " << b.im << "), error "
                                       << err;
}

inline ::testing::AssertionResult near(const Vector& a, const Vector& b, double tol) {
  for (std::size_t c = 0; c < 3; ++c) {
    ::testing::AssertionResult r = near(a[c], b[c], tol);
    if (!r) return r << " in component " << c;
  }
  return ::testing::AssertionSuccess();
}

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  double real(double lo = -1.0, double hi = 1.0) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  Complex complex(double scale = 1.0) { return {scale * real(), scale * real()}; }
  Vector vector(double scale = 1.0) { return {complex(scale), complex(scale), complex(scale)}; }
  // A wavevector of modulus about 1..2 off the axes, with imaginary parts of up to `lossy`.
  Vector wavevector(double lossy = 0.3) {
    Vector k;
    for (Complex& c : k) c = {real(0.3, 1.2) * (real() < 0 ? -1.0 : 1.0), lossy * real()};
    return k;
  }

 private:
  std::mt19937_64 rng_;
};

// The error of a call that must fail; a success is a test failure.
template <class T>
Error error_of(Result<T> r) {
  if (r.ok()) {
    ADD_FAILURE() << "the call succeeded";
    return Error::invalid("<succeeded>");
  }
  return std::move(r).error();
}

inline Vector add(const Vector& a, const Vector& b, double s) {
  return {a[0] + b[0] * s, a[1] + b[1] * s, a[2] + b[2] * s};
}

}  // namespace quorix_core::pw::test
