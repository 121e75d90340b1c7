/*
 * Builds the LU factor of I − T C and runs the forward and adjoint solves of one cluster with it.
 * factorize forms M = I − T C from negated copies of the local blocks, factors it, and stores T, C
 * and the LU together. record sends illumination columns through validate, T a, solve_system and
 * then E = a + C Y. adjoint_solve and pullback_incident run the reverse path with the
 * conjugate-transposed solve.
 */
#include "cluster/interaction/factor.hpp"

#include <new>
#include <utility>
#include <vector>

#include "cluster/interaction/residuals.hpp"
#include "linalg/products.hpp"
#include "numerics/finite.hpp"

namespace quorix_core::cluster::interaction {

Result<InteractionFactor> InteractionFactor::factorize(LocalMatrix local, Matrix coupling) {
  const std::size_t n = local.dimension();
  if (coupling.rows() != n || coupling.cols() != n || !all_entries_finite(view(coupling))) {
    return Error::invalid("invalid cluster coupling matrix");
  }
  // M = I - T C, block row by block row as (-T_k) C_k: negating a factor
  // negates the product exactly, and spares a pass over M.
  std::vector<Matrix> negated;
  if (Status room = numerics::memory::try_reserve(negated, local.blocks().size()); !room) {
    return std::move(room).error();
  }
  for (const Matrix& block : local.blocks()) {
    auto copy = block.try_clone();
    if (!copy) return std::move(copy).error();
    // Only the copies are negated; the original blocks stay intact because they are moved into the
    // factor afterwards.
    for (std::size_t e = 0; e < copy->size(); ++e) copy->data()[e] = -copy->data()[e];
    negated.push_back(std::move(*copy));
  }
  // The block rows cover every row of M, and each product overwrites its rows.
  auto m = numerics::memory::uninitialized(n, n);
  if (!m) return std::move(m).error();
  // With the negated blocks each row block of m receives −T_k C_k; false selects T_k rather than
  // T_k^H.
  LocalMatrix::apply_blocks_into(negated, view(*m), view(coupling), false);
  // Adding 1 to each diagonal entry turns −T C into I − T C.
  for (std::size_t i = 0; i < n; ++i) (*m)(i, i) += Complex{1.0, 0.0};
  auto lu = linalg::Lu::create(std::move(*m));
  if (!lu) return std::move(lu).error();
  return InteractionFactor(std::move(local), std::move(coupling), std::move(*lu));
}

Result<SharedFactor> InteractionFactor::share(InteractionFactor factor) {
  try {
    // make_shared may throw bad_alloc; it is reported as OutOfMemory for one InteractionFactor.
    return SharedFactor(std::make_shared<const InteractionFactor>(std::move(factor)));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(1, sizeof(InteractionFactor));
  }
}

Status InteractionFactor::validate(ConstMatrixView incident) const {
  if (incident.rows != dimension() || incident.cols == 0 || !all_entries_finite(incident)) {
    return Error::invalid("require finite channel-by-illumination columns matching the factorization");
  }
  return {};
}

Result<Matrix> InteractionFactor::solve_system(Matrix b) const {
  if (Status solved = lu_.solve_with(view(b), false); !solved) return std::move(solved).error();
  // The LU solve can report success while producing inf or NaN; such a result is reported as
  // Singular.
  if (!all_entries_finite(view(b))) return Error::singular();
  return b;
}

Result<IlluminateResidual> InteractionFactor::record(const SharedFactor& factor, Matrix incident) {
  if (Status valid = factor->validate(view(incident)); !valid) return std::move(valid).error();
  auto u = factor->local_.apply(view(incident), false);
  if (!u) return std::move(u).error();
  auto scattered = factor->solve_system(std::move(*u));
  if (!scattered) return std::move(scattered).error();
  // E = a + C Y in the storage of a.
  auto p = linalg::product_views(view(factor->coupling_), view(*scattered));
  if (!p) return std::move(p).error();
  // p is C Y, n x c like the incident columns, so an entrywise add gives E without another matrix.
  for (std::size_t e = 0; e < incident.size(); ++e) incident.data()[e] += p->data()[e];
  return IlluminateResidual(std::move(incident), std::move(*scattered), factor);
}

Result<Matrix> InteractionFactor::adjoint_solve(ConstMatrixView cotangent) const {
  auto z = numerics::memory::zeros(cotangent.rows, cotangent.cols);
  if (!z) return z;
  // The cotangent is only a const view, and the solve works in place, so it is copied column by
  // column into a fresh matrix.
  for (std::size_t j = 0; j < cotangent.cols; ++j) {
    for (std::size_t i = 0; i < cotangent.rows; ++i) (*z)(i, j) = cotangent(i, j);
  }
  // true makes the solve use the conjugate transpose of the factored matrix.
  if (Status solved = lu_.solve_with(view(*z), true); !solved) return std::move(solved).error();
  return z;
}

Status InteractionFactor::validate_tangents(std::span<const Matrix> local, ConstMatrixView coupling) const {
  const auto& blocks = local_.blocks();
  bool local_ok = local.size() == blocks.size();
  // Stops at the first block whose size or finiteness fails, so one message covers all local
  // blocks.
  for (std::size_t k = 0; local_ok && k < blocks.size(); ++k) {
    local_ok = local[k].rows() == blocks[k].rows() && local[k].cols() == blocks[k].cols() &&
               all_entries_finite(view(local[k]));
  }
  if (!local_ok) return Error::invalid("local tangent blocks must be finite and match the local matrices");
  if (coupling.rows != coupling_.rows() || coupling.cols != coupling_.cols() || !all_entries_finite(coupling)) {
    return Error::invalid("coupling tangent must be finite and match the coupling matrix");
  }
  return {};
}

Result<Matrix> InteractionFactor::pullback_incident(ConstMatrixView cotangent) const {
  // A cotangent must meet the same rules as incident columns: n rows, at least one column, finite.
  if (Status valid = validate(cotangent); !valid) return std::move(valid).error();
  auto z = adjoint_solve(cotangent);
  if (!z) return z;
  return local_.apply(view(*z), true);
}

}  // namespace quorix_core::cluster::interaction
