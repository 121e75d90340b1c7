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
#include <thread>

#include "linalg/lapack.hpp"
#include "threads.hpp"

namespace quorix_core::linalg {

namespace {

using numerics::all_finite;
using numerics::memory::try_vector;
using lapack::lapack_int;

constexpr lapack_int max_lapack_int = std::numeric_limits<lapack_int>::max();
constexpr Complex complex_one{1.0, 0.0};
constexpr Complex complex_minus_one{-1.0, 0.0};
constexpr Complex complex_zero{0.0, 0.0};

// Magnitude used by the equilibration: max(|Re a|, |Im a|).
inline double magnitude(Complex a) { return std::max(std::fabs(a.re), std::fabs(a.im)); }

inline lapack_int to_int(std::size_t v) { return static_cast<lapack_int>(v); }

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

// The right-hand sides of a solve are cut into at most column_max_pieces
// pieces of at least column_min_piece columns: the cut depends on their count
// only.
constexpr std::size_t column_max_pieces = 16;
constexpr std::size_t column_min_piece = 32;

// From column_min_piece to rows_split_max_columns right-hand sides there are
// at most three column pieces, too few to keep four threads busy: from order
// rows_split_min_order on, where the row blocks are worth sharing, their
// triangular solves are split by rows instead.
constexpr std::size_t rows_split_max_columns = 3 * column_min_piece;
constexpr std::size_t rows_split_min_order = 512;

bool split_solve_by_rows(std::size_t n, std::size_t k) {
  return n >= rows_split_min_order && k >= column_min_piece && k <= rows_split_max_columns;
}

std::size_t column_piece_width(std::size_t columns) {
  return std::max(column_min_piece, piece_count(columns, column_max_pieces));
}

// Larger products are cut into a grid of at most 4 x 4 blocks of C, each at
// least grid_min_side on a side where the side allows: every block packs only
// its own share of the operands, and the grid depends on the shape only.
constexpr std::size_t grid_max_cuts = 4;
constexpr std::size_t grid_min_side = 128;

struct ProductGrid {
  std::size_t row_cuts, col_cuts, height, width;

  ProductGrid(std::size_t rows, std::size_t cols) {
    row_cuts = std::clamp<std::size_t>(rows / grid_min_side, 1, grid_max_cuts);
    col_cuts = std::clamp<std::size_t>(cols / grid_min_side, 1, grid_max_cuts);
    height = piece_count(rows, row_cuts);
    width = piece_count(cols, col_cuts);
    row_cuts = piece_count(rows, height);
    col_cuts = piece_count(cols, width);
  }
  std::size_t pieces() const { return row_cuts * col_cuts; }
};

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
// Block elimination: the task structure shared by the blocked LU and the
// blocked triangular solves. There are `count` blocks; step k first finishes
// block k (its "panel"), then updates every later block j with it; block k's
// panel needs the updates of all earlier steps. Optionally, once every panel
// is finished, each block but the last receives a closing task (the row
// interchanges of the LU's later panels).
//
// Each task touches one block, with calls whose shapes depend on the sizes
// only, and every block receives its updates in the order k = 0, 1, ..., so
// the results do not depend on which thread runs which task, nor on how many
// threads there are. The participants claim ready tasks: the next panel
// first, then the update of the lowest block that has one ready, so the next
// panel is finished while later blocks are still being updated (look-ahead),
// and a participant never waits while a task is ready.

struct EliminationTask {
  enum Kind : std::uint8_t { Panel, Update, Closing, Wait, Done };
  Kind kind = Done;
  std::size_t step = 0, block = 0;
};

// Which tasks are ready, claimed and finished.
class EliminationBoard {
 public:
  // Fails with OutOfMemory when the per-block records cannot be allocated.
  static Result<std::unique_ptr<EliminationBoard>> create(std::size_t blocks, bool closing) {
    auto applied = try_vector<std::size_t>(blocks, 0);
    if (!applied) return std::move(applied).error();
    auto busy = try_vector<std::uint8_t>(blocks, 0);
    if (!busy) return std::move(busy).error();
    std::unique_ptr<EliminationBoard> board(
        new (std::nothrow) EliminationBoard(std::move(*applied), std::move(*busy), closing));
    if (!board) return Error::out_of_memory(1, sizeof(EliminationBoard));
    return board;
  }

  // The next task to run; Wait when none is ready yet, Done when all are claimed.
  EliminationTask claim() {
    std::lock_guard lock(mutex_);
    const EliminationTask task = ready();
    if (task.kind == EliminationTask::Panel || task.kind == EliminationTask::Update) busy_[task.block] = 1;
    if (task.kind == EliminationTask::Closing) ++closed_;
    return task;
  }

  void finish(const EliminationTask& task) {
    {
      std::lock_guard lock(mutex_);
      busy_[task.block] = 0;
      if (task.kind == EliminationTask::Panel) ++finished_panels_;
      if (task.kind == EliminationTask::Update) ++applied_[task.block];
    }
    finished_.fetch_add(1, std::memory_order_release);
  }

  // Changes whenever a task finishes: a waiting participant polls it.
  std::size_t finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  EliminationBoard(std::vector<std::size_t> applied, std::vector<std::uint8_t> busy, bool closing)
      : applied_(std::move(applied)), busy_(std::move(busy)), closing_(closing) {}

  EliminationTask ready() const {
    const std::size_t blocks = applied_.size();
    if (finished_panels_ == blocks) {
      if (closing_ && closed_ + 1 < blocks) return {EliminationTask::Closing, 0, closed_};
      return {EliminationTask::Done};
    }
    const std::size_t next = finished_panels_;
    if (applied_[next] == next && !busy_[next]) return {EliminationTask::Panel, next, next};
    for (std::size_t j = next; j < blocks; ++j) {
      if (!busy_[j] && applied_[j] < finished_panels_) return {EliminationTask::Update, applied_[j], j};
    }
    return {EliminationTask::Wait};
  }

  std::mutex mutex_;
  std::vector<std::size_t> applied_;  // updates applied to each block
  std::vector<std::uint8_t> busy_;    // a task on the block is running
  const bool closing_;
  std::size_t finished_panels_ = 0;   // in order
  std::size_t closed_ = 0;            // blocks whose closing task is claimed
  std::atomic<std::size_t> finished_{0};
};

// Runs tasks until every one is claimed. Steps has panel(k), update(k, j)
// and closing(j).
template <class Steps>
void participate(const Steps& steps, EliminationBoard& board) {
  for (;;) {
    const std::size_t seen = board.finished();
    const EliminationTask task = board.claim();
    switch (task.kind) {
      case EliminationTask::Done:
        return;
      case EliminationTask::Wait:
        while (board.finished() == seen) std::this_thread::yield();
        continue;
      case EliminationTask::Panel:
        steps.panel(task.step);
        break;
      case EliminationTask::Update:
        steps.update(task.step, task.block);
        break;
      case EliminationTask::Closing:
        steps.closing(task.block);
        break;
    }
    board.finish(task);
  }
}

// All tasks of steps over `blocks` blocks, with `threads` participants.
template <class Steps>
Status eliminate(const Steps& steps, std::size_t blocks, bool closing, std::size_t threads) {
  auto board = EliminationBoard::create(blocks, closing);
  if (!board) return std::move(board).error();
  EliminationBoard& tasks = **board;
  in_pool_if(threads, [&] {
    if (threads < 2) {
      participate(steps, tasks);
    } else {
      threads::worker_pool::for_each_block(threads, [&](std::size_t) { participate(steps, tasks); });
    }
  });
  return {};
}

// Block width of the LU: about n / 16,
// a multiple of 32 between 32 and 128. Wider blocks make the products deeper
// (fewer passes over the trailing matrix, whose memory traffic limits several
// threads); narrower ones keep the panels, each finished by one thread, from
// holding up the others; some 16 blocks keep four threads busy.
constexpr std::size_t block_quantum = 32;
constexpr std::size_t block_max = 128;
constexpr std::size_t blocks_target = 16;

std::size_t elimination_block_width(std::size_t n) {
  const std::size_t width = n / blocks_target / block_quantum * block_quantum;
  return std::clamp(width, block_quantum, block_max);
}

// The triangular solves use blocks of at least solve_block_min rows: their
// tasks (a product of one block by another) are short, and narrower ones
// would cost more in claims than they gain in parallel work.
constexpr std::size_t solve_block_min = 64;

std::size_t solve_block_width(std::size_t n) { return std::max(elimination_block_width(n), solve_block_min); }

// Cuts [0, n) into blocks of one width (the last may be narrower).
struct BlockCut {
  lapack_int n;
  std::size_t block_width;

  BlockCut(std::size_t order, std::size_t width) : n(to_int(order)), block_width(width) {}
  std::size_t count() const { return piece_count(static_cast<std::size_t>(n), block_width); }
  lapack_int first(std::size_t block) const { return to_int(block * block_width); }
  lapack_int width(std::size_t block) const { return std::min(to_int(block_width), n - first(block)); }
};

// ---------------------------------------------------------------------------
// Blocked right-looking LU: the blocks are column blocks; panel k is block k
// from row k down, factored by the platform in one call, and the update of a
// later block j applies the panel's row interchanges P_k, then
//   A(k, j) <- L(k, k)^-1 A(k, j),   A(>k, j) <- A(>k, j) - L(>k, k) A(k, j),
// with A(k, j) the rows of panel k in block j and A(>k, j) the rows below.
// The closing task of block j applies the interchanges of the later panels.

struct LuSteps {
  Complex* a;
  lapack_int* ipiv;  // 1-based global row interchanges
  BlockCut cut;

  Complex* at(lapack_int i, lapack_int j) const {
    return a + static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(cut.n);
  }

  void panel(std::size_t k) const {
    const lapack_int n = cut.n, j0 = cut.first(k), w = cut.width(k), m = n - j0;
    lapack_int info = 0;  // a zero pivot shows on the diagonal of U
    lapack::scipy_zgetrf_(&m, &w, at(j0, j0), &n, ipiv + j0, &info);
    for (lapack_int i = j0; i < j0 + w; ++i) ipiv[i] += j0;
  }

  void update(std::size_t k, std::size_t j) const {
    const lapack_int n = cut.n, k0 = cut.first(k), kw = cut.width(k), c0 = cut.first(j), cw = cut.width(j);
    swap_rows(j, k0, k0 + kw);
    lapack::scipy_ztrsm_("L", "L", "N", "U", &kw, &cw, &complex_one, at(k0, k0), &n, at(k0, c0), &n, 1, 1, 1, 1);
    const lapack_int below = k0 + kw, rows = n - below;
    if (rows == 0) return;
    lapack::scipy_zgemm_("N", "N", &rows, &cw, &kw, &complex_minus_one, at(below, k0), &n, at(k0, c0), &n,
                         &complex_one, at(below, c0), &n, 1, 1);
  }

  void closing(std::size_t j) const { swap_rows(j, cut.first(j + 1), cut.n); }

  // The interchanges of rows [r0, r1) on block j.
  void swap_rows(std::size_t j, lapack_int r0, lapack_int r1) const {
    const lapack_int cw = cut.width(j), k1 = r0 + 1, k2 = r1, inc = 1;
    if (k1 > k2) return;
    lapack::scipy_zlaswp_(&cw, at(0, cut.first(j)), &cut.n, &k1, &k2, ipiv, &inc);
  }
};

Status blocked_lu(Complex* a, std::size_t order, lapack_int* ipiv, std::size_t threads) {
  const LuSteps steps{a, ipiv, BlockCut(order, elimination_block_width(order))};
  return eliminate(steps, steps.cut.count(), true, threads);
}

// ---------------------------------------------------------------------------
// Blocked triangular solve op(T) X = B in place on an n x k block B, with T
// one triangle of the factors and op the identity or the adjoint: the blocks
// are row blocks taken in the order of substitution (top down for a lower
// op(T), bottom up for an upper one); the panel of block q is the solve with
// its diagonal block, X_q = op(T)_qq^-1 B_q, and the update of a later block
// p is the product B_p <- B_p - op(T)_pq X_q. Parallel over row blocks, it
// reads every element of T once, where column pieces would each read it all.

struct TriangularSteps {
  const Complex* t;
  Complex* b;
  lapack_int ldb, k;
  char uplo, trans, diag;
  BlockCut cut;

  // op(T) is lower when T is lower and not transposed, or upper and transposed.
  bool top_down() const { return (uplo == 'L') == (trans == 'N'); }
  std::size_t row_block(std::size_t step) const { return top_down() ? step : cut.count() - 1 - step; }
  const Complex* at(lapack_int i, lapack_int j) const {
    return t + static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(cut.n);
  }

  void panel(std::size_t step) const {
    const std::size_t q = row_block(step);
    const lapack_int q0 = cut.first(q), w = cut.width(q);
    lapack::scipy_ztrsm_("L", &uplo, &trans, &diag, &w, &k, &complex_one, at(q0, q0), &cut.n, b + q0, &ldb, 1, 1, 1,
                         1);
  }

  void update(std::size_t step, std::size_t later) const {
    const std::size_t q = row_block(step), p = row_block(later);
    const lapack_int q0 = cut.first(q), qw = cut.width(q), p0 = cut.first(p), pw = cut.width(p);
    // op(T)_pq is T_pq, or (T_qp)^H for the adjoint.
    const Complex* tpq = trans == 'N' ? at(p0, q0) : at(q0, p0);
    lapack::scipy_zgemm_(&trans, "N", &pw, &k, &qw, &complex_minus_one, tpq, &cut.n, b + q0, &ldb, &complex_one,
                         b + p0, &ldb, 1, 1);
  }

  void closing(std::size_t) const {}
};

// ---------------------------------------------------------------------------
// Solves: interchanges, then the two triangular factors (or the adjoint steps
// in reverse), either on column pieces of the right-hand sides, each solved
// whole by one thread, or, for a few right-hand sides, with the triangular
// solves split by rows.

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

  // The same steps with the triangular solves split by rows among `threads`.
  Status plain_by_rows(Complex* b, lapack_int ldb, lapack_int nc, std::size_t threads) const {
    const lapack_int first = 1, inc = 1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &inc);
    Status solved = by_rows(b, ldb, nc, 'L', 'N', 'U', threads);
    if (!solved) return solved;
    return by_rows(b, ldb, nc, 'U', 'N', 'N', threads);
  }

  Status adjoint_by_rows(Complex* b, lapack_int ldb, lapack_int nc, std::size_t threads) const {
    Status solved = by_rows(b, ldb, nc, 'U', 'C', 'N', threads);
    if (solved) solved = by_rows(b, ldb, nc, 'L', 'C', 'U', threads);
    if (!solved) return solved;
    const lapack_int first = 1, backwards = -1;
    lapack::scipy_zlaswp_(&nc, b, &ldb, &first, &n, ipiv, &backwards);
    return {};
  }

  Status by_rows(Complex* b, lapack_int ldb, lapack_int nc, char uplo, char trans, char diag,
                 std::size_t threads) const {
    const std::size_t order = static_cast<std::size_t>(n);
    const TriangularSteps steps{lu, b, ldb, nc, uplo, trans, diag, BlockCut(order, solve_block_width(order))};
    return eliminate(steps, steps.cut.count(), false, threads);
  }
};

// The solve split into column pieces, each solved whole by one thread.
void solve_by_columns(const SolveKernel& kernel, MatrixView b, lapack_int ldb, bool adjoint, std::size_t team) {
  const std::size_t k = b.cols, width = column_piece_width(k);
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
}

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

void transpose_square(Matrix& a) {
  const std::size_t n = a.rows();
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = j + 1; i < n; ++i) std::swap(a(i, j), a(j, i));
  }
}

// Finiteness, the largest magnitude and the smallest nonzero magnitude of
// count entries, in one pass with independent lanes (max and min do not
// depend on the order).
struct EntryRange {
  bool finite = true;
  double largest = 0.0;
  double smallest_nonzero = std::numeric_limits<double>::infinity();
};

// Lanes of the vectorised scans below.
constexpr std::size_t range_lanes = 4;

// The range of the per-lane partial results: finite when every residue x - x is 0.
EntryRange combine_lanes(const double* largest, const double* smallest, const double* residue) {
  EntryRange range;
  for (std::size_t lane = 0; lane < range_lanes; ++lane) {
    range.finite = range.finite && residue[lane] == 0.0;
    range.largest = std::max(range.largest, largest[lane]);
    range.smallest_nonzero = std::min(range.smallest_nonzero, smallest[lane]);
  }
  return range;
}

EntryRange entry_range(const Complex* data, std::size_t count) {
  constexpr std::size_t lanes = range_lanes;
  double largest[lanes] = {}, smallest[lanes], residue[lanes] = {};
  std::fill(smallest, smallest + lanes, std::numeric_limits<double>::infinity());
  auto visit = [&](std::size_t lane, Complex v) {
    residue[lane] += (v.re - v.re) + (v.im - v.im);  // NaN for any infinite or NaN part
    const double size = magnitude(v);
    largest[lane] = std::max(largest[lane], size);
    smallest[lane] = std::min(smallest[lane], size == 0.0 ? std::numeric_limits<double>::infinity() : size);
  };
  std::size_t e = 0;
  for (; e + lanes <= count; e += lanes) {
    for (std::size_t lane = 0; lane < lanes; ++lane) visit(lane, data[e + lane]);
  }
  for (std::size_t lane = 0; e < count; ++e, ++lane) visit(lane, data[e]);
  return combine_lanes(largest, smallest, residue);
}

// The range of one column of count entries, raising row_max[i] to the
// magnitude of entry i on the way. Vectorised: maxima, minima and the sums of
// x - x are exact, so the lanes may be combined in any order.
__attribute__((optimize("tree-vectorize"))) EntryRange column_range(const Complex* column, std::size_t count, double* row_max) {
  constexpr std::size_t lanes = range_lanes;
  double largest[lanes] = {}, smallest[lanes], residue[lanes] = {};
  std::fill(smallest, smallest + lanes, std::numeric_limits<double>::infinity());
  auto visit = [&](std::size_t lane, std::size_t i) {
    const Complex v = column[i];
    residue[lane] += (v.re - v.re) + (v.im - v.im);
    const double size = magnitude(v);
    row_max[i] = std::max(row_max[i], size);
    largest[lane] = std::max(largest[lane], size);
    smallest[lane] = std::min(smallest[lane], size == 0.0 ? std::numeric_limits<double>::infinity() : size);
  };
  std::size_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    for (std::size_t lane = 0; lane < lanes; ++lane) visit(lane, i + lane);
  }
  for (std::size_t lane = 0; i < count; ++i, ++lane) visit(lane, i);
  return combine_lanes(largest, smallest, residue);
}


const char* const bad_operator = "require a finite nonempty square operator";
const char* const bad_system = "require a finite nonempty square operator and matching right-hand sides";
const char* const bad_tangent = "invalid linear-solve tangent";
const char* const bad_cotangent = "invalid linear-solve cotangent";

}  // namespace

// ---------------------------------------------------------------------------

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
  lapack::use_single_threaded_blas();
  if (product_is_small(m, n, k)) {
    product_block(c, a, b, conj);
    return;
  }
  threads::dense(m, n, k, [&](threads::Parallelism parallelism) {
    const ProductGrid grid(m, n);
    claim_pieces(parallelism.thread_count(), grid.pieces(), [&](std::size_t p) {
      const std::size_t i0 = (p % grid.row_cuts) * grid.height, j0 = (p / grid.row_cuts) * grid.width;
      const std::size_t nr = std::min(grid.height, m - i0), nc = std::min(grid.width, n - j0);
      product_block(c.block(i0, j0, nr, nc), a.block(i0, 0, nr, k), b.block(0, j0, k, nc), conj);
    });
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
  if (n == 0 || a.cols() != n) return Error::invalid(bad_operator);

  // Row and column maxima are gathered in the same pass as the range, though
  // only badly scaled matrices need them.
  auto row_max_storage = try_vector<double>(n, 0.0);
  auto col_max_storage = row_max_storage ? try_vector<double>(n, 0.0) : row_max_storage;
  if (!row_max_storage || !col_max_storage) {
    if (!entry_range(a.data(), a.size()).finite) return Error::invalid(bad_operator);
    return row_max_storage ? std::move(col_max_storage).error() : std::move(row_max_storage).error();
  }
  std::vector<double>& row_max = *row_max_storage;
  std::vector<double>& col_max = *col_max_storage;
  EntryRange range;
  for (std::size_t j = 0; j < n; ++j) {
    const EntryRange column = column_range(a.col(j), n, row_max.data());
    range.finite = range.finite && column.finite;
    range.largest = std::max(range.largest, column.largest);
    range.smallest_nonzero = std::min(range.smallest_nonzero, column.smallest_nonzero);
    col_max[j] = column.largest;
  }
  if (!range.finite) return Error::invalid(bad_operator);
  const double largest = range.largest, smallest_nonzero = range.smallest_nonzero;

  // Well scaled as it stands: all entries, or the whole diagonal, within a
  // factor 10 of the largest entry.
  constexpr double well_scaled = 0.1;
  if (largest > 0.0) {
    if (smallest_nonzero / largest >= well_scaled) return std::optional<Equilibration>{};
    bool diagonal_dominates = true;
    for (std::size_t i = 0; i < n && diagonal_dominates; ++i) {
      diagonal_dominates = magnitude(a(i, i)) / largest >= well_scaled;
    }
    if (diagonal_dominates) return std::optional<Equilibration>{};
  }

  const double min_row = *std::min_element(row_max.begin(), row_max.end());
  const double min_col = *std::min_element(col_max.begin(), col_max.end());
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
  Equilibration eq{std::move(row_max), std::move(col_max)};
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

  lapack::use_single_threaded_blas();
  Status factored =
      blocked_lu(a.data(), n, interchanges->data(), plan_factor_threads(n, threads::current_num_threads()));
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

Result<Lu> Lu::from_parts(Matrix factors, std::vector<std::uint64_t> permutation, std::vector<std::uint64_t> inverse,
                          std::optional<Equilibration> equilibration) {
  const std::size_t n = factors.rows();
  auto interchanges = try_vector<int>(n);
  if (!interchanges) return std::move(interchanges).error();
  // Replay the permutation as successive interchanges: step i brings original
  // row permutation[i] to position i. at[p] is the row at position p, where[r]
  // the position of row r.
  auto at = try_vector<std::uint64_t>(n);
  if (!at) return std::move(at).error();
  auto where = try_vector<std::uint64_t>(n);
  if (!where) return std::move(where).error();
  for (std::size_t i = 0; i < n; ++i) (*at)[i] = (*where)[i] = i;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t j = (*where)[permutation[i]];
    (*interchanges)[i] = static_cast<int>(j + 1);
    std::swap((*at)[i], (*at)[j]);
    (*where)[(*at)[i]] = i;
    (*where)[(*at)[j]] = j;
  }
  Lu lu;
  lu.factors_ = std::move(factors);
  lu.permutation_ = std::move(permutation);
  lu.inverse_ = std::move(inverse);
  lu.equilibration_ = std::move(equilibration);
  lu.interchanges_ = std::move(*interchanges);
  return lu;
}

Status Lu::solve_with(MatrixView b, bool adjoint) const {
  const std::size_t n = order(), k = b.cols;
  if (n == 0 || k == 0) return {};
  // Columns are solved independently: more than the platform's integers can
  // count are solved in blocks.
  constexpr std::size_t max_block = std::size_t{1} << 30;
  if (k > max_block) {
    for (std::size_t j0 = 0; j0 < k; j0 += max_block) {
      Status solved = solve_with(b.block(0, j0, n, std::min(max_block, k - j0)), adjoint);
      if (!solved) return solved;
    }
    return {};
  }
  lapack_int ldb = 1;
  if (!column_major(b, ldb)) {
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

  lapack::use_single_threaded_blas();
  const SolveKernel kernel{factors_.data(), to_int(n), interchanges_.data()};
  const std::size_t team = plan_solve_threads(n, k, threads::current_num_threads());
  if (split_solve_by_rows(n, k)) {
    Status solved = adjoint ? kernel.adjoint_by_rows(b.data, ldb, to_int(k), team)
                            : kernel.plain_by_rows(b.data, ldb, to_int(k), team);
    if (!solved) return solved;
  } else {
    solve_by_columns(kernel, b, ldb, adjoint, team);
  }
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

namespace lapack {

void use_single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { scipy_openblas_set_num_threads(1); });
}

}  // namespace lapack

}  // namespace quorix_core::linalg
