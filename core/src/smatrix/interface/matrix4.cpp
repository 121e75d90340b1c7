#include "smatrix/interface/matrix4.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "numerics/complex.hpp"

namespace quorix_core::smatrix::interface {

namespace {

// One complex number (re, im) in the two lanes of a vector.
using Lanes = double __attribute__((vector_size(16)));
using Bits = std::uint64_t __attribute__((vector_size(16)));

constexpr std::size_t dim = 4;

inline Lanes load(const double* m, std::size_t entry) {
  Lanes v;
  std::memcpy(&v, m + 2 * entry, sizeof v);
  return v;
}

inline void store(double* m, std::size_t entry, Lanes v) { std::memcpy(m + 2 * entry, &v, sizeof v); }

inline Lanes swapped(Lanes a) { return __builtin_shufflevector(a, a, 1, 0); }
inline Lanes real_twice(Lanes a) { return __builtin_shufflevector(a, a, 0, 0); }
inline Lanes imag_twice(Lanes a) { return __builtin_shufflevector(a, a, 1, 1); }

// A complex factor b prepared for products: (b.re, b.re) and (b.im, b.im).
struct Factor {
  Lanes re;
  Lanes im;
  explicit Factor(Lanes b) : re(real_twice(b)), im(imag_twice(b)) {}
};

// a b = (a.re b.re - a.im b.im, a.im b.re + a.re b.im) from a and its swap
// (a.im, a.re): the product of numerics/complex.hpp, whose two sums are
// exact under exchange of their terms, and x - y is x + (-y).
inline Lanes times(Lanes a, Lanes a_swapped, const Factor& b) {
  const Bits negate_real{0x8000000000000000u, 0u};
  const Lanes cross = a_swapped * b.im;
  return a * b.re + reinterpret_cast<Lanes>(reinterpret_cast<Bits>(cross) ^ negate_real);
}

// Two entries in split form: their real parts in one vector, their imaginary
// parts in another.
struct Split {
  Lanes re;
  Lanes im;
};

inline Split split(Lanes first, Lanes second) {
  return {__builtin_shufflevector(first, second, 0, 2), __builtin_shufflevector(first, second, 1, 3)};
}

// Entries (entry, entry + 1) of m.
inline Split load_split(const double* m, std::size_t entry) { return split(load(m, entry), load(m, entry + 1)); }

inline void store_split(double* m, std::size_t entry, const Split& v) {
  store(m, entry, __builtin_shufflevector(v.re, v.im, 0, 2));
  store(m, entry + 1, __builtin_shufflevector(v.re, v.im, 1, 3));
}

// a b for a complex a (as (a.re, a.re), (a.im, a.im)) and two entries b:
// (a.re b.re - a.im b.im, a.re b.im + a.im b.re), as numerics/complex.hpp.
inline Split times(const Factor& a, const Split& b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// b a for two entries b and a complex a: (b.re a.re - b.im a.im, b.re a.im + b.im a.re).
inline Split times(const Split& b, const Factor& a) {
  return {b.re * a.re - b.im * a.im, b.re * a.im + b.im * a.re};
}

inline Split operator-(const Split& x, const Split& y) { return {x.re - y.re, x.im - y.im}; }
inline Split operator+(const Split& x, const Split& y) { return {x.re + y.re, x.im + y.im}; }

inline double weight(const double* m, std::size_t entry) { return std::fabs(m[2 * entry]) + std::fabs(m[2 * entry + 1]); }

// 1 / z for z != 0 by the scaled form conj(w) f, w = z / s, f = (1 / s) / |w|^2,
// s = max(|Re z|, |Im z|): the square stays in [1, 2].
inline Lanes reciprocal(Lanes z) {
  const double re = z[0], im = z[1];
  const double scale = 1.0 / numerics::max_ignore_nan(std::fabs(re), std::fabs(im));
  const double w_re = re * scale, w_im = im * scale;
  const double f = scale / (w_re * w_re + w_im * w_im);
  return Lanes{w_re * f, -(w_im * f)};
}

}  // namespace

bool invert4(double* lu, double* inverse) {
  Lanes diagonal_inverse[dim] = {};
  std::size_t exchange[dim];
#pragma GCC unroll 4
  for (std::size_t j = 0; j < dim; ++j) {
    // The inverse of every candidate, taken while the pivot is chosen (that
    // of a zero candidate is never used).
    Lanes candidate_inverse[dim];
#pragma GCC unroll 4
    for (std::size_t i = j; i < dim; ++i) candidate_inverse[i] = reciprocal(load(lu, i + 4 * j));
    std::size_t pivot = j;
    double largest = weight(lu, j + 4 * j);
#pragma GCC unroll 4
    for (std::size_t i = j + 1; i < dim; ++i) {
      const double w = weight(lu, i + 4 * j);
      pivot = w > largest ? i : pivot;
      largest = w > largest ? w : largest;
    }
    exchange[j] = j;
    if (largest == 0.0) continue;
    exchange[j] = pivot;
    // The whole rows are exchanged, also when pivot == j (no branch on the data).
#pragma GCC unroll 4
    for (std::size_t k = 0; k < dim; ++k) {
      const Lanes top = load(lu, j + 4 * k);
      store(lu, j + 4 * k, load(lu, pivot + 4 * k));
      store(lu, pivot + 4 * k, top);
    }
    // The pivot stays the diagonal entry of U: its inverse serves the solves too.
    const Lanes pivot_inverse = candidate_inverse[pivot];
    diagonal_inverse[j] = pivot_inverse;
    const Factor by_pivot_inverse(pivot_inverse);
    Lanes upper[dim], upper_swapped[dim];
#pragma GCC unroll 4
    for (std::size_t k = j + 1; k < dim; ++k) {
      upper[k] = load(lu, j + 4 * k);
      upper_swapped[k] = swapped(upper[k]);
    }
#pragma GCC unroll 4
    for (std::size_t i = j + 1; i < dim; ++i) {
      const Lanes below = load(lu, i + 4 * j);
      const Lanes factor = times(below, swapped(below), by_pivot_inverse);
      store(lu, i + 4 * j, factor);
      const Factor by_factor(factor);
#pragma GCC unroll 4
      for (std::size_t k = j + 1; k < dim; ++k)
        store(lu, i + 4 * k, load(lu, i + 4 * k) - times(upper[k], upper_swapped[k], by_factor));
    }
  }
#pragma GCC unroll 4
  for (std::size_t j = 0; j < dim; ++j)
    if (lu[2 * (j + 4 * j)] == 0.0 && lu[2 * (j + 4 * j) + 1] == 0.0) return false;

  // The solves of A X = I, the four columns side by side (each column's
  // operations in the order of its own solve), rows held in registers.
  // P I by the exchanges in order: row j is the unit row of row_of[j].
  std::size_t row_of[dim] = {0, 1, 2, 3};
#pragma GCC unroll 4
  for (std::size_t j = 0; j < dim; ++j) {
    const std::size_t p = exchange[j];
    const std::size_t top = row_of[j];
    row_of[j] = row_of[p];
    row_of[p] = top;
  }
  // x[i][h]: row i, columns 2 h and 2 h + 1.
  Split x[dim][2];
#pragma GCC unroll 4
  for (std::size_t i = 0; i < dim; ++i)
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 2; ++h)
      x[i][h] = {Lanes{row_of[i] == 2 * h ? 1.0 : 0.0, row_of[i] == 2 * h + 1 ? 1.0 : 0.0}, Lanes{0.0, 0.0}};
#pragma GCC unroll 4
  for (std::size_t k = 0; k + 1 < dim; ++k)
#pragma GCC unroll 4
    for (std::size_t i = k + 1; i < dim; ++i) {
      const Factor l(load(lu, i + 4 * k));
#pragma GCC unroll 2
      for (std::size_t h = 0; h < 2; ++h) x[i][h] = x[i][h] - times(l, x[k][h]);
    }
  // Row i takes the rows below it in increasing order, then its pivot inverse.
#pragma GCC unroll 4
  for (std::size_t i = dim; i-- > 0;) {
#pragma GCC unroll 4
    for (std::size_t k = i + 1; k < dim; ++k) {
      const Factor u(load(lu, i + 4 * k));
#pragma GCC unroll 2
      for (std::size_t h = 0; h < 2; ++h) x[i][h] = x[i][h] - times(u, x[k][h]);
    }
    const Factor d(diagonal_inverse[i]);
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 2; ++h) x[i][h] = times(x[i][h], d);
  }
  // Back to column-major entries: (i, 2 h) and (i, 2 h + 1) are 4 apart.
#pragma GCC unroll 4
  for (std::size_t i = 0; i < dim; ++i)
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 2; ++h) {
      store(inverse, i + 4 * (2 * h), __builtin_shufflevector(x[i][h].re, x[i][h].im, 0, 2));
      store(inverse, i + 4 * (2 * h + 1), __builtin_shufflevector(x[i][h].re, x[i][h].im, 1, 3));
    }
  return true;
}

bool product4(const double* x, const double* y, double* out) {
  // a[k][g]: column k, rows 2 g and 2 g + 1.
  Split a[dim][2];
#pragma GCC unroll 4
  for (std::size_t k = 0; k < dim; ++k)
#pragma GCC unroll 2
    for (std::size_t g = 0; g < 2; ++g) a[k][g] = load_split(x, 2 * g + 4 * k);
  // v - v is 0 for finite v and NaN otherwise.
  Lanes finite{0.0, 0.0};
#pragma GCC unroll 4
  for (std::size_t j = 0; j < dim; ++j) {
    const Factor b[dim] = {Factor(load(y, 4 * j)), Factor(load(y, 1 + 4 * j)), Factor(load(y, 2 + 4 * j)),
                           Factor(load(y, 3 + 4 * j))};
#pragma GCC unroll 2
    for (std::size_t g = 0; g < 2; ++g) {
      Split sum = times(a[0][g], b[0]);
#pragma GCC unroll 4
      for (std::size_t k = 1; k < dim; ++k) sum = sum + times(a[k][g], b[k]);
      store_split(out, 2 * g + 4 * j, sum);
      finite = finite + (sum.re - sum.re) + (sum.im - sum.im);
    }
  }
  return finite[0] == 0.0 && finite[1] == 0.0;
}

}  // namespace quorix_core::smatrix::interface
