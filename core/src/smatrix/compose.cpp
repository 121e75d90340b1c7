/*
 * Joins two scattering matrices, each held as four n x n blocks, into one, and records what is
 * needed to differentiate the join. add takes both block sets by value, builds the junction system
 * from L1 and U2, LU-factors and solves it once, and writes the composed blocks into the storage
 * of consumed inputs. It then moves the remaining input blocks, the factored solve and Y into an
 * AddResidual. pushforward reuses that solution X and Y to carry tangents forward through the same
 * chain of products. pullback and pullback_into carry cotangents back; each hands the case the
 * other serves to it, so both give the same numbers.
 */
#include "smatrix/compose.hpp"

#include <utility>

#include "linalg/products.hpp"
#include "smatrix/stored.hpp"

namespace quorix_core::smatrix::compose {

namespace {

using linalg::Conjugation;
using linalg::product_views;

// Columns [first, first + count) of m.
ConstMatrixView columns(const Matrix& m, std::size_t first, std::size_t count) {
  return m.view().block(0, first, m.rows(), count);
}

ConstMatrixView adjoint(const Matrix& m) { return m.view().transposed(); }

// m[:, first ..] += d.
void add_into(Matrix& m, std::size_t first, const Matrix& d) {
  for (std::size_t j = 0; j < d.cols(); ++j)
    for (std::size_t i = 0; i < d.rows(); ++i) m(i, first + j) += d(i, j);
}

// A copy of columns [first, first + count) of m.
Result<Matrix> copy_columns(const Matrix& m, std::size_t first, std::size_t count) {
  Result<Matrix> out = numerics::memory::zeros(m.rows(), count);
  if (!out) return out;
  for (std::size_t j = 0; j < count; ++j)
    for (std::size_t i = 0; i < m.rows(); ++i) (*out)(i, j) = m(i, first + j);
  return out;
}

// [a | b] of two n x n blocks.
Result<Matrix> side_by_side(const Matrix& a, const Matrix& b) {
  Result<Matrix> out = numerics::memory::zeros(a.rows(), 2 * a.cols());
  if (!out) return out;
  add_into(*out, 0, a);
  add_into(*out, a.cols(), b);
  return out;
}

Result<Matrix> copy_of(const Matrix& m) { return m.try_clone(); }

}  // namespace

namespace {

// Orders up to this use the allocation-free pullback on small arrays.
constexpr std::size_t tiny_add_order = 2;

// A zero n x 2n work array for orders up to tiny_add_order.
struct TinyWork {
  // Eight complex entries, zero from the start; g and h below are built with +=, so they rely on
  // this.
  Complex entries[2 * tiny_add_order * tiny_add_order]{};
  // Column-major n x 2n with leading dimension n; for n = 2 it spans all eight entries.
  numerics::MatrixView view(std::size_t n) noexcept { return {entries, n, 2 * n, 1, static_cast<std::ptrdiff_t>(n)}; }
};

// m as an n x n block, allocated only when it has another shape.
Status ensure_block(Matrix& m, std::size_t n) {
  // Blocks that already have the right shape are kept, so calling pullback_into repeatedly with
  // the same gradient allocates nothing; their old contents are overwritten by the steps that fill
  // them.
  if (m.rows() == n && m.cols() == n) return {};
  Result<Matrix> fresh = numerics::memory::zeros(n, n);
  if (!fresh) return std::move(fresh).error();
  m = std::move(*fresh);
  return {};
}

// out = columns [first, first + n) of v.
void copy_columns_into(Matrix& out, ConstMatrixView v, std::size_t first) {
  for (std::size_t j = 0; j < out.cols(); ++j)
    for (std::size_t i = 0; i < out.rows(); ++i) out(i, j) = v(i, first + j);
}

// C += op(A) op(B) on a view.
Status accumulate_into(numerics::MatrixView c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  // Small products are summed directly into c; larger ones go through a product matrix that is
  // then added entry by entry.
  if (linalg::product_is_tiny(a.rows, b.cols, a.cols)) {
    // Each entry's sum in index order from zero, then added: the same numbers
    // as through a product matrix, without one.
    const bool conj_a = conj == Conjugation::Left, conj_b = conj == Conjugation::Right;
    for (std::size_t j = 0; j < b.cols; ++j)
      for (std::size_t i = 0; i < a.rows; ++i) {
        Complex sum{};
        for (std::size_t l = 0; l < a.cols; ++l)
          sum += (conj_a ? numerics::conj(a(i, l)) : a(i, l)) * (conj_b ? numerics::conj(b(l, j)) : b(l, j));
        c(i, j) += sum;
      }
    return {};
  }
  Result<Matrix> product = product_views(a, b, conj);
  if (!product) return std::move(product).error();
  for (std::size_t j = 0; j < c.cols; ++j)
    for (std::size_t i = 0; i < c.rows; ++i) c(i, j) += (*product)(i, j);
  return {};
}

}  // namespace

Status accumulate_product(Matrix& c, ConstMatrixView a, ConstMatrixView b, Conjugation conj) {
  return accumulate_into(c.view(), a, b, conj);
}

Result<Add> add(SMatrixBlocks lower, SMatrixBlocks upper) {
  Result<std::uint64_t> n_lower = dimension(lower);
  if (!n_lower) return std::move(n_lower).error();
  Result<std::uint64_t> n_upper = dimension(upper);
  if (!n_upper) return std::move(n_upper).error();
  // Both sides must have the same order n, as every block product below assumes.
  if (*n_lower != *n_upper) return Error::invalid(size_mismatch_text);
  const std::size_t n = *n_lower;
  Matrix& l0 = lower[0];
  Matrix& l1 = lower[1];
  Matrix& l2 = lower[2];
  Matrix& l3 = lower[3];
  Matrix& u0 = upper[0];
  Matrix& u1 = upper[1];
  Matrix& u2 = upper[2];
  Matrix& u3 = upper[3];

  // R = [L0 | L1 U3].
  Result<Matrix> r = numerics::memory::zeros(n, 2 * n);
  if (!r) return std::move(r).error();
  // L0 is copied into R here, before its storage is reused for S0 below; for n = 2, R is 2 x 4
  // with L0 in columns 0-1 and L1 U3 in columns 2-3.
  add_into(*r, 0, l0);
  linalg::product_into(r->view().block(0, n, n, n), l1, u3);
  // An overflowing product L1 U3 is reported as a singular junction rather than passed to the
  // solver.
  if (any_nonfinite(r->view())) return Error::singular();

  // The junction matrix is built from L1 and U2 and LU-factored with R as right-hand side; its
  // solution X has R's n x 2n shape, split into halves below.
  Result<Matrix> m = solve::internal_operator(l1, u2);
  if (!m) return std::move(m).error();
  Result<solve::InternalSolve> junction = solve::InternalSolve::lu(std::move(*m), std::move(*r));
  if (!junction) return std::move(junction).error();
  const Matrix& x = junction->solution();

  // Y = U2 X + [0 | U3].
  Result<Matrix> y = product_views(u2, x);
  if (!y) return std::move(y).error();
  // U3 is copied into Y's right half here, which must happen before U3's storage is overwritten
  // with S3.
  add_into(*y, n, u3);

  // S0 and S3 reuse the blocks of L0 and U3, which R and Y hold copies of.
  SMatrixBlocks s;
  // S0 = U0 X_left and S3 = L3 Y_right overwrite the storage of L0 and U3, while S1 = U1 + U0
  // X_right and S2 = L2 + L3 Y_left accumulate into U1 and L2; U0 and L3 are only read, so they
  // stay intact for the residual.
  linalg::product_into(l0.view(), u0, columns(x, 0, n));
  if (Status st = accumulate_product(u1, u0, columns(x, n, n)); !st) return std::move(st).error();
  if (Status st = accumulate_product(l2, l3, columns(*y, 0, n)); !st) return std::move(st).error();
  linalg::product_into(u3.view(), l3, columns(*y, n, n));
  s[0] = std::move(l0);
  s[1] = std::move(u1);
  s[2] = std::move(l2);
  s[3] = std::move(u3);
  // The composed blocks are checked again, and any failure there is reported as singular.
  if (!dimension(s)) return Error::singular();
  // L1, L3, U0 and U2 move into the residual together with the factored junction and Y, so none of
  // the blocks passed in survive the call.
  return Add{std::move(s), AddResidual(std::move(l1), std::move(l3), std::move(u0), std::move(u2),
                                       std::move(*junction), std::move(*y))};
}

Result<SMatrixBlocks> AddResidual::pushforward(const SMatrixBlocks& dl, const SMatrixBlocks& du) const {
  const std::size_t n = this->n();
  Result<std::uint64_t> nl = dimension(dl);
  if (!nl) return std::move(nl).error();
  if (*nl != n) return Error::invalid(lower_tangent_text);
  Result<std::uint64_t> nu = dimension(du);
  if (!nu) return std::move(nu).error();
  if (*nu != n) return Error::invalid(upper_tangent_text);
  const Matrix& x = solve_.solution();

  // P = dU2 X + [0 | dU3].
  Result<Matrix> p = product_views(du[2], x);
  if (!p) return std::move(p).error();
  // P collects the terms of dY that do not involve dX, so that dY = P + U2 dX once dX is known.
  add_into(*p, n, du[3]);
  // Q = dL1 Y + L1 P + [dL0 | 0].
  Result<Matrix> q = product_views(dl[1], downward_);
  if (!q) return std::move(q).error();
  if (Status st = accumulate_product(*q, lower01_, *p); !st) return std::move(st).error();
  add_into(*q, 0, dl[0]);
  // dX comes from the stored factorization with Q as right-hand side; the false flag selects the
  // plain solve, where pullback passes true.
  Result<Matrix> dx = solve_.solve_rhs(lower01_, upper10_, std::move(*q), false);
  if (!dx) return std::move(dx).error();
  // dY = P + U2 dX.
  Matrix& dy = *p;
  // dY is built in P's storage, as P is not needed separately afterwards.
  if (Status st = accumulate_product(dy, upper10_, *dx); !st) return std::move(st).error();
  // J = dU0 X + U0 dX + [0 | dU1], K = dL3 Y + L3 dY + [dL2 | 0].
  Result<Matrix> j = product_views(du[0], x);
  if (!j) return std::move(j).error();
  if (Status st = accumulate_product(*j, upper00_, *dx); !st) return std::move(st).error();
  add_into(*j, n, du[1]);
  Result<Matrix> k = product_views(dl[3], downward_);
  if (!k) return std::move(k).error();
  if (Status st = accumulate_product(*k, lower11_, dy); !st) return std::move(st).error();
  add_into(*k, 0, dl[2]);

  SMatrixBlocks out;
  // Output blocks 0 and 1 are the left and right halves of J, and blocks 2 and 3 those of K.
  const std::pair<const Matrix*, std::size_t> parts[4] = {{&*j, 0}, {&*j, n}, {&*k, 0}, {&*k, n}};
  for (std::size_t b = 0; b < 4; ++b) {
    Result<Matrix> block = copy_columns(*parts[b].first, parts[b].second, n);
    if (!block) return std::move(block).error();
    out[b] = std::move(*block);
  }
  return out;
}

Status AddResidual::pullback_into(const SMatrixBlocks& c, AddGradient& out) const {
  const std::size_t n = this->n();
  // Larger orders and non-LU factorizations take the allocating pullback, whose result replaces
  // out. pullback sends the other case back here; the two conditions are exact complements, so
  // neither calls the other in a loop.
  if (n > tiny_add_order || solve_.kind() != solve::FactorKind::Lu) {
    Result<AddGradient> g = pullback(c);
    if (!g) return std::move(g).error();
    out = std::move(*g);
    return {};
  }
  Result<std::uint64_t> nc = dimension(c);
  if (!nc) return std::move(nc).error();
  if (*nc != n) return Error::invalid(cotangent_text);
  for (SMatrixBlocks* side : {&out.lower, &out.upper})
    for (Matrix& block : side->blocks)
      if (Status st = ensure_block(block, n); !st) return st;
  const Matrix& x = solve_.solution();

  // The steps of pullback() on n x 2n arrays, with the same sums in the same order.
  TinyWork g_work, h_work, y_bar_work, r_bar_work;
  const numerics::MatrixView g = g_work.view(n), h = h_work.view(n), y_bar = y_bar_work.view(n),
                             r_bar = r_bar_work.view(n);
  // G = [C0 | C1] and H = [C2 | C3] are formed in the zeroed work arrays.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) {
      g(i, j) += c[0](i, j);
      g(i, n + j) += c[1](i, j);
      h(i, j) += c[2](i, j);
      h(i, n + j) += c[3](i, j);
    }
  // Ybar = L3^H H and Rbar = U0^H G + U2^H Ybar; Rbar is then overwritten in place by the adjoint
  // solve of the junction.
  linalg::product_into(y_bar, adjoint(lower11_), h, Conjugation::Left);
  linalg::product_into(r_bar, adjoint(upper00_), g, Conjugation::Left);
  if (Status st = accumulate_into(r_bar, adjoint(upper10_), y_bar, Conjugation::Left); !st) return st;
  if (Status st = solve_.solve_in_place(r_bar, true); !st) return st;
  // T reuses Ybar's array and becomes Ybar + L1^H Rbar.
  const numerics::MatrixView t = y_bar;
  if (Status st = accumulate_into(t, adjoint(lower01_), r_bar, Conjugation::Left); !st) return st;

  const ConstMatrixView y_h = adjoint(downward_);
  const ConstMatrixView x_h = adjoint(x);
  // L0 gets Rbar's left half, L1 gets Rbar Y^H, L2 the cotangent C2 and L3 gets H Y^H; U0 gets G
  // X^H, U1 C1, U2 T X^H and U3 T's right half.
  copy_columns_into(out.lower[0], r_bar, 0);
  linalg::product_into(out.lower[1].view(), r_bar, y_h, Conjugation::Right);
  copy_columns_into(out.lower[2], c[2], 0);
  linalg::product_into(out.lower[3].view(), h, y_h, Conjugation::Right);
  linalg::product_into(out.upper[0].view(), g, x_h, Conjugation::Right);
  copy_columns_into(out.upper[1], c[1], 0);
  linalg::product_into(out.upper[2].view(), t, x_h, Conjugation::Right);
  copy_columns_into(out.upper[3], t, n);
  return {};
}

Result<AddGradient> AddResidual::pullback(const SMatrixBlocks& c) const {
  const std::size_t n = this->n();
  // Small LU-factored cases are served by pullback_into, so both entry points return the same
  // numbers.
  if (n <= tiny_add_order && solve_.kind() == solve::FactorKind::Lu) {
    AddGradient out;
    if (Status st = pullback_into(c, out); !st) return std::move(st).error();
    return out;
  }
  Result<std::uint64_t> nc = dimension(c);
  if (!nc) return std::move(nc).error();
  if (*nc != n) return Error::invalid(cotangent_text);
  const Matrix& x = solve_.solution();

  Result<Matrix> g = side_by_side(c[0], c[1]);
  if (!g) return std::move(g).error();
  Result<Matrix> h = side_by_side(c[2], c[3]);
  if (!h) return std::move(h).error();
  // Ybar = L3^H H; Xbar = U0^H G + U2^H Ybar.
  Result<Matrix> y_bar = product_views(adjoint(lower11_), *h, Conjugation::Left);
  if (!y_bar) return std::move(y_bar).error();
  Result<Matrix> x_bar = product_views(adjoint(upper00_), *g, Conjugation::Left);
  if (!x_bar) return std::move(x_bar).error();
  if (Status st = accumulate_product(*x_bar, adjoint(upper10_), *y_bar, Conjugation::Left); !st)
    return std::move(st).error();
  // The adjoint solve (flag true) turns Xbar into Rbar, the cotangent of R.
  Result<Matrix> r_bar = solve_.solve_rhs(lower01_, upper10_, std::move(*x_bar), true);
  if (!r_bar) return std::move(r_bar).error();
  // T = Ybar + L1^H Rbar.
  Matrix& t = *y_bar;
  if (Status st = accumulate_product(t, adjoint(lower01_), *r_bar, Conjugation::Left); !st)
    return std::move(st).error();

  const ConstMatrixView y_h = adjoint(downward_);
  const ConstMatrixView x_h = adjoint(x);
  // All eight blocks are computed before any error is checked; the returned error is the first
  // failure in block order, lower before upper at each index.
  Result<Matrix> lower[4] = {copy_columns(*r_bar, 0, n), product_views(*r_bar, y_h, Conjugation::Right),
                             copy_of(c[2]), product_views(*h, y_h, Conjugation::Right)};
  Result<Matrix> upper[4] = {product_views(*g, x_h, Conjugation::Right), copy_of(c[1]),
                             product_views(t, x_h, Conjugation::Right), copy_columns(t, n, n)};
  AddGradient out;
  for (std::size_t b = 0; b < 4; ++b) {
    if (!lower[b]) return std::move(lower[b]).error();
    if (!upper[b]) return std::move(upper[b]).error();
    out.lower[b] = std::move(*lower[b]);
    out.upper[b] = std::move(*upper[b]);
  }
  return out;
}

}  // namespace quorix_core::smatrix::compose
