/*
 * Solves A X = B through one LU factorisation, which both derivatives reuse. The pushforward forms
 * dB - dA X in place and solves with A. The pullback solves with the flag set in place of G, then
 * builds gA from the result and X. Shapes and finiteness are checked before any work, and a
 * non-finite solution is reported as Singular.
 */
#include "linalg/solve.hpp"

#include "linalg/products.hpp"

namespace quorix_core::linalg {

namespace {

using numerics::all_finite;

const char* const bad_system = "require a finite nonempty square operator and matching right-hand sides";
const char* const bad_tangent = "invalid linear-solve tangent";
const char* const bad_cotangent = "invalid linear-solve cotangent";

}  // namespace

Result<SolveResidual> solve_owned(Matrix a, Matrix b) {
  const std::size_t n = a.rows();
  if (n == 0 || a.cols() != n || b.rows() != n || b.cols() == 0 || !all_finite(b)) {
    return Error::invalid(bad_system);
  }
  auto lu = Lu::create(std::move(a));
  if (!lu) return std::move(lu).error();
  // Solves in place, so b becomes X; the flag is false here and in pushforward and true in
  // pullback, which the header gives as A^-H G.
  Status solved = lu->solve_with(view(b), false);
  if (!solved) return std::move(solved).error();
  // A finite B can still yield a non-finite X when A is numerically singular, so the result is
  // checked after the solve.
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
  // db becomes dB - dA X element by element before the solve, which gives dX = A^-1 (dB - dA X).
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
  // g already holds gB = A^-H G here, so gA = -gB X^H must be formed after the solve, not before.
  product_into(view(*ga), view(g), view(x_).transposed(), Conjugation::Right);
  Complex* d = ga->data();
  for (std::size_t e = 0; e < ga->size(); ++e) d[e] = -d[e];
  return std::pair<Matrix, Matrix>(std::move(*ga), std::move(g));
}

}  // namespace quorix_core::linalg
