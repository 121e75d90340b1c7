/*
 * Solves (I - A B) X = R for given A and B, and keeps a record that can solve further right-hand
 * sides, plain or adjoint, with the same operator. with_threshold picks the method: small systems,
 * or those with many columns, go to a dense LU factor. Otherwise an upward-rounded bound on |A B|
 * chooses between GMRES applied matrix-free, GMRES on the formed matrix, and LU. GMRES failures of
 * three kinds fall back to a dense solve. The saved state has one fixed size per (n, m) whatever
 * the method, with unused slots filled with zeros.
 */
#include "smatrix/solve.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "linalg/gmres.hpp"
#include "linalg/products.hpp"
#include "numerics/finite.hpp"
#include "saved.hpp"
#include "smatrix/stored.hpp"

namespace quorix_core::smatrix::solve {

namespace {

namespace codec = quorix_core::saved;
using linalg::Conjugation;
using linalg::product_views;

// |re| + |im| is never below |z|: 3 + 4i gives 7 against 5, so sums built from it over-estimate.
double abs1(Complex z) { return std::fabs(z.re) + std::fabs(z.im); }

// up() of +0, a positive double, +inf or NaN: the next bits, +inf and NaN kept.
double up_nonnegative(double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  // For a nonnegative finite double, adding 1 to its bits gives the next larger double, so +0
  // becomes the smallest subnormal; +inf and NaN fail the comparison and get 0 added.
  return std::bit_cast<double>(bits + std::uint64_t{x < std::numeric_limits<double>::infinity()});
}

bool all_zero(const Matrix& r) {
  for (std::size_t k = 0; k < r.size(); ++k)
    if (!numerics::is_zero(r.data()[k])) return false;
  return true;
}

// The smallest nonzero column 2-norm (norm = hypot(norm, |z|) in order), +inf when none.
double smallest_column_norm(const Matrix& r) {
  double tol = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < r.cols(); ++j) {
    double norm = 0.0;
    // Nested hypot builds the column norm without squaring entries, so a column (3, 4i) gives 5.
    // Zero columns are skipped, so columns with norms 0, 5 and 3 give 3.
    for (std::size_t i = 0; i < r.rows(); ++i) norm = std::hypot(norm, std::hypot(r(i, j).re, r(i, j).im));
    if (norm > 0.0) tol = std::min(tol, norm);
  }
  return tol;
}

// The GMRES failures after which the dense solve takes over.
bool falls_back(const Error& e) {
  // Any other error is returned to the caller unchanged.
  return e.kind() == ErrorKind::SpecialFunction || e.kind() == ErrorKind::NonFinite ||
         e.kind() == ErrorKind::NotConverged;
}

// Restarted GMRES on R as one vector of length n m (column-major), with the
// operator applied to n x m blocks; 16 Arnoldi steps in all.
template <class Op>
Result<Matrix> gmres(const Matrix& r, double tol, Op&& op) {
  const std::size_t n = r.rows(), m = r.cols();
  const std::uint64_t length = static_cast<std::uint64_t>(n) * m;
  linalg::gmres::GmresOptions options;
  // The stopping test is absolute only, scaled from the smallest nonzero column norm of R.
  options.atol = tol * gmres_relative_atol;
  options.rtol = 0.0;
  // A restart longer than the vector would add nothing, so it is capped at n m.
  options.restart = std::min<std::uint64_t>(length, gmres_steps);
  options.max_iterations = gmres_steps;
  const auto apply = [&](std::span<const Complex> in, std::span<Complex> out) -> Status {
    // Row stride 1 and column stride n read the flat Krylov vector as a column-major n x m block;
    // op must return an n x m matrix, because length entries are copied back.
    const ConstMatrixView v{in.data(), n, m, 1, static_cast<std::ptrdiff_t>(n)};
    Result<Matrix> y = op(v);
    if (!y) return std::move(y).error();
    std::copy_n(y->data(), length, out.data());
    return {};
  };
  Result<linalg::gmres::Krylov> state =
      linalg::gmres::solve(std::span<const Complex>(r.data(), length), options, apply);
  if (!state) return std::move(state).error();
  Result<Matrix> x = numerics::memory::zeros(n, m);
  if (!x) return x;
  std::copy_n(state->x.data(), length, x->data());
  return x;
}

// R overwritten by M^-1 R (or M^-H R); Singular for a non-finite result.
Result<Matrix> dense_solve(Matrix m, Matrix r, bool adjoint) {
  Result<linalg::Lu> factor = linalg::Lu::create(std::move(m));
  if (!factor) return std::move(factor).error();
  if (Status s = factor->solve_with(r.view(), adjoint); !s) return std::move(s).error();
  // A factor that solves but yields non-finite entries is reported as Singular.
  if (any_nonfinite(r.view())) return Error::singular();
  return r;
}

}  // namespace

Result<Matrix> internal_operator(ConstMatrixView a, ConstMatrixView b) {
  Result<Matrix> m = product_views(a, b);
  if (!m) return m;
  for (std::size_t k = 0; k < m->size(); ++k) m->data()[k] = -m->data()[k];
  // Gives M = I - A B, with 1 added along the main diagonal; for 1 x 1 blocks A = 0.5 and B = 0.4
  // this is 0.8.
  for (std::size_t i = 0; i < std::min(m->rows(), m->cols()); ++i) (*m)(i, i).re += 1.0;
  return m;
}

Result<Matrix> reflection_action(ConstMatrixView a, ConstMatrixView b, ConstMatrixView v, bool adjoint) {
  // Inner product first: B V, or A^H V (conj(A^T) V on the transposed view).
  Result<Matrix> inner = adjoint ? product_views(a.transposed(), v, Conjugation::Left) : product_views(b, v);
  if (!inner) return inner;
  Result<Matrix> outer =
      adjoint ? product_views(b.transposed(), *inner, Conjugation::Left) : product_views(a, *inner);
  if (!outer) return outer;
  // The result is V - A (B V), or V - B^H (A^H V) for the adjoint, from two thin products without
  // ever forming A B.
  for (std::size_t j = 0; j < v.cols; ++j)
    for (std::size_t i = 0; i < v.rows; ++i) (*outer)(i, j) = v(i, j) - (*outer)(i, j);
  return outer;
}

std::vector<double> absolute_row_sums(ConstMatrixView a, std::span<const double> x) {
  std::vector<double> s(a.rows, 0.0);
  // Only the first min(cols, x.size()) columns count, and zero weights add nothing. Each step
  // rounds up, so s bounds the exact weighted sums from above.
  const std::size_t columns = std::min<std::size_t>(a.cols, x.size());
  for (std::size_t k = 0; k < columns; ++k) {
    if (x[k] == 0.0) continue;
    if (x[k] > 0.0 && a.row_stride == 1) {
      // Every operand is then +0, positive, +inf or NaN: the same bits without branches.
      const Complex* column = &a(0, k);
      for (std::size_t i = 0; i < a.rows; ++i) {
        const double next = up_nonnegative(s[i] + up_nonnegative(x[k] * up_nonnegative(abs1(column[i]))));
        // The select leaves s unchanged for a zero entry, just as the general loop's continue
        // does.
        s[i] = numerics::is_zero(column[i]) ? s[i] : next;
      }
      continue;
    }
    for (std::size_t i = 0; i < a.rows; ++i) {
      const Complex entry = a(i, k);
      if (numerics::is_zero(entry)) continue;
      s[i] = up(s[i] + up(x[k] * up(abs1(entry))));
    }
  }
  return s;
}

Result<InternalSolve> InternalSolve::lu(Matrix m, Matrix r) {
  Result<linalg::Lu> factor = linalg::Lu::create(std::move(m));
  if (!factor) return std::move(factor).error();
  // R is overwritten by M^-1 R, and the factor is kept so solve_rhs can reuse it.
  if (Status s = factor->solve_with(r.view(), false); !s) return std::move(s).error();
  if (any_nonfinite(r.view())) return Error::singular();
  InternalSolve out(std::move(r), FactorKind::Lu);
  out.lu_.emplace(std::move(*factor));
  return out;
}

Result<InternalSolve> InternalSolve::with_threshold(ConstMatrixView a, ConstMatrixView b, Matrix r) {
  // A non-finite right-hand side is reported as Singular before any work is done.
  if (any_nonfinite(r.view())) return Error::singular();
  const std::size_t n = r.rows(), m = r.cols();
  const auto dense = [&](Result<Matrix> formed) -> Result<InternalSolve> {
    if (!formed) return std::move(formed).error();
    return lu(std::move(*formed), std::move(r));
  };
  // Fewer than iterative_min_rows rows, or more than iterative_max_columns columns, go straight to
  // dense LU.
  if (!(n >= iterative_min_rows && m <= iterative_max_columns)) return dense(internal_operator(a, b));

  // Cheap bound |A| (|B| 1) without forming the product.
  const std::vector<double> ones(b.cols, 1.0);
  // Entrywise |A B| <= |A| |B| and abs1 >= |z|, so if every row sum is below 1, the infinity norm
  // of A B is below 1 and the operator is applied without being formed.
  const std::vector<double> bound = absolute_row_sums(a, absolute_row_sums(b, ones));
  const bool matrix_free = std::all_of(bound.begin(), bound.end(), [](double s) { return s < 1.0; });

  Matrix formed;
  if (!matrix_free) {
    Result<Matrix> made = internal_operator(a, b);
    if (!made) return std::move(made).error();
    formed = std::move(*made);
    // Exact bound: row sums of |N|_1 with N = I - M, each in column order
    // (taken column by column through the column-major matrix).
    std::vector<double> t(n, 0.0);
    for (std::size_t j = 0; j < formed.cols(); ++j) {
      const Complex* column = formed.col(j);
      for (std::size_t i = 0; i < n; ++i) {
        // N = I - M is recovered entry by entry: a diagonal entry 0.7 + 0.1i gives 0.3 - 0.1i,
        // which adds 0.4 to the row sum.
        const Complex reflection = i == j ? Complex{1.0 - column[i].re, -column[i].im} : -column[i];
        t[i] = up(t[i] + up(abs1(reflection)));
      }
    }
    // A row sum of 1 or more sends the formed matrix to LU instead of GMRES.
    if (!std::all_of(t.begin(), t.end(), [](double s) { return s < 1.0; }))
      return lu(std::move(formed), std::move(r));
  }
  const FactorKind kind = matrix_free ? FactorKind::MatrixFree : FactorKind::Formed;
  const auto finish = [&](Matrix x) {
    InternalSolve out(std::move(x), kind);
    out.formed_ = std::move(formed);
    return out;
  };

  const double tol = smallest_column_norm(r);
  // A zero R gives a zero X with no iteration, which also avoids the infinite tolerance such an R
  // yields.
  if (all_zero(r)) {
    Result<Matrix> zero = numerics::memory::zeros(n, m);
    if (!zero) return std::move(zero).error();
    return finish(std::move(*zero));
  }
  const auto fall_back = [&]() -> Result<InternalSolve> {
    // The matrix-free path has no matrix yet, so it forms one; the formed path hands its existing
    // matrix to LU.
    if (matrix_free) return dense(internal_operator(a, b));
    return lu(std::move(formed), std::move(r));
  };
  // The tolerance is infinite only when every nonzero column norm overflows, and then GMRES has no
  // finite absolute target.
  if (!std::isfinite(tol)) return fall_back();

  Result<Matrix> x = matrix_free
                         ? gmres(r, tol, [&](ConstMatrixView v) { return reflection_action(a, b, v, false); })
                         : gmres(r, tol, [&](ConstMatrixView v) { return product_views(formed, v); });
  if (x) return finish(std::move(*x));
  if (falls_back(x.error())) return fall_back();
  return std::move(x).error();
}

Status InternalSolve::solve_in_place(numerics::MatrixView r, bool adjoint) const {
  if (Status s = lu_->solve_with(r, adjoint); !s) return s;
  if (any_nonfinite(r)) return Error::singular();
  return {};
}

Result<Matrix> InternalSolve::solve_rhs(ConstMatrixView a, ConstMatrixView b, Matrix r, bool adjoint) const {
  // A and B must be the operands the record was built from, because the matrix-free kind reapplies
  // them.
  if (kind_ == FactorKind::Lu) {
    if (Status s = solve_in_place(r.view(), adjoint); !s) return std::move(s).error();
    return r;
  }
  if (all_zero(r)) return numerics::memory::zeros(r.rows(), r.cols());
  // A temporary dense factor, not kept.
  const auto fall_back = [&]() -> Result<Matrix> {
    // The method is const, so the formed matrix is cloned rather than moved into the temporary
    // factor.
    Result<Matrix> m = kind_ == FactorKind::Formed ? formed_.try_clone() : internal_operator(a, b);
    if (!m) return m;
    return dense_solve(std::move(*m), std::move(r), adjoint);
  };
  const double tol = smallest_column_norm(r);
  if (!std::isfinite(tol)) return fall_back();
  const auto op = [&](ConstMatrixView v) -> Result<Matrix> {
    if (kind_ == FactorKind::MatrixFree) return reflection_action(a, b, v, adjoint);
    // The adjoint of the formed matrix is its transposed view with left conjugation.
    if (adjoint) return product_views(formed_.view().transposed(), v, Conjugation::Left);
    return product_views(formed_, v);
  };
  Result<Matrix> x = gmres(r, tol, op);
  if (x) return x;
  if (falls_back(x.error())) return fall_back();
  return x;
}

Result<std::uint64_t> InternalSolve::state_size(std::uint64_t n, std::uint64_t m) {
  // n^2 must stay below 2^60.
  constexpr std::uint64_t max_order = std::uint64_t{1} << 30;
  if (n == 0 || m == 0 || n >= max_order) return codec::invalid();
  std::uint64_t entries = 0;
  if (__builtin_mul_overflow(n, m, &entries)) return codec::invalid();
  // 17 header bytes (n, m and the kind byte), 16 per solution entry, a 16 n^2 matrix slot and 24 n
  // further bytes; n = 2, m = 4 gives 17 + 128 + 64 + 48 = 257. n < 2^30 keeps n * n and 16 n^2 in
  // range.
  return codec::StateSize().add(17).add(entries, 16).add(n * n, 16).add(n, 24).total();
}

void InternalSolve::write_state(std::vector<std::uint8_t>& buffer) const {
  const std::uint64_t n = solution_.rows();
  codec::write_usize(buffer, n);
  codec::write_usize(buffer, solution_.cols());
  codec::write_byte(buffer, static_cast<std::uint8_t>(kind_));
  codec::write_matrix(buffer, solution_);
  // Every kind fills the same slot after the solution: Formed writes its matrix and then 24 n
  // zeros, and MatrixFree writes only zeros, so the size always matches state_size.
  switch (kind_) {
    case FactorKind::Lu:
      lu_->write_state(buffer);
      break;
    case FactorKind::Formed:
      codec::write_matrix(buffer, formed_);
      buffer.insert(buffer.end(), 24 * n, std::uint8_t{0});
      break;
    case FactorKind::MatrixFree:
      buffer.insert(buffer.end(), 16 * n * n + 24 * n, std::uint8_t{0});
      break;
  }
}

Result<std::vector<std::uint8_t>> InternalSolve::save_state() const {
  Result<std::uint64_t> size = state_size(solution_.rows(), solution_.cols());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  write_state(*out);
  return out;
}

Result<InternalSolve> InternalSolve::from_state(std::span<const std::uint8_t> state) {
  // 17 bytes guarantee that the three header fields exist, which is why they are dereferenced
  // unchecked; the exact size and a kind of at most 2 are checked next.
  if (state.size() < 17) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t n = *reader.usize();
  const std::uint64_t m = *reader.usize();
  const std::uint8_t kind = *reader.byte();
  Result<std::uint64_t> size = state_size(n, m);
  if (!size) return std::move(size).error();
  if (*size != state.size() || kind > 2) return codec::invalid();

  Result<Matrix> solution = codec::read_matrix(reader, n, m);
  if (!solution) return std::move(solution).error();
  InternalSolve out(std::move(*solution), static_cast<FactorKind>(kind));
  if (out.kind_ == FactorKind::Formed) {
    Result<Matrix> formed = codec::read_matrix(reader, n, n);
    if (!formed) return std::move(formed).error();
    out.formed_ = std::move(*formed);
  } else if (out.kind_ == FactorKind::Lu) {
    Result<linalg::Lu> factor = linalg::Lu::read_state(reader, n);
    if (!factor) return std::move(factor).error();
    out.lu_.emplace(std::move(*factor));
  }
  // Whatever the kind leaves unread must be zero bytes, matching the padding that write_state
  // produces.
  Result<std::span<const std::uint8_t>> padding = reader.raw(reader.remaining());
  if (!padding) return std::move(padding).error();
  for (std::uint8_t byte : *padding)
    if (byte != 0) return codec::invalid();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return out;
}

}  // namespace quorix_core::smatrix::solve
