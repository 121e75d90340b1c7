// Derivatives of the cylinder T-matrix, block by block through the records;
// a mirrored block's kz derivative is negated in both directions.
#include <cmath>

#include "numerics/parallel.hpp"
#include "tmatrix/cylinder/residual.hpp"

namespace quorix_core::tmatrix::cylinder {

using coeffs::mie_cyl::MieCylGradient;
using HelicityBlock = coeffs::mie_cyl::Block;

namespace {

// Blocks per pool task of the pushforward; lines per task of the
// finiteness scan (a line of a large cotangent is many pages).
constexpr std::size_t blocks_per_task = 8;
constexpr std::size_t lines_per_task = 8;

// Whether every entry is finite, the contiguous lines (columns, or rows of a
// C-ordered view) scanned on the pool: the cotangent is N x N while only its
// diagonal blocks are read.
bool all_finite_on_pool(ConstMatrixView cotangent) {
  const ConstMatrixView v =
      (cotangent.row_stride != 1 && cotangent.col_stride == 1) ? cotangent.transposed() : cotangent;
  const Status scanned = numerics::parallel::try_for_each(v.cols, lines_per_task, true, [&](std::size_t j) {
    return numerics::all_finite(v.block(0, j, v.rows, 1)) ? Status{} : Status(Error::invalid(cotangent_text));
  });
  return scanned.ok();
}

}  // namespace

Result<Matrix> CylinderResidual::pushforward(std::span<const double> kz_tangents,
                                             std::span<const double> radius_tangents,
                                             std::span<const Material> material_tangents, double dk0) const {
  if (radius_tangents.size() != layer_count || material_tangents.size() != layer_count + 1 ||
      !numerics::all_finite(radius_tangents))
    return Error::invalid(layer_tangents_text);
  for (const Material& t : material_tangents)
    if (!numerics::is_finite(t.epsilon) || !numerics::is_finite(t.mu) || !numerics::is_finite(t.kappa))
      return Error::invalid(layer_tangents_text);
  if (kz_tangents.size() != kz_count || !numerics::all_finite(kz_tangents) || !std::isfinite(dk0))
    return Error::invalid(wavenumber_tangents_text);

  const std::uint64_t dimension = 2 * blocks.size();
  auto out = numerics::memory::sparse_zeros(dimension, dimension);
  if (!out) return std::move(out).error();
  // Each task writes the blocks it evaluates: the workers fault in the pages.
  const numerics::parallel::Chunks chunks(blocks.size(), blocks_per_task);
  auto placed = numerics::parallel::run_chunks(chunks, true, numerics::parallel::Guard::cleared, [&](std::size_t j) {
    for (std::size_t b = chunks.begin(j), end = chunks.end(j); b < end; ++b) {
      const Block& block = blocks[b];
      const double dkz = kz_tangents[block.kz_index];
      auto tangent =
          records[block.record].pushforward(radius_tangents, material_tangents, block.mirrored ? -dkz : dkz, dk0);
      if (!tangent) return Status(std::move(tangent).error());
      detail::place(*out, b, *tangent);
    }
    return Status{};
  });
  if (!placed) return std::move(placed).error();
  return out;
}

Result<CylinderGradient> CylinderResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t dimension = 2 * blocks.size();
  if (cotangent.rows != dimension || cotangent.cols != dimension || !all_finite_on_pool(cotangent))
    return Error::invalid(cotangent_text);

  auto gradients = numerics::parallel::try_map(blocks.size(), true, [&](std::size_t b) -> Result<MieCylGradient> {
    const Block& block = blocks[b];
    const std::size_t p = 2 * b;
    // The layout of T: G00 from (2b + 1, 2b + 1), G10 from (2b, 2b + 1),
    // G01 from (2b + 1, 2b), G11 from (2b, 2b).
    const HelicityBlock g{cotangent(p + 1, p + 1), cotangent(p, p + 1), cotangent(p + 1, p), cotangent(p, p)};
    auto gradient = records[block.record].pullback(g);
    if (gradient && block.mirrored) gradient->kz = -gradient->kz;
    return gradient;
  });
  if (!gradients) return std::move(gradients).error();

  CylinderGradient out{std::vector<double>(kz_count, 0.0), LayerGradient::zeros(layer_count), 0.0};
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const MieCylGradient& g = (*gradients)[b];
    out.kzs[blocks[b].kz_index] += g.kz;
    for (std::size_t i = 0; i < layer_count; ++i) out.layers.radii[i] += g.layers.radii[i];
    for (std::size_t i = 0; i <= layer_count; ++i) {
      out.layers.epsilon[i] += g.layers.epsilon[i];
      out.layers.mu[i] += g.layers.mu[i];
      out.layers.kappa[i] += g.layers.kappa[i];
    }
    out.k0 += g.k0;
  }
  return out;
}

}  // namespace quorix_core::tmatrix::cylinder
