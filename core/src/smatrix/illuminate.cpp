/*
 * Computes the fields inside and around a lower and an upper S-matrix under illumination, and
 * their first derivatives. fields_of checks shapes and finiteness, solves the junction with
 * solve::InternalSolve and builds b and the two outgoing fields from its solution.
 * illumination_fields and illuminate_value run it on the caller's views, while illuminate first
 * copies all eight blocks into StoredBlocks, scanning them for finiteness during the copy, and
 * runs it on those copies. The resulting IlluminateResidual keeps the copies, u, v, b and the
 * junction solve, whose solution and solve_rhs pushforward and pullback use instead of solving the
 * junction afresh.
 */
#include "smatrix/illuminate.hpp"

#include <algorithm>
#include <atomic>
#include <span>
#include <optional>
#include <utility>

#include "linalg/products.hpp"
#include "smatrix/compose.hpp"
#include "threads.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::smatrix::illuminate {

namespace {

using compose::accumulate_product;
using linalg::Conjugation;
using linalg::product_views;

bool is_square(ConstMatrixView v, std::size_t n) { return v.rows == n && v.cols == n; }
bool is_shape(ConstMatrixView v, std::size_t rows, std::size_t cols) { return v.rows == rows && v.cols == cols; }

// Whether any of the inputs holds a NaN or an infinite part: in order on the
// calling thread, or, for large blocks, claimed one input at a time on the pool.
bool any_input_nonfinite(std::span<const ConstMatrixView> inputs, std::size_t n) {
  // Up to parallel_scan_rows the inputs are scanned serially, and the scan stops at the first
  // non-finite input.
  if (n <= parallel_scan_rows) {
    for (const ConstMatrixView& input : inputs)
      if (any_nonfinite(input)) return true;
    return false;
  }
  std::atomic<bool> found{false};
  threads::install([&] {
    threads::worker_pool::for_each_block(inputs.size(), [&](std::size_t k) {
      // A task that sees the flag already set skips its scan; relaxed order is enough because only
      // whether some task set the flag is read afterwards.
      if (found.load(std::memory_order_relaxed)) return;
      if (any_nonfinite(inputs[k])) found.store(true, std::memory_order_relaxed);
    });
  });
  return found.load();
}

// A^H of a view, for the Left form of product_views.
ConstMatrixView adjoint(ConstMatrixView v) { return v.transposed(); }

// An owned copy of a view.
Result<Matrix> owned(ConstMatrixView v) {
  // The buffer starts uninitialized; the two loops write every entry, column by column.
  Result<Matrix> out = numerics::memory::uninitialized(v.rows, v.cols);
  if (!out) return out;
  for (std::size_t j = 0; j < v.cols; ++j)
    for (std::size_t i = 0; i < v.rows; ++i) (*out)(i, j) = v(i, j);
  return out;
}

// x += y entry by entry.
void add_into(Matrix& x, const Matrix& y) {
  // No shape check: callers pass two matrices of the same shape, here n x m.
  for (std::size_t k = 0; k < x.size(); ++k) x.data()[k] += y.data()[k];
}

// A B^H.
Result<Matrix> times_adjoint(ConstMatrixView a, ConstMatrixView b) {
  // Transposing b and conjugating it through Conjugation::Right gives B^H; for a and b both n x m
  // the result is n x n, the shape of a block gradient.
  return product_views(a, b.transposed(), Conjugation::Right);
}

// The eight stored copies, lower blocks first, and whether every entry copied was finite.
struct Copies {
  std::array<std::optional<Result<StoredBlock>>, 4> lower;
  std::array<std::optional<Result<StoredBlock>>, 4> upper;
  bool lower_finite = true;
  bool upper_finite = true;
};

// StoredBlock::copy_view, each stored column scanned for finiteness while it
// is still in cache: the copy is then the only pass over the source.
Result<StoredBlock> copy_scanned(ConstMatrixView source, bool& finite) {
  // A view with unit column stride and a wider row stride is laid out row by row; storing its
  // transpose makes each stored column contiguous in the source. For a 3 x 3 row-major view, with
  // row_stride 3 and col_stride 1, the transpose has row_stride 1 and takes the copy_n path.
  const bool transposed = source.row_stride != 1 && source.col_stride == 1;
  const ConstMatrixView stored = transposed ? source.transposed() : source;
  Result<Matrix> data = numerics::memory::zeros(stored.rows, stored.cols);
  if (!data) return std::move(data).error();
  for (std::size_t j = 0; j < stored.cols; ++j) {
    Complex* out = data->col(j);
    if (stored.row_stride == 1) {
      std::copy_n(&stored(0, j), stored.rows, out);
    } else {
      for (std::size_t i = 0; i < stored.rows; ++i) out[i] = stored(i, j);
    }
    // The flag is shared by all four blocks of one side; once it is false, the && skips the scan
    // of every later column, which is still copied.
    finite = finite && numerics::all_finite(std::span<const Complex>(out, stored.rows));
  }
  return StoredBlock(std::move(*data), transposed);
}

void copy_blocks(const BlockViews& views, std::array<std::optional<Result<StoredBlock>>, 4>& out, bool& finite) {
  // All four copies are attempted even after one fails; the error stays in its slot for collect.
  for (std::size_t b = 0; b < 4; ++b) out[b].emplace(copy_scanned(views[b], finite));
}

// The four copies as an array, or the first copy's error.
Result<std::array<StoredBlock, 4>> collect(std::array<std::optional<Result<StoredBlock>>, 4>& copies) {
  // Every slot is checked before any is moved, so the first failing block in order 0 to 3 is the
  // one reported.
  for (auto& copy : copies)
    if (!*copy) return std::move(*copy).error();
  return std::array<StoredBlock, 4>{std::move(**copies[0]), std::move(**copies[1]), std::move(**copies[2]),
                                    std::move(**copies[3])};
}

// illumination_fields; `blocks_scanned` when the eight blocks are known finite.
Result<IlluminationFields> fields_of(const BlockViews& lower, const BlockViews& upper, ConstMatrixView up,
                                     ConstMatrixView down, bool blocks_scanned) {
  // n comes from lower[0] and m from up; every block must be n x n and u and v n x m, with both
  // dimensions nonzero. With n = 3 and m = 2, u and v must be 3 x 2.
  const std::size_t n = lower[0].rows;
  const std::size_t m = up.cols;
  bool valid = n > 0 && m > 0 && is_shape(up, n, m) && is_shape(down, n, m);
  for (std::size_t b = 0; b < 4; ++b) valid = valid && is_square(lower[b], n) && is_square(upper[b], n);
  if (!valid) return Error::invalid(input_text);
  // When the copies already scanned the eight blocks, only u and v are left to check; otherwise
  // all ten inputs are scanned.
  if (blocks_scanned) {
    if (any_nonfinite(up) || any_nonfinite(down)) return Error::invalid(input_text);
  } else {
    const std::array<ConstMatrixView, 10> inputs = {lower[0], lower[1], lower[2], lower[3], upper[0],
                                                    upper[1], upper[2], upper[3], up,       down};
    if (any_input_nonfinite(inputs, n)) return Error::invalid(input_text);
  }

  // P = U3 v, R = L0 u + L1 P.
  Result<Matrix> p = product_views(upper[3], down);
  if (!p) return std::move(p).error();
  Result<Matrix> r = product_views(lower[0], up);
  if (!r) return std::move(r).error();
  if (Status st = accumulate_product(*r, lower[1], *p); !st) return std::move(st).error();
  // with_threshold solves (I - L1 U2) a = R and takes R over; a stays owned by the solve, so the
  // reference below holds until the solve is moved in the return.
  Result<solve::InternalSolve> junction = solve::InternalSolve::with_threshold(lower[1], upper[2], std::move(*r));
  if (!junction) return std::move(junction).error();
  const Matrix& a = junction->solution();

  // b = U2 a + P, up-out = U0 a + U1 v, down-out = L2 u + L3 b.
  Result<Matrix> b = product_views(upper[2], a);
  if (!b) return std::move(b).error();
  // b starts from the product U2 a and adds P in place, so U3 v is not formed twice.
  add_into(*b, *p);
  Result<Matrix> up_out = product_views(upper[0], a);
  if (!up_out) return std::move(up_out).error();
  if (Status st = accumulate_product(*up_out, upper[1], down); !st) return std::move(st).error();
  Result<Matrix> down_out = product_views(lower[2], up);
  if (!down_out) return std::move(down_out).error();
  if (Status st = accumulate_product(*down_out, lower[3], *b); !st) return std::move(st).error();
  // The inputs were already found finite, so a non-finite result is reported as a singular
  // junction rather than as bad input.
  if (any_nonfinite(*up_out) || any_nonfinite(*down_out) || any_nonfinite(*b)) return Error::singular();
  return IlluminationFields{std::move(*up_out), std::move(*down_out), std::move(*b), std::move(*junction)};
}

}  // namespace

// The caller's views have not been scanned, so all ten inputs are checked.
Result<IlluminationFields> illumination_fields(const BlockViews& lower, const BlockViews& upper, ConstMatrixView up,
                                               ConstMatrixView down) {
  return fields_of(lower, upper, up, down, false);
}

Result<Illuminate> illuminate(const BlockViews& lower, const BlockViews& upper, Matrix up, Matrix down) {
  const std::size_t n = lower[0].rows;
  // With more than one thread the copies go parallel from n = 128, otherwise from n = 512: n = 200
  // copies in parallel on four threads but serially on one.
  const std::uint64_t parallel_from =
      threads::current_num_threads() > 1 ? parallel_copy_rows_threaded : parallel_copy_rows;
  Copies copies;
  if (n < parallel_from) {
    copy_blocks(lower, copies.lower, copies.lower_finite);
    copy_blocks(upper, copies.upper, copies.upper_finite);
  } else {
    threads::install([&] {
      // The lower and upper copies run as two tasks, each writing only its own array and flag.
      threads::worker_pool::join([&] { copy_blocks(lower, copies.lower, copies.lower_finite); },
                                 [&] { copy_blocks(upper, copies.upper, copies.upper_finite); });
    });
  }
  // Lower errors are reported before upper ones.
  Result<std::array<StoredBlock, 4>> lower_copy = collect(copies.lower);
  if (!lower_copy) return std::move(lower_copy).error();
  Result<std::array<StoredBlock, 4>> upper_copy = collect(copies.upper);
  if (!upper_copy) return std::move(upper_copy).error();

  // The fields are computed from the copies, not from the caller's views, so the residual records
  // exactly the data its derivatives use.
  BlockViews lower_views, upper_views;
  for (std::size_t b = 0; b < 4; ++b) {
    lower_views[b] = (*lower_copy)[b].view();
    upper_views[b] = (*upper_copy)[b].view();
  }
  // A non-finite block fails after the shape checks, as in illumination_fields.
  const bool finite = copies.lower_finite && copies.upper_finite;
  Result<IlluminationFields> fields = fields_of(lower_views, upper_views, up, down, finite);
  if (!fields) return std::move(fields).error();
  // The residual keeps the solve's a and the original b, so the returned fields get clones of
  // both.
  Result<Matrix> a = fields->solve.solution().try_clone();
  if (!a) return std::move(a).error();
  Result<Matrix> b = fields->downward.try_clone();
  if (!b) return std::move(b).error();
  return Illuminate{
      Fields{std::move(fields->up_out), std::move(fields->down_out), std::move(*a), std::move(*b)},
      IlluminateResidual(std::move(*lower_copy), std::move(*upper_copy), std::move(up), std::move(down),
                         std::move(fields->solve), std::move(fields->downward))};
}

Result<Fields> illuminate_value(const BlockViews& lower, const BlockViews& upper, ConstMatrixView up,
                                ConstMatrixView down) {
  Result<IlluminationFields> fields = illumination_fields(lower, upper, up, down);
  if (!fields) return std::move(fields).error();
  // a belongs to the solve, which is dropped here, so it is cloned; b is moved out directly.
  Result<Matrix> a = fields->solve.solution().try_clone();
  if (!a) return std::move(a).error();
  return Fields{std::move(fields->up_out), std::move(fields->down_out), std::move(*a), std::move(fields->downward)};
}

// The views borrow from the given array and stay valid only as long as it does.
BlockViews IlluminateResidual::views(const std::array<StoredBlock, 4>& blocks) const {
  return {blocks[0].view(), blocks[1].view(), blocks[2].view(), blocks[3].view()};
}

Result<Fields> IlluminateResidual::pushforward(const SMatrixBlocks& dl, const SMatrixBlocks& du,
                                               ConstMatrixView up_tangent, ConstMatrixView down_tangent) const {
  // Tangent S-matrices must have dimension n, and the input tangents must be n x m and finite.
  const std::size_t n = this->n(), m = this->m();
  Result<std::uint64_t> nl = dimension(dl);
  if (!nl) return std::move(nl).error();
  if (*nl != n) return Error::invalid(lower_tangent_text);
  Result<std::uint64_t> nu = dimension(du);
  if (!nu) return std::move(nu).error();
  if (*nu != n) return Error::invalid(upper_tangent_text);
  for (ConstMatrixView t : {up_tangent, down_tangent})
    if (!is_shape(t, n, m) || any_nonfinite(t)) return Error::invalid(input_tangent_text);

  const BlockViews l = views(lower_), u = views(upper_);
  const Matrix& a = solve_.solution();
  // P = dU2 a + dU3 v + U3 dv.
  Result<Matrix> p = product_views(du[2], a);
  if (!p) return std::move(p).error();
  if (Status st = accumulate_product(*p, du[3], down_); !st) return std::move(st).error();
  if (Status st = accumulate_product(*p, u[3], down_tangent); !st) return std::move(st).error();
  // Q = dL0 u + L0 du + dL1 b + L1 P.
  Result<Matrix> q = product_views(dl[0], up_);
  if (!q) return std::move(q).error();
  if (Status st = accumulate_product(*q, l[0], up_tangent); !st) return std::move(st).error();
  if (Status st = accumulate_product(*q, dl[1], downward_); !st) return std::move(st).error();
  if (Status st = accumulate_product(*q, l[1], *p); !st) return std::move(st).error();
  // The recorded junction is reused for the new right side; false here and true in pullback select
  // the forward and the adjoint system.
  Result<Matrix> da = solve_.solve_rhs(l[1], u[2], std::move(*q), false);
  if (!da) return std::move(da).error();
  // db = P + U2 da.
  Matrix& db = *p;
  if (Status st = accumulate_product(db, u[2], *da); !st) return std::move(st).error();
  // d-up-out = dU0 a + U0 da + dU1 v + U1 dv.
  Result<Matrix> d_up = product_views(du[0], a);
  if (!d_up) return std::move(d_up).error();
  if (Status st = accumulate_product(*d_up, u[0], *da); !st) return std::move(st).error();
  if (Status st = accumulate_product(*d_up, du[1], down_); !st) return std::move(st).error();
  if (Status st = accumulate_product(*d_up, u[1], down_tangent); !st) return std::move(st).error();
  // d-down-out = dL2 u + L2 du + dL3 b + L3 db.
  Result<Matrix> d_down = product_views(dl[2], up_);
  if (!d_down) return std::move(d_down).error();
  if (Status st = accumulate_product(*d_down, l[2], up_tangent); !st) return std::move(st).error();
  if (Status st = accumulate_product(*d_down, dl[3], downward_); !st) return std::move(st).error();
  if (Status st = accumulate_product(*d_down, l[3], db); !st) return std::move(st).error();
  return Fields{std::move(*d_up), std::move(*d_down), std::move(*da), std::move(db)};
}

// Walks the forward steps in reverse: C0 to C3 are the cotangents of up-out, down-out, a and b,
// beta and alpha gather every path into b and a, and Rbar = (I - L1 U2)^-H alpha.
Result<IlluminateGradient> IlluminateResidual::pullback(const std::array<ConstMatrixView, 4>& c) const {
  const std::size_t n = this->n(), m = this->m();
  for (ConstMatrixView ck : c)
    if (!is_shape(ck, n, m) || any_nonfinite(ck)) return Error::invalid(cotangent_text);

  const BlockViews l = views(lower_), u = views(upper_);
  const Matrix& a = solve_.solution();
  // beta = C3 + L3^H C1, alpha = C2 + U0^H C0 + U2^H beta.
  Result<Matrix> beta = owned(c[3]);
  if (!beta) return std::move(beta).error();
  Result<Matrix> from_down = product_views(adjoint(l[3]), c[1], Conjugation::Left);
  if (!from_down) return std::move(from_down).error();
  add_into(*beta, *from_down);
  Result<Matrix> alpha = owned(c[2]);
  if (!alpha) return std::move(alpha).error();
  Result<Matrix> from_up = product_views(adjoint(u[0]), c[0], Conjugation::Left);
  if (!from_up) return std::move(from_up).error();
  add_into(*alpha, *from_up);
  Result<Matrix> from_beta = product_views(adjoint(u[2]), *beta, Conjugation::Left);
  if (!from_beta) return std::move(from_beta).error();
  add_into(*alpha, *from_beta);
  Result<Matrix> r_bar = solve_.solve_rhs(l[1], u[2], std::move(*alpha), true);
  if (!r_bar) return std::move(r_bar).error();
  // T = beta + L1^H Rbar.
  Matrix& t = *beta;
  Result<Matrix> from_r = product_views(adjoint(l[1]), *r_bar, Conjugation::Left);
  if (!from_r) return std::move(from_r).error();
  add_into(t, *from_r);
  // ubar = L2^H C1 + L0^H Rbar, vbar = U1^H C0 + U3^H T.
  Result<Matrix> up_bar = product_views(adjoint(l[2]), c[1], Conjugation::Left);
  if (!up_bar) return std::move(up_bar).error();
  Result<Matrix> up_r = product_views(adjoint(l[0]), *r_bar, Conjugation::Left);
  if (!up_r) return std::move(up_r).error();
  add_into(*up_bar, *up_r);
  Result<Matrix> down_bar = product_views(adjoint(u[1]), c[0], Conjugation::Left);
  if (!down_bar) return std::move(down_bar).error();
  Result<Matrix> down_t = product_views(adjoint(u[3]), t, Conjugation::Left);
  if (!down_t) return std::move(down_t).error();
  add_into(*down_bar, *down_t);

  // L1 enters both R, through P = U3 v, and the junction matrix, through U2 a; the two terms sum
  // to Rbar b^H. In the same way U2 gets T a^H and U3 gets T v^H.
  Result<Matrix> lower[4] = {times_adjoint(*r_bar, up_), times_adjoint(*r_bar, downward_), times_adjoint(c[1], up_),
                             times_adjoint(c[1], downward_)};
  Result<Matrix> upper[4] = {times_adjoint(c[0], a), times_adjoint(c[0], down_), times_adjoint(t, a),
                             times_adjoint(t, down_)};
  // All eight products are formed before any is checked; the loop reports the first failure,
  // alternating lower and upper from block 0.
  IlluminateGradient out;
  for (std::size_t b = 0; b < 4; ++b) {
    if (!lower[b]) return std::move(lower[b]).error();
    if (!upper[b]) return std::move(upper[b]).error();
    out.lower[b] = std::move(*lower[b]);
    out.upper[b] = std::move(*upper[b]);
  }
  out.up = std::move(*up_bar);
  out.down = std::move(*down_bar);
  return out;
}

}  // namespace quorix_core::smatrix::illuminate
