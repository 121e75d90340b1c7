#include "cluster/interaction/residuals.hpp"

#include <algorithm>
#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cluster::interaction {

using linalg::Conjugation;
using linalg::product_views;

namespace {

// a += b entry by entry (same shape).
void add_into(Matrix& a, const Matrix& b) {
  for (std::size_t e = 0; e < a.size(); ++e) a.data()[e] += b.data()[e];
}

// A B^H as a new matrix.
Result<Matrix> times_adjoint(const Matrix& a, const Matrix& b) {
  return product_views(view(a), view(b).transposed(), Conjugation::Right);
}

// dT E + T (dC Y + da) with E, Y of the record (da may be absent): the
// right-hand side of both forward derivatives.
Result<Matrix> tangent_rhs(const InteractionFactor& factor, std::span<const Matrix> local, ConstMatrixView coupling,
                           const Matrix& exciting, const Matrix& solution, const ConstMatrixView* incident) {
  auto w = numerics::memory::zeros(exciting.rows(), exciting.cols());
  if (!w) return w;
  LocalMatrix::apply_blocks_into(local, view(*w), view(exciting), false);
  auto v = product_views(coupling, view(solution));
  if (!v) return v;
  if (incident != nullptr) {
    for (std::size_t j = 0; j < v->cols(); ++j) {
      for (std::size_t i = 0; i < v->rows(); ++i) (*v)(i, j) += (*incident)(i, j);
    }
  }
  auto tv = factor.local().apply(view(*v), false);
  if (!tv) return tv;
  add_into(*w, *tv);
  return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interacting matrix X = (I - T C)^-1 T.

namespace {

// Matrices of at least this many entries are written by the worker pool.
constexpr std::size_t fill_parallel_entries = std::size_t{1} << 18;

}  // namespace

Result<InteractionResidual> solve_interacting(LocalMatrix local, Matrix coupling) {
  auto factor = InteractionFactor::factorize(std::move(local), std::move(coupling));
  if (!factor) return std::move(factor).error();
  const std::size_t n = factor->dimension();
  // T written block column by block column in parallel: the pages of a
  // fresh n x n matrix are first touched (and cleared) by several threads.
  auto t = numerics::memory::uninitialized(n, n);
  if (!t) return std::move(t).error();
  const std::vector<Matrix>& blocks = factor->local().blocks();
  auto offsets = numerics::memory::try_vector<std::size_t>(blocks.size());
  if (!offsets) return std::move(offsets).error();
  for (std::size_t k = 1; k < blocks.size(); ++k) (*offsets)[k] = (*offsets)[k - 1] + blocks[k - 1].rows();
  (void)numerics::parallel::run_chunks(numerics::parallel::Chunks(blocks.size(), 1), n * n >= fill_parallel_entries,
                                       numerics::parallel::Guard::none, [&](std::size_t k) -> Status {
                                         const Matrix& block = blocks[k];
                                         const std::size_t offset = (*offsets)[k];
                                         for (std::size_t j = 0; j < block.cols(); ++j) {
                                           Complex* column = t->col(offset + j);
                                           std::fill_n(column, n, Complex{0.0, 0.0});
                                           std::copy_n(block.col(j), block.rows(), column + offset);
                                         }
                                         return {};
                                       });
  auto x = factor->solve_system(std::move(*t));
  if (!x) return std::move(x).error();
  return InteractionResidual(std::move(*factor), std::move(*x));
}

Result<InteractionResidual> interaction_blocks(std::vector<Matrix> blocks, Matrix coupling) {
  auto local = LocalMatrix::from_blocks(std::move(blocks));
  if (!local) return std::move(local).error();
  return solve_interacting(std::move(*local), std::move(coupling));
}

Result<Matrix> InteractionResidual::interacting_exciting() const {
  auto e = product_views(view(factor_.coupling()), view(interacting_));
  if (!e) return e;
  for (std::size_t i = 0; i < e->rows(); ++i) (*e)(i, i) += Complex{1.0, 0.0};
  return e;
}

Result<Matrix> InteractionResidual::pushforward_blocks(std::span<const Matrix> local, ConstMatrixView coupling) const {
  if (Status valid = factor_.validate_tangents(local, coupling); !valid) return std::move(valid).error();
  auto exciting = interacting_exciting();
  if (!exciting) return exciting;
  auto w = tangent_rhs(factor_, local, coupling, *exciting, interacting_, nullptr);
  if (!w) return w;
  return factor_.solve_system(std::move(*w));
}

namespace {

Status check_interacting_cotangent(ConstMatrixView g, const Matrix& x) {
  if (g.rows != x.rows() || g.cols != x.cols() || !numerics::all_finite(g)) {
    return Error::invalid("invalid interacting-matrix cotangent");
  }
  return {};
}

}  // namespace

// With Z = (I - T C)^-H G and E = I + C X the exciting fields, the gradients
// are Z E^H (local) and T^H Z X^H (coupling). Both go through P = Z X^H, one
// product of order n^3 where E and a second such product would take two:
//   Z E^H = P C^H + Z,   T^H Z X^H = T^H P.

Result<InteractionBlockGradient> InteractionResidual::pullback_blocks(ConstMatrixView cotangent) const {
  if (Status valid = check_interacting_cotangent(cotangent, interacting_); !valid) return std::move(valid).error();
  auto z = factor_.adjoint_solve(cotangent);
  if (!z) return std::move(z).error();
  auto p = times_adjoint(*z, interacting_);
  if (!p) return std::move(p).error();
  // Block k: P_k C_k^H + Z_kk, with P_k and C_k the rows of block k.
  const ConstMatrixView coupling_rows = view(factor_.coupling());
  auto local = factor_.local().block_gradients(view(*p), coupling_rows);
  if (!local) return std::move(local).error();
  std::size_t offset = 0;
  for (Matrix& g : *local) {
    for (std::size_t j = 0; j < g.cols(); ++j) {
      for (std::size_t i = 0; i < g.rows(); ++i) g(i, j) += (*z)(offset + i, offset + j);
    }
    offset += g.rows();
  }
  // T^H P into the storage of Z, no longer needed: one fresh n x n fewer.
  factor_.local().apply_blocks_into(view(*z), view(*p), true);
  return InteractionBlockGradient{std::move(*local), std::move(*z)};
}

Result<InteractionGradient> InteractionResidual::pullback(ConstMatrixView cotangent) const {
  if (Status valid = check_interacting_cotangent(cotangent, interacting_); !valid) return std::move(valid).error();
  auto z = factor_.adjoint_solve(cotangent);
  if (!z) return std::move(z).error();
  auto p = times_adjoint(*z, interacting_);
  if (!p) return std::move(p).error();
  auto local = times_adjoint(*p, factor_.coupling());
  if (!local) return std::move(local).error();
  add_into(*local, *z);
  factor_.local().apply_blocks_into(view(*z), view(*p), true);
  return InteractionGradient{std::move(*local), std::move(*z)};
}

// ---------------------------------------------------------------------------
// Illuminations Y = (I - T C)^-1 T a.

Result<Matrix> IlluminateResidual::pushforward(std::span<const Matrix> local, ConstMatrixView coupling,
                                               ConstMatrixView incident) const {
  if (Status valid = factor_->validate_tangents(local, coupling); !valid) return std::move(valid).error();
  if (incident.rows != scattered_.rows() || incident.cols != scattered_.cols() || !numerics::all_finite(incident)) {
    return Error::invalid("incident tangent must be finite and match the incident fields");
  }
  auto w = tangent_rhs(*factor_, local, coupling, exciting_, scattered_, &incident);
  if (!w) return w;
  return factor_->solve_system(std::move(*w));
}

Result<IlluminateGradient> IlluminateResidual::pullback(ConstMatrixView cotangent) const {
  if (Status valid = factor_->validate(cotangent); !valid) return std::move(valid).error();
  if (cotangent.cols != scattered_.cols()) return Error::invalid("cotangent shape must match scattered fields");
  auto z = factor_->adjoint_solve(cotangent);
  if (!z) return std::move(z).error();
  auto incident = factor_->local().apply(view(*z), true);
  if (!incident) return std::move(incident).error();
  auto local = factor_->local().block_gradients(view(*z), view(exciting_));
  if (!local) return std::move(local).error();
  auto coupling = times_adjoint(*incident, scattered_);
  if (!coupling) return std::move(coupling).error();
  return IlluminateGradient{std::move(*local), std::move(*coupling), std::move(*incident)};
}

}  // namespace quorix_core::cluster::interaction
