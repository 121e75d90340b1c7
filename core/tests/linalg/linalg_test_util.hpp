// Helpers of the linear-algebra tests: random matrices, reference products
// and norms written as plain loops.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "linalg/equilibration.hpp"
#include "linalg/lu.hpp"
#include "linalg/planning.hpp"
#include "linalg/products.hpp"
#include "linalg/solve.hpp"
#include "threads.hpp"

namespace quorix_core::linalg::testing {

inline Matrix matrix(std::size_t rows, std::size_t cols) {
  // Zero-filled; a failed allocation is reported through EXPECT_TRUE.
  auto m = numerics::memory::zeros(rows, cols);
  EXPECT_TRUE(m.ok());
  return std::move(*m);
}

// Entries with real and imaginary parts uniform in [-1, 1).
inline Matrix random_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m = matrix(rows, cols);
  for (std::size_t e = 0; e < m.size(); ++e) {
    // Drawing the real part before the imaginary part in separate statements fixes the draw order,
    // so a seed always yields the same matrix.
    const double re = u(rng);
    m.data()[e] = {re, u(rng)};
  }
  return m;
}

inline Matrix clone(const Matrix& m) {
  auto c = m.try_clone();
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

inline Matrix identity(std::size_t n) {
  Matrix m = matrix(n, n);
  // zeros already holds every off-diagonal entry at zero.
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

inline Matrix from_rows(std::size_t rows, std::size_t cols, std::initializer_list<Complex> values) {
  Matrix m = matrix(rows, cols);
  std::size_t e = 0;
  for (const Complex& v : values) {
    // Values fill row by row: with cols = 3 the fourth value lands at (1, 0).
    m(e / cols, e % cols) = v;
    ++e;
  }
  return m;
}

// op(A) op(B) by the definition, accumulated in long double.
inline Matrix reference_product(ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  Matrix c = matrix(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i) {
    for (std::size_t j = 0; j < b.cols; ++j) {
      long double re = 0, im = 0;
      for (std::size_t l = 0; l < a.cols; ++l) {
        Complex x = a(i, l), y = b(l, j);
        // Left conjugates every entry of A and Right every entry of B; neither transposes, and any
        // other value multiplies plainly.
        if (conj == Conjugation::Left) x = numerics::conj(x);
        if (conj == Conjugation::Right) y = numerics::conj(y);
        re += static_cast<long double>(x.re) * y.re - static_cast<long double>(x.im) * y.im;
        im += static_cast<long double>(x.re) * y.im + static_cast<long double>(x.im) * y.re;
      }
      // Each entry is rounded to double once, after its whole dot product.
      c(i, j) = {static_cast<double>(re), static_cast<double>(im)};
    }
  }
  return c;
}

inline long double square(Complex v) {
  const long double re = v.re, im = v.im;
  return re * re + im * im;
}

// Frobenius norm, in long double so that entries near 1e300 do not overflow.
inline double norm(ConstMatrixView a) {
  long double s = 0;
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) s += square(a(i, j));
  }
  return static_cast<double>(std::sqrt(s));
}

inline double norm(const Matrix& a) { return norm(view(a)); }

// Frobenius norm of a - b in long double; b is read at a's indices, so both must share a's shape.
inline double difference(ConstMatrixView a, ConstMatrixView b) {
  long double s = 0;
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
        const long double re = static_cast<long double>(a(i, j).re) - b(i, j).re;
        const long double im = static_cast<long double>(a(i, j).im) - b(i, j).im;
        s += re * re + im * im;
      }
  }
  return static_cast<double>(std::sqrt(s));
}

// Re <a, b> = Re sum conj(a) b, in long double.
inline double real_inner(ConstMatrixView a, ConstMatrixView b) {
  long double s = 0;
  for (std::size_t j = 0; j < a.cols; ++j) {
    for (std::size_t i = 0; i < a.rows; ++i) {
      // Re(conj(x) y) = x.re y.re + x.im y.im, so the imaginary cross terms are never formed.
      s += static_cast<long double>(a(i, j).re) * b(i, j).re + static_cast<long double>(a(i, j).im) * b(i, j).im;
    }
  }
  return static_cast<double>(s);
}

// a + h da: one finite-difference step from a along da.
inline Matrix perturbed(const Matrix& a, const Matrix& da, double h) {
  Matrix r = clone(a);
  // The clone supplies the shape; every entry is then overwritten with a + h da, so da must have
  // a's size.
  for (std::size_t e = 0; e < r.size(); ++e) r.data()[e] = a.data()[e] + da.data()[e] * h;
  return r;
}

inline bool bitwise_equal(const Matrix& a, const Matrix& b) {
  // memcmp compares bit patterns, so -0.0 differs from +0.0 while identical NaNs compare equal;
  // equal-shaped empty matrices are equal without touching their data.
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0);
}

// Sets the requested thread count for one scope.
class ThreadBudget {
 public:
  // Saves the current request before storing the new one; the destructor restores it, so nested
  // budgets unwind in reverse order.
  explicit ThreadBudget(std::size_t threads) : saved_(threads::REQUESTED.load()) { threads::REQUESTED.store(threads); }
  ~ThreadBudget() { threads::REQUESTED.store(saved_); }

 private:
  std::size_t saved_;
};

}  // namespace quorix_core::linalg::testing
