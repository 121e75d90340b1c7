// Forward and reverse derivatives of the plane-wave expansion record.
#include <algorithm>
#include <atomic>
#include <numeric>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "pw/expand.hpp"
#include "pw/expand_kernels.hpp"

namespace quorix_core::pw::expand {

namespace {

namespace parallel = numerics::parallel;

bool finite_positions(std::span<const Position> positions) {
  // Reads the positions as one flat run of 3n doubles, which the static_assert guards. An empty
  // span passes nullptr so that `front()` is never called on it.
  static_assert(sizeof(Position) == 3 * sizeof(double));
  return numerics::all_finite(
      std::span<const double>(positions.empty() ? nullptr : positions.front().data(), 3 * positions.size()));
}

bool finite_vectors(std::span<const Vector> vectors) {
  // The same flat reading for the vectors, as 3n complex values.
  static_assert(sizeof(Vector) == 3 * sizeof(Complex));
  return numerics::all_finite(
      std::span<const Complex>(vectors.empty() ? nullptr : vectors.front().data(), 3 * vectors.size()));
}

bool finite_view(ConstMatrixView m) {
  // Goes through `operator()`, so any strides work, including negative or zero ones; it stops at
  // the first non-finite entry.
  for (std::size_t j = 0; j < m.cols; ++j)
    for (std::size_t i = 0; i < m.rows; ++i)
      if (!numerics::is_finite(m(i, j))) return false;
  return true;
}

}  // namespace

Status ExpansionResidual::validate_tangents(std::span<const Position> positions,
                                            std::span<const Vector> vectors) const {
  // The counts are checked before finiteness, and `||` short-circuits, so the finiteness scans
  // never run on mismatched counts.
  if (positions.size() != basis_.positions().size() || vectors.size() != vectors_.size() ||
      !finite_positions(positions) || !finite_vectors(vectors)) {
    return Error::invalid(expansion_tangents_text);
  }
  return {};
}

Result<Matrix> ExpansionResidual::pushforward(std::span<const Position> positions,
                                              std::span<const Vector> vectors) const {
  if (Status valid = validate_tangents(positions, vectors); !valid.ok()) return std::move(valid).error();
  // Labels and layout are rebuilt from the stored basis on every call, exactly as `expansion`
  // builds them, so the tangent rows line up with the value rows.
  const AngularLabels labels = AngularLabels::of(basis_);
  const kernels::Layout layout = kernels::Layout::of(basis_);
  const std::size_t modes = basis_.mode_count();
  const std::size_t waves = vectors_.size();
  // Every column is written in full before the matrix is returned.
  Result<Matrix> tangent = numerics::memory::uninitialized(modes, waves);
  if (!tangent.ok()) return std::move(tangent).error();
  std::vector<std::uint8_t> finite(waves, 1);
  const kernels::ColumnInputs inputs{basis_, labels, layout, helicity_};
  Status filled = parallel::try_fill_chunks(
      std::span<Complex>(tangent->data(), tangent->size()), modes, true,
      [&](std::size_t j, std::span<Complex> column) -> Status {
        Status status = kernels::tangent_column(inputs, fixed_vectors_, vectors_[j], polarizations_[j], vectors[j],
                                                positions, column);
        if (!status.ok()) return status;
        finite[j] = numerics::all_finite(std::span<const Complex>(column));
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  // Overflow is reported only after every column has succeeded, so a kernel error takes
  // precedence, as in `expansion`.
  for (std::uint8_t ok : finite)
    if (!ok) return Error::non_finite(expansion_tangent_overflow_text);
  return tangent;
}

Result<PlaneExpansionGradient> ExpansionResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t waves = vectors_.size();
  // The shape is checked before anything is allocated or evaluated.
  if (cotangent.rows != basis_.mode_count() || cotangent.cols != waves) {
    return Error::invalid(expansion_cotangent_text);
  }
  // Each wave tests its own cotangent column inside the parallel pass; a
  // non-finite entry anywhere takes precedence over the error of a wave.
  std::atomic<bool> non_finite{false};
  const AngularLabels labels = AngularLabels::of(basis_);
  const kernels::Layout layout = kernels::Layout::of(basis_);
  const std::size_t position_count = basis_.positions().size();
  PlaneExpansionGradient gradient;
  // Each wave writes only its own `gradient.vectors[j]`, so parallel writes never overlap.
  gradient.vectors.assign(waves, Vector{});
  const kernels::ColumnInputs inputs{basis_, labels, layout, helicity_};
  // At most 64 chunks of max(1, ceil(W / 64)) waves, each with its own
  // position cotangents, added in chunk order.
  std::vector<std::size_t> indices(waves);
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  Result<std::vector<Position>> folded = parallel::try_fold_ordered(
      indices, true,
      [&] { return std::vector<Position>(position_count, Position{}); },
      [&](std::vector<Position>& acc, std::size_t j, std::size_t) -> Status {
        // A non-finite column sets the flag and returns success, so the fold goes on but this wave
        // adds nothing.
        if (!numerics::all_finite(cotangent.block(0, j, cotangent.rows, 1))) {
          non_finite.store(true, std::memory_order_relaxed);
          return {};
        }
        return kernels::wave_cotangent(inputs, fixed_vectors_, vectors_[j], polarizations_[j], cotangent, j, acc,
                                       gradient.vectors[j]);
      },
      [](std::vector<Position>& acc, std::vector<Position>&& part) -> Status {
        // Partial sums are added element by element in chunk order, so the summation order does
        // not depend on thread timing.
        for (std::size_t t = 0; t < acc.size(); ++t)
          for (std::size_t a = 0; a < 3; ++a) acc[t][a] += part[t][a];
        return {};
      });
  // A failed fold may have stopped before some columns were tested.
  if (non_finite.load(std::memory_order_relaxed) || (!folded.ok() && !finite_view(cotangent))) {
    return Error::invalid(expansion_cotangent_text);
  }
  // Reached only when every cotangent entry is finite, so this is a kernel error.
  if (!folded.ok()) return std::move(folded).error();
  gradient.positions = std::move(*folded);
  return gradient;
}

}  // namespace quorix_core::pw::expand
