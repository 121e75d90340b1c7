#include "linalg/mod.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "linalg/lapack.hpp"
#include "threads.hpp"

namespace quorix_core::linalg {

namespace {

using numerics::memory::try_vector;
using lapack::lapack_int;

constexpr lapack_int max_lapack_int = std::numeric_limits<lapack_int>::max();
constexpr Complex complex_one{1.0, 0.0};
constexpr Complex complex_minus_one{-1.0, 0.0};
constexpr Complex complex_zero{0.0, 0.0};

// Magnitude used by the equilibration: max(|Re a|, |Im a|).
inline double magnitude(Complex a) { return std::max(std::fabs(a.re), std::fabs(a.im)); }

inline lapack_int to_int(std::size_t v) { return static_cast<lapack_int>(v); }

// ---------------------------------------------------------------------------
// OpenBLAS runs on one thread, always: its own threaded kernels give results
// that depend on the thread count, and its thread pool would compete with
// ours. Called before the first kernel of every entry point.
void ensure_blas_single_threaded() {
  static std::once_flag once;
  std::call_once(once, [] { lapack::scipy_openblas_set_num_threads(1); });
}

// Runs piece(i) for i in [0, count), each once, claimed in increasing order
// by at most `threads` participants. Inside the worker pool the other workers
// of the pool help; elsewhere the pieces run in order on the calling thread.
template <class Piece>
void claim_pieces(std::size_t threads, std::size_t count, const Piece& piece) {
  const std::size_t participants = std::min(std::max<std::size_t>(threads, 1), count);
  if (participants < 2) {
    for (std::size_t i = 0; i < count; ++i) piece(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  threads::worker_pool::for_each_block(participants, [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      piece(i);
    }
  });
}

// Runs body() inside the worker pool when threads >= 2, else on the calling thread.
template <class Body>
void in_pool_if(std::size_t threads, const Body& body) {
  if (threads >= 2) {
    threads::install([&] { body(); });
  } else {
    body();
  }
}

// Splits [0, extent) into pieces of `width` (the last may be shorter).
std::size_t piece_count(std::size_t extent, std::size_t width) { return (extent + width - 1) / width; }

// ---------------------------------------------------------------------------
// Products.

// Whether v can be handed to BLAS as a column-major matrix, and its leading
// dimension.
bool column_major(const ConstMatrixView& v, lapack_int& ld) {
  if (v.rows > static_cast<std::size_t>(max_lapack_int) || v.cols > static_cast<std::size_t>(max_lapack_int)) {
    return false;
  }
  const std::size_t min_ld = std::max<std::size_t>(v.rows, 1);
  if (v.rows > 1 && v.row_stride != 1) return false;
  if (v.cols <= 1) {
    ld = to_int(min_ld);
    return true;
  }
  if (v.col_stride < static_cast<std::ptrdiff_t>(min_ld) || v.col_stride > max_lapack_int) return false;
  ld = static_cast<lapack_int>(v.col_stride);
  return true;
}

struct BlasOperand {
  char op = 'N';
  lapack_int ld = 1;
};

// op(x) as a BLAS operand: x itself ('N'), or the transpose ('T') or adjoint
// ('C') of the column-major storage of x's transpose.
bool blas_operand(const ConstMatrixView& x, bool conjugate, BlasOperand& out) {
  if (!conjugate && column_major(x, out.ld)) {
    out.op = 'N';
    return true;
  }
  if (column_major(x.transposed(), out.ld)) {
    out.op = conjugate ? 'C' : 'T';
    return true;
  }
  return false;
}

Complex conj_if(Complex v, bool conjugate) { return conjugate ? conj(v) : v; }

// Any strides: the plain sum over the inner index, in order.
void product_loops(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  const bool conj_a = conj == Conjugation::Left;
  const bool conj_b = conj == Conjugation::Right;
  for (std::size_t j = 0; j < c.cols; ++j) {
    for (std::size_t i = 0; i < c.rows; ++i) {
      Complex sum = complex_zero;
      for (std::size_t l = 0; l < a.cols; ++l) sum += conj_if(a(i, l), conj_a) * conj_if(b(l, j), conj_b);
      c(i, j) = sum;
    }
  }
}

Conjugation swapped(Conjugation conj) {
  if (conj == Conjugation::Left) return Conjugation::Right;
  if (conj == Conjugation::Right) return Conjugation::Left;
  return Conjugation::None;
}

// One BLAS call where the views allow it; inner dimension at least 1.
void product_block(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  lapack_int ldc = 1;
  if (!column_major(c, ldc)) {
    lapack_int ldct = 1;
    if (column_major(MatrixView(c).transposed(), ldct)) {
      // C^T = op(B)^T op(A)^T.
      product_block(c.transposed(), b.transposed(), a.transposed(), swapped(conj));
    } else {
      product_loops(c, a, b, conj);
    }
    return;
  }
  BlasOperand oa, ob;
  if (a.cols > static_cast<std::size_t>(max_lapack_int) || !blas_operand(a, conj == Conjugation::Left, oa) ||
      !blas_operand(b, conj == Conjugation::Right, ob)) {
    product_loops(c, a, b, conj);
    return;
  }
  const lapack_int m = to_int(c.rows), n = to_int(c.cols), k = to_int(a.cols);
  lapack::scipy_zgemm_(&oa.op, &ob.op, &m, &n, &k, &complex_one, a.data, &oa.ld, b.data, &ob.ld, &complex_zero,
                       c.data, &ldc, 1, 1);
}

std::uint64_t saturating_work(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) {
  std::uint64_t rc = 0, work = 0;
  if (__builtin_mul_overflow(rows, cols, &rc) || __builtin_mul_overflow(rc, inner, &work)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return work;
}

// Below 65536 multiply-adds, or with one row or column, a product is one
// kernel call on the calling thread.
bool product_is_small(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) {
  return saturating_work(rows, cols, inner) < threads::dense_work_per_thread || rows == 1 || cols == 1;
}

// Larger products are cut into at most this many pieces along the longer side
// of C, each at least product_min_piece wide: the cut depends on the shape only.
constexpr std::size_t product_max_pieces = 16;
constexpr std::size_t product_min_piece = 32;

std::size_t product_piece_width(std::size_t extent) {
  return std::max(product_min_piece, piece_count(extent, product_max_pieces));
}

// Shared tail of the thread planners: with 5 or more threads, cap by n and by
// the number of columns of work.
std::size_t capped_threads(std::size_t t, std::size_t n, std::size_t columns_cap) {
  if (t >= 5) {
    const std::size_t l = std::min(std::max(std::min<std::size_t>(n >> 9, 4), n >> 11), columns_cap);
    if (l == 0) return 1;
    t = std::min(t, l);
  }
  return t < 2 ? 1 : t;
}

// ---------------------------------------------------------------------------
// Blocked LU: right-looking, with the panel of the next step factored as soon
// as its columns are updated (look-ahead of one panel).

// Panel width; a matrix no wider than one panel is factored in one call.
std::size_t lu_panel_width(std::size_t n) { return n <= 2048 ? 64 : 128; }
// Width of the column pieces of the trailing update.
std::size_t lu_update_width(std::size_t n) { return 2 * lu_panel_width(n); }

struct LuKernel {
  Complex* a;
  lapack_int n;
  lapack_int* ipiv;  // 1-based global row interchanges

  Complex* at(lapack_int i, lapack_int j) const {
    return a + static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(n);
  }

  // Factors columns [j0, j0 + jb) from row j0 down.
  void factor_panel(lapack_int j0, lapack_int jb) const {
    const lapack_int m = n - j0;
    lapack_int info = 0;
    lapack::scipy_zgetrf_(&m, &jb, at(j0, j0), &n, ipiv + j0, &info);
    for (lapack_int i = j0; i < j0 + jb; ++i) ipiv[i] += j0;
  }

  // Applies the panel at j0 (width jb) to columns [c0, c1): interchanges,
  // U12 = L11^-1 A12, A22 -= L21 U12.
  void update_columns(lapack_int j0, lapack_int jb, lapack_int c0, lapack_int c1) const {
    const lapack_int nc = c1 - c0;
    const lapack_int k1 = j0 + 1, k2 = j0 + jb, inc = 1;
    lapack::scipy_zlaswp_(&nc, at(0, c0), &n, &k1, &k2, ipiv, &inc);
    lapack::scipy_ztrsm_("L", "L", "N", "U", &jb, &nc, &complex_one, at(j0, j0), &n, at(j0, c0), &n, 1, 1, 1, 1);
    const lapack_int rest = n - j0 - jb;
    if (rest > 0) {
      lapack::scipy_zgemm_("N", "N", &rest, &nc, &jb, &complex_minus_one, at(j0 + jb, j0), &n, at(j0, c0), &n,
                           &complex_one, at(j0 + jb, c0), &n, 1, 1);
    }
  }

  // Applies the interchanges of rows [k1, n) (0-based) to columns [c0, c0 + nc).
  void swap_left(lapack_int c0, lapack_int nc, lapack_int k1) const {
    const lapack_int first = k1 + 1, last = n, inc = 1;
    lapack::scipy_zlaswp_(&nc, at(0, c0), &n, &first, &last, ipiv, &inc);
  }
};

Status blocked_lu(Complex* a, std::size_t order, lapack_int* ipiv, std::size_t threads) {
  const LuKernel kernel{a, to_int(order), ipiv};
  const lapack_int n = kernel.n;
  const lapack_int nb = to_int(lu_panel_width(order));
  if (n <= nb) {
    kernel.factor_panel(0, n);
    return {};
  }
  const lapack_int width = to_int(lu_update_width(order));
  const std::size_t panels = piece_count(order, static_cast<std::size_t>(nb));

  in_pool_if(threads, [&] {
    kernel.factor_panel(0, nb);
    for (std::size_t s = 0; s + 1 < panels; ++s) {
      const lapack_int j0 = to_int(s) * nb, jb = std::min(nb, n - j0);
      const lapack_int next = j0 + jb, next_width = std::min(nb, n - next);
      const lapack_int rest = next + next_width;
      const std::size_t pieces = piece_count(static_cast<std::size_t>(n - rest), static_cast<std::size_t>(width));
      // Piece 0 updates the next panel and factors it at once; the others
      // update the columns after it.
      claim_pieces(threads, pieces + 1, [&](std::size_t p) {
        if (p == 0) {
          kernel.update_columns(j0, jb, next, rest);
          kernel.factor_panel(next, next_width);
          return;
        }
        const lapack_int c0 = rest + to_int(p - 1) * width;
        kernel.update_columns(j0, jb, c0, std::min(c0 + width, n));
      });
    }
    // Every panel but the last takes the interchanges of the panels after it.
    claim_pieces(threads, panels - 1, [&](std::size_t s) {
      const lapack_int j0 = to_int(s) * nb;
      kernel.swap_left(j0, nb, j0 + nb);
    });
  });
  return {};
}

// ---------------------------------------------------------------------------
// Solves.

// Right-hand sides are cut into pieces of this many columns at least, and at
// most solve_max_pieces pieces: the cut depends on k only.
constexpr std::size_t solve_min_piece = 32;
constexpr std::size_t solve_max_pieces = 16;

struct SolveKernel {
  const Complex* lu;
  lapack_int n;
  const lapack_int* ipiv;

  void plain(Complex* b, lapack_int ldb, lapack_int nc) const {
    const lapack_int first = 1, inc = 1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &inc);
    lapack::scipy_ztrsm_("L", "L", "N", "U", &n, &nc, &complex_one, lu, &n, b, &ldb, 1, 1, 1, 1);
    lapack::scipy_ztrsm_("L", "U", "N", "N", &n, &nc, &complex_one, lu, &n, b, &ldb, 1, 1, 1, 1);
  }

  void adjoint(Complex* b, lapack_int ldb, lapack_int nc) const {
    lapack::scipy_ztrsm_("L", "U", "C", "N", &n, &nc, &complex_one, lu, &n, b, &ldb, 1, 1, 1, 1);
    lapack::scipy_ztrsm_("L", "L", "C", "U", &n, &nc, &complex_one, lu, &n, b, &ldb, 1, 1, 1, 1);
    const lapack_int first = 1, backwards = -1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &backwards);
  }
};

// The power-of-two exponent q that keeps one column, scaled by s, inside the
// safe range [2^-1020, 2^960] of the triangular solves.
std::int32_t column_exponent(const Complex* column, std::ptrdiff_t row_stride, std::size_t n, const double* s) {
  const double upper = std::ldexp(1.0, 960), lower = std::ldexp(1.0, -1020);
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  int f = std::numeric_limits<int>::max(), g = std::numeric_limits<int>::min();
  bool any = false;
  auto visit = [&](double part, double scale) {
    if (part == 0.0 || std::isnan(part)) return;
    const double size = std::fabs(part);
    const double scaled = size * scale;
    largest = std::max(largest, scaled);
    smallest = std::min(smallest, scaled);
    int ep = 0, es = 0;
    std::frexp(size, &ep);
    std::frexp(scale, &es);
    f = std::min(f, ep + es);
    g = std::max(g, ep + es);
    any = true;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Complex v = column[static_cast<std::ptrdiff_t>(i) * row_stride];
    visit(v.re, s[i]);
    visit(v.im, s[i]);
  }
  if (!any || (largest <= upper && smallest >= lower)) return 0;
  auto pick = [](int lo, int hi) { return lo > 0 ? lo : std::min(hi, 0); };
  const int lo = -1020 - f, hi = 960 - g;
  if (lo <= hi) return pick(lo, hi);
  const int wide_lo = -1072 - f, wide_hi = 1023 - g;
  if (wide_lo > wide_hi) return 0;
  return pick(wide_lo, wide_hi);
}

// x s 2^e with s = m 2^es (0.5 <= m < 1), applied in the order that keeps
// every intermediate representable, as scalbn orders it.
inline double scale_part(double x, double mantissa, int exponent) {
  if (exponent > 0) return std::scalbn(x, exponent - 1) * (2.0 * mantissa);
  return std::scalbn(x * mantissa, exponent);
}

bool all_finite(const Matrix& m) {
  const Complex* d = m.data();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (!is_finite(d[i])) return false;
  }
  return true;
}

bool all_finite(ConstMatrixView v) {
  for (std::size_t j = 0; j < v.cols; ++j) {
    for (std::size_t i = 0; i < v.rows; ++i) {
      if (!is_finite(v(i, j))) return false;
    }
  }
  return true;
}

void transpose_square(Matrix& a) {
  const std::size_t n = a.rows();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j + 1; i < n; ++i) std::swap(a(i, j), a(j, i));
  }
}

const char* const bad_operator = "require a finite nonempty square operator";
const char* const bad_system = "require a finite nonempty square operator and matching right-hand sides";
const char* const bad_tangent = "invalid linear-solve tangent";
const char* const bad_cotangent = "invalid linear-solve cotangent";

}  // namespace

// ---------------------------------------------------------------------------

Result<DenseMatrix> dense_zeros(std::uint64_t rows, std::uint64_t cols) {
  auto storage = numerics::memory::zeros(rows, cols);
  if (!storage) return std::move(storage).error();
  DenseMatrix m;
  m.storage_ = std::move(*storage);
  m.rows_ = static_cast<std::size_t>(rows);
  m.cols_ = static_cast<std::size_t>(cols);
  m.stride_ = static_cast<std::size_t>(std::max<std::uint64_t>(rows, 1));
  return m;
}

std::size_t plan_factor_threads(std::size_t n, std::size_t budget) noexcept {
  if (n < 64) return 1;
  return capped_threads(budget, n, n >> 4);
}

std::size_t plan_solve_threads(std::size_t n, std::size_t k, std::size_t budget) noexcept {
  if (!((n >= 64 || k > 64) && k >= 32)) return 1;
  return capped_threads(budget, n, k >> 4);
}

// ---------------------------------------------------------------------------

void product_into(MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  const std::size_t m = c.rows, n = c.cols, k = a.cols;
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t i = 0; i < m; ++i) c(i, j) = complex_zero;
    }
    return;
  }
  ensure_blas_single_threaded();
  if (product_is_small(m, n, k)) {
    product_block(c, a, b, conj);
    return;
  }
  threads::dense(m, n, k, [&](threads::Parallelism parallelism) {
    const std::size_t team = parallelism.thread_count();
    if (n >= m) {
      const std::size_t width = product_piece_width(n);
      claim_pieces(team, piece_count(n, width), [&](std::size_t p) {
        const std::size_t j0 = p * width, nc = std::min(width, n - j0);
        product_block(c.block(0, j0, m, nc), a, b.block(0, j0, k, nc), conj);
      });
    } else {
      const std::size_t height = product_piece_width(m);
      claim_pieces(team, piece_count(m, height), [&](std::size_t p) {
        const std::size_t i0 = p * height, nr = std::min(height, m - i0);
        product_block(c.block(i0, 0, nr, n), a.block(i0, 0, nr, k), b, conj);
      });
    }
  });
}

Matrix product_views(ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  auto c = numerics::memory::zeros(a.rows, b.cols);
  if (!c) throw std::bad_alloc();
  product_into(view(*c), a, b, conj);
  return std::move(*c);
}

Matrix product_adjoint_right(const Matrix& a, const Matrix& b) {
  return product_views(view(a), view(b).transposed(), Conjugation::Right);
}

void product_adjoint_right_into(Matrix& c, const Matrix& a, const Matrix& b) {
  product_into(view(c), view(a), view(b).transposed(), Conjugation::Right);
}

// ---------------------------------------------------------------------------

Result<std::optional<Equilibration>> equilibrate(Matrix& a) {
  const std::size_t n = a.rows();
  if (n == 0 || a.cols() != n || !all_finite(a)) return Error::invalid(bad_operator);

  // Well scaled as it stands: all entries, or the whole diagonal, within a
  // factor 10 of the largest entry.
  constexpr double well_scaled = 0.1;
  double largest = 0.0, smallest_nonzero = std::numeric_limits<double>::infinity();
  for (std::size_t e = 0; e < a.size(); ++e) {
    const double v = magnitude(a.data()[e]);
    largest = std::max(largest, v);
    if (v != 0.0) smallest_nonzero = std::min(smallest_nonzero, v);
  }
  if (largest > 0.0) {
    if (smallest_nonzero / largest >= well_scaled) return std::optional<Equilibration>{};
    bool diagonal_dominates = true;
    for (std::size_t i = 0; i < n && diagonal_dominates; ++i) {
      diagonal_dominates = magnitude(a(i, i)) / largest >= well_scaled;
    }
    if (diagonal_dominates) return std::optional<Equilibration>{};
  }

  auto row_max = try_vector<double>(n, 0.0);
  if (!row_max) return std::move(row_max).error();
  auto col_max = try_vector<double>(n, 0.0);
  if (!col_max) return std::move(col_max).error();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double v = magnitude(a(i, j));
      (*row_max)[i] = std::max((*row_max)[i], v);
      (*col_max)[j] = std::max((*col_max)[j], v);
    }
  }
  const double min_row = *std::min_element(row_max->begin(), row_max->end());
  const double min_col = *std::min_element(col_max->begin(), col_max->end());
  if (min_row == 0.0 || min_col == 0.0) return Error::singular();
  if (min_row / largest >= well_scaled && min_col / largest >= well_scaled) return std::optional<Equilibration>{};

  if (min_col < min_row) {
    // Scale the transpose, whose weakest row is then the weaker one.
    transpose_square(a);
    auto transposed = equilibrate(a);
    transpose_square(a);
    if (transposed.ok() && transposed->has_value()) std::swap((*transposed)->row_scales, (*transposed)->col_scales);
    return transposed;
  }

  const double clamp_low = std::ldexp(1.0, -1022), clamp_high = std::ldexp(1.0, 1022);
  auto clamp_scale = [&](double v) { return 1.0 / std::clamp(v, clamp_low, clamp_high); };
  Equilibration eq{std::move(*row_max), std::move(*col_max)};
  for (double& r : eq.row_scales) r = clamp_scale(r);
  for (std::size_t j = 0; j < n; ++j) {
    Complex* column = a.col(j);
    double column_largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      column[i] = column[i] * eq.row_scales[i];
      column_largest = std::max(column_largest, magnitude(column[i]));
    }
    const double c = clamp_scale(column_largest);
    eq.col_scales[j] = c;
    for (std::size_t i = 0; i < n; ++i) column[i] = column[i] * c;
  }
  Status refined = balance(a, eq.row_scales, eq.col_scales);
  if (!refined) return std::move(refined).error();
  return std::optional<Equilibration>{std::move(eq)};
}

namespace {

// p(x) = 2^floor(log2(x / ln 2)): the exponent bits of x / ln 2 alone. Zero or
// subnormal quotients give 0, infinite or NaN ones infinity.
double power_of_two_below(double x) {
  constexpr double ln2 = 0.6931471805599453;
  constexpr std::uint64_t exponent_bits = 0x7ff0000000000000ull;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x / ln2) & exponent_bits;
  return bits == exponent_bits ? std::numeric_limits<double>::infinity() : std::bit_cast<double>(bits);
}

bool acceptable_factor(double factor, double scale) {
  if (!(factor >= std::ldexp(1.0, -256) && factor <= std::ldexp(1.0, 256))) return false;
  return std::isnormal(factor * scale);
}

}  // namespace

Status balance(Matrix& a, std::vector<double>& row_scales, std::vector<double>& col_scales) {
  const std::size_t n = a.rows();
  auto fr = try_vector<double>(n, 1.0);
  if (!fr) return std::move(fr).error();
  auto fc = try_vector<double>(n, 1.0);
  if (!fc) return std::move(fc).error();
  auto t = try_vector<double>(n, 0.0);
  if (!t) return std::move(t).error();
  std::vector<double>& row_factor = *fr;
  std::vector<double>& col_factor = *fc;
  std::vector<double>& row_sum = *t;

  // Factors that move by more than a factor 2 in a sweep call for another.
  auto big_move = [](double inverse) { return inverse > 2.0 || inverse < 0.5; };
  constexpr int max_sweeps = 64;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    std::fill(row_sum.begin(), row_sum.end(), 0.0);
    bool changed = false;
    for (std::size_t j = 0; j < n; ++j) {
      const Complex* column = a.col(j);
      double s = -0.0;
      for (std::size_t i = 0; i < n; ++i) s += row_factor[i] * magnitude(column[i]);
      const double g = power_of_two_below(s * col_factor[j]);
      if (g == 0.0 || std::isinf(g)) return {};
      const double inverse = 1.0 / g;
      col_factor[j] = col_factor[j] * inverse;
      for (std::size_t i = 0; i < n; ++i) row_sum[i] += col_factor[j] * magnitude(column[i]);
      changed = changed || big_move(inverse);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double g = power_of_two_below(row_sum[i] * row_factor[i]);
      if (g == 0.0 || std::isinf(g)) return {};
      const double inverse = 1.0 / g;
      row_factor[i] = row_factor[i] * inverse;
      changed = changed || big_move(inverse);
    }
    if (!changed) break;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!acceptable_factor(row_factor[i], row_scales[i]) || !acceptable_factor(col_factor[i], col_scales[i])) {
      return {};
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    Complex* column = a.col(j);
    for (std::size_t i = 0; i < n; ++i) column[i] = column[i] * (col_factor[j] * row_factor[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    row_scales[i] = row_scales[i] * row_factor[i];
    col_scales[i] = col_scales[i] * col_factor[i];
  }
  return {};
}

void scale_rows(MatrixView b, const double* s, const std::int32_t* q) noexcept {
  for (std::size_t j = 0; j < b.cols; ++j) {
    for (std::size_t i = 0; i < b.rows; ++i) {
      Complex& v = b(i, j);
      if (q[j] == 0) {
        v = v * s[i];
        continue;
      }
      int es = 0;
      const double mantissa = std::frexp(s[i], &es);
      const int exponent = es + q[j];
      v = {scale_part(v.re, mantissa, exponent), scale_part(v.im, mantissa, exponent)};
    }
  }
}

// ---------------------------------------------------------------------------

Result<Lu> Lu::create(Matrix a) {
  auto equilibration = equilibrate(a);
  if (!equilibration) return std::move(equilibration).error();
  const std::size_t n = a.rows();
  auto permutation = try_vector<std::uint64_t>(n);
  if (!permutation) return std::move(permutation).error();
  auto inverse = try_vector<std::uint64_t>(n);
  if (!inverse) return std::move(inverse).error();
  auto interchanges = try_vector<int>(n);
  if (!interchanges) return std::move(interchanges).error();

  ensure_blas_single_threaded();
  Status factored = blocked_lu(a.data(), n, interchanges->data(), plan_factor_threads(n, threads::current_num_threads()));
  if (!factored) return std::move(factored).error();
  for (std::size_t i = 0; i < n; ++i) {
    if (a(i, i).re == 0.0 && a(i, i).im == 0.0) return Error::singular();
  }

  // Row i of P A_s is row permutation[i] of A_s: replay the interchanges.
  for (std::size_t i = 0; i < n; ++i) (*permutation)[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    std::swap((*permutation)[i], (*permutation)[static_cast<std::size_t>((*interchanges)[i] - 1)]);
  }
  for (std::size_t i = 0; i < n; ++i) (*inverse)[(*permutation)[i]] = i;

  Lu lu;
  lu.factors_ = std::move(a);
  lu.permutation_ = std::move(*permutation);
  lu.inverse_ = std::move(*inverse);
  lu.equilibration_ = std::move(*equilibration);
  lu.interchanges_ = std::move(*interchanges);
  return lu;
}

Status Lu::solve_with(MatrixView b, bool adjoint) const {
  const std::size_t n = order(), k = b.cols;
  if (n == 0 || k == 0) return {};
  lapack_int ldb = 1;
  if (!column_major(b, ldb) || k > static_cast<std::size_t>(max_lapack_int)) {
    // Strided block: solve a contiguous copy.
    auto copy = numerics::memory::zeros(n, k);
    if (!copy) return std::move(copy).error();
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < n; ++i) (*copy)(i, j) = b(i, j);
    }
    Status solved = solve_with(view(*copy), adjoint);
    if (!solved) return solved;
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t i = 0; i < n; ++i) b(i, j) = (*copy)(i, j);
    }
    return {};
  }

  std::vector<std::int32_t> exponents;
  const double* first_scales = nullptr;
  const double* second_scales = nullptr;
  if (equilibration_) {
    first_scales = adjoint ? equilibration_->col_scales.data() : equilibration_->row_scales.data();
    second_scales = adjoint ? equilibration_->row_scales.data() : equilibration_->col_scales.data();
    auto q = try_vector<std::int32_t>(k, 0);
    if (!q) return std::move(q).error();
    exponents = std::move(*q);
    for (std::size_t j = 0; j < k; ++j) exponents[j] = column_exponent(&b(0, j), b.row_stride, n, first_scales);
    scale_rows(b, first_scales, exponents.data());
  }

  ensure_blas_single_threaded();
  const SolveKernel kernel{factors_.data(), to_int(n), interchanges_.data()};
  const std::size_t width = std::max(solve_min_piece, piece_count(k, solve_max_pieces));
  const std::size_t team = plan_solve_threads(n, k, threads::current_num_threads());
  in_pool_if(team, [&] {
    claim_pieces(team, piece_count(k, width), [&](std::size_t p) {
      const std::size_t j0 = p * width;
      const lapack_int nc = to_int(std::min(width, k - j0));
      Complex* block = &b(0, j0);
      if (adjoint) {
        kernel.adjoint(block, ldb, nc);
      } else {
        kernel.plain(block, ldb, nc);
      }
    });
  });

  if (equilibration_) {
    for (auto& q : exponents) q = -q;
    scale_rows(b, second_scales, exponents.data());
  }
  return {};
}

// ---------------------------------------------------------------------------

Result<SolveResidual> solve_owned(Matrix a, Matrix b) {
  const std::size_t n = a.rows();
  if (n == 0 || a.cols() != n || b.rows() != n || b.cols() == 0 || !all_finite(b)) {
    return Error::invalid(bad_system);
  }
  auto lu = Lu::create(std::move(a));
  if (!lu) return std::move(lu).error();
  Status solved = lu->solve_with(view(b), false);
  if (!solved) return std::move(solved).error();
  if (!all_finite(b)) return Error::singular();
  return SolveResidual(std::move(*lu), std::move(b));
}

Result<Matrix> SolveResidual::pushforward(ConstMatrixView da, Matrix db) const {
  const std::size_t n = x_.rows(), m = x_.cols();
  if (da.rows != n || da.cols != n || db.rows() != n || db.cols() != m || !all_finite(da) || !all_finite(db)) {
    return Error::invalid(bad_tangent);
  }
  auto product = numerics::memory::zeros(n, m);
  if (!product) return std::move(product).error();
  product_into(view(*product), da, view(x_));
  Complex* d = db.data();
  const Complex* p = product->data();
  for (std::size_t e = 0; e < db.size(); ++e) d[e] = d[e] - p[e];
  Status solved = lu_.solve_with(view(db), false);
  if (!solved) return std::move(solved).error();
  if (!all_finite(db)) return Error::singular();
  return db;
}

Result<std::pair<Matrix, Matrix>> SolveResidual::pullback(Matrix g) const {
  const std::size_t n = x_.rows(), m = x_.cols();
  if (g.rows() != n || g.cols() != m || !all_finite(g)) return Error::invalid(bad_cotangent);
  Status solved = lu_.solve_with(view(g), true);
  if (!solved) return std::move(solved).error();
  auto ga = numerics::memory::zeros(n, n);
  if (!ga) return std::move(ga).error();
  product_into(view(*ga), view(g), view(x_).transposed(), Conjugation::Right);
  Complex* d = ga->data();
  for (std::size_t e = 0; e < ga->size(); ++e) d[e] = -d[e];
  return std::pair<Matrix, Matrix>(std::move(*ga), std::move(g));
}

}  // namespace quorix_core::linalg
