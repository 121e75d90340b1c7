/*
 * Differentiates the iterative cluster solution x of (I - T C) x = T inc. pushforward
 * differentiates x = T (C x + inc) and solves (I - T C) dx = dT y + T (dC x + dinc) with y = C x +
 * inc. pullback solves the adjoint system for mu and sets z = T^H mu. It then sums pair cotangents
 * of the translations into position and k0 gradients in parallel chunks. Per sphere and degree, it
 * forms the Mie cotangent from mu and y. Both derivative solves reuse the cluster's solve_rhs with
 * derivative_options.
 */
#include "cluster/iterative/residual.hpp"

#include <cmath>
#include <utility>

#include "coeffs/material.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cluster::iterative {

using coeffs::material::Material;
using numerics::conj;
namespace parallel = numerics::parallel;

namespace {

// Destinations per chunk of the pair-gradient fold, at most.
constexpr std::size_t fold_chunk_limit = 64;

// True when every entry of the view is finite.
bool finite_matrix(ConstMatrixView m) {
  for (std::size_t c = 0; c < m.cols; ++c) {
    for (std::size_t r = 0; r < m.rows; ++r) {
      if (!numerics::is_finite(m(r, c))) return false;
    }
  }
  return true;
}

// A view's entries gathered column-major.
Result<std::vector<Complex>> gather(ConstMatrixView m) {
  auto out = numerics::memory::try_vector<Complex>(m.rows * m.cols);
  if (!out) return out;
  for (std::size_t c = 0; c < m.cols; ++c) {
    for (std::size_t r = 0; r < m.rows; ++r) (*out)[c * m.rows + r] = m(r, c);
  }
  return out;
}

std::span<const Complex> entries(const Matrix& m) { return {m.data(), m.size()}; }

ConstMatrixView column_major(std::span<const Complex> values, std::size_t rows, std::size_t columns) {
  // Column stride is rows, with 1 when there are no rows.
  return {values.data(), rows, columns, 1, static_cast<std::ptrdiff_t>(rows == 0 ? 1 : rows)};
}

// Accumulator of the pair-gradient fold.
struct PairSums {
  std::vector<Position> positions;
  double k0 = 0.0;
};

}  // namespace

GmresOptions IterativeResidual::derivative_options() const noexcept {
  GmresOptions out = options_;
  // Keeps the stored relative tolerance when it is positive and otherwise uses derivative_rtol.
  // atol is set to 0, so only the relative criterion applies.
  out.rtol = options_.rtol > 0.0 ? options_.rtol : derivative_rtol;
  out.atol = 0.0;
  return out;
}

Result<Matrix> IterativeResidual::response() const {
  // y = C x + inc. incident_ and solution_ are assumed to share a shape, since they are added
  // entrywise in storage order.
  auto y = cluster_->coupling(entries(solution_), solution_.cols(), false);
  if (!y) return y;
  for (std::size_t t = 0; t < y->size(); ++t) y->data()[t] += incident_.data()[t];
  return y;
}

Result<BatchSolution> IterativeResidual::pushforward(std::span<const double> radii, std::span<const Complex> epsilon,
                                                     std::span<const Position> positions, ConstMatrixView incident,
                                                     double k0) const {
  const IterativeSphereCluster& cluster = *cluster_;
  const std::size_t count = cluster.sphere_count();
  // Every per-sphere tangent must match the sphere count and be finite.
  bool valid = std::isfinite(k0) && radii.size() == count && epsilon.size() == count && positions.size() == count;
  for (std::size_t j = 0; valid && j < count; ++j) {
    const Position& p = positions[j];
    valid = std::isfinite(radii[j]) && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) &&
            numerics::is_finite(epsilon[j]);
  }
  // The incident tangent must have the solution's shape.
  valid = valid && incident.rows == solution_.rows() && incident.cols == solution_.cols() && finite_matrix(incident);
  if (!valid) return Error::invalid(tangents_text);

  auto y = response();
  if (!y) return std::move(y).error();

  // dT: the tangent of every Mie block.
  std::vector<std::vector<LocalBlock>> blocks;
  if (Status room = numerics::memory::try_reserve(blocks, count); !room) return std::move(room).error();
  const Complex zero{0.0, 0.0};
  const std::array<Material, 2> materials_zero{Material{zero, zero, zero}, Material{zero, zero, zero}};
  for (std::size_t j = 0; j < count; ++j) {
    // The size is k0 r, so its tangent is dk0 r + k0 dr. For example, with k0 = 2, r = 0.5, dk0 =
    // 0.1 and dr = 0.01, this gives 0.05 + 0.02 = 0.07.
    const double size_tangent = k0 * cluster.radii()[j] + cluster.k0() * radii[j];
    // All material tangents are zero except the sphere permittivity; the surrounding medium is
    // fixed.
    std::array<Material, 2> materials = materials_zero;
    materials[0].epsilon = epsilon[j];
    std::vector<LocalBlock> sphere;
    if (Status room = numerics::memory::try_reserve(sphere, cluster.spheres()[j].size()); !room) {
      return std::move(room).error();
    }
    for (const MieResidual& record : cluster.spheres()[j]) {
      auto tangent = record.pushforward(std::span<const double>(&size_tangent, 1), materials);
      if (!tangent) return std::move(tangent).error();
      sphere.push_back(cluster_block(*tangent));
    }
    blocks.push_back(std::move(sphere));
  }
  // Uses y rather than x, because T multiplies C x + inc.
  auto scattered = cluster.apply_local(entries(*y), blocks);  // dT y
  if (!scattered) return std::move(scattered).error();

  auto coupled = cluster.coupling_tangent(entries(solution_), solution_.cols(), positions, k0);  // dC x
  if (!coupled) return std::move(coupled).error();
  // dC x + dinc, before T is applied to it.
  for (std::size_t c = 0; c < coupled->cols(); ++c) {
    for (std::size_t r = 0; r < coupled->rows(); ++r) (*coupled)(r, c) += incident(r, c);
  }
  auto rhs = cluster.local(entries(*coupled), false);
  if (!rhs) return std::move(rhs).error();
  for (std::size_t t = 0; t < rhs->size(); ++t) (*rhs)[t] += (*scattered)[t];
  // The tangent solves with the forward operator, using the derivative tolerances.
  return cluster.solve_rhs(column_major(*rhs, solution_.rows(), solution_.cols()), derivative_options(), false);
}

Result<IterativeGradient> IterativeResidual::pullback(ConstMatrixView cotangent) const {
  if (cotangent.rows != solution_.rows() || cotangent.cols != solution_.cols() || !finite_matrix(cotangent)) {
    return Error::invalid(cotangent_text);
  }
  const IterativeSphereCluster& cluster = *cluster_;
  auto g = gather(cotangent);
  if (!g) return std::move(g).error();
  // Solves (I - C^H T^H) mu = g for the cotangent g.
  auto adjoint = cluster.solve_rhs(column_major(*g, solution_.rows(), solution_.cols()), derivative_options(), true);
  if (!adjoint) return std::move(adjoint).error();
  const Matrix& mu = adjoint->x;
  auto y = response();
  if (!y) return std::move(y).error();
  // z = T^H mu: the cotangent reaching the pair translations, since C x enters the equation
  // through T.
  auto z_values = cluster.local(entries(mu), true);
  if (!z_values) return std::move(z_values).error();
  auto z = numerics::memory::zeros(mu.rows(), mu.cols());
  if (!z) return std::move(z).error();
  // z is stored column-major, the layout of zeros(rows, cols).
  std::copy(z_values->begin(), z_values->end(), z->data());

  const std::size_t count = cluster.sphere_count();
  const std::size_t t = cluster.modes();
  const std::size_t columns = solution_.cols();
  const Complex k{cluster.k0(), 0.0};

  // Pair gradients: destinations in chunks of at most 64, each folded in
  // order into its own sums, the chunk sums added in chunk order.
  const std::size_t chunk_count = (count + fold_chunk_limit - 1) / fold_chunk_limit;
  const parallel::Chunks chunks(count, chunk_count == 0 ? 1 : (count + chunk_count - 1) / chunk_count);
  // Each chunk writes only its own slot. Adding the slots in order afterwards keeps the sum
  // independent of thread timing.
  std::vector<PairSums> parts(chunks.count());
  const auto fold_chunk = [&](std::size_t chunk) -> Status {
    PairSums sums;
    if (Status room = numerics::memory::try_reserve(sums.positions, count); !room) return room;
    // Full length, because a chunk's pairs also update source spheres outside the chunk.
    sums.positions.assign(count, Position{0.0, 0.0, 0.0});
    auto block = numerics::memory::filled(t * t);
    if (!block) return std::move(block).error();
    for (std::size_t e = chunks.begin(chunk); e < chunks.end(chunk); ++e) {
      for (std::size_t i = 0; i < count; ++i) {
        if (i == e) continue;
        // G = z_e x_i^H summed over the columns.
        for (std::size_t s = 0; s < t; ++s) {
          for (std::size_t r = 0; r < t; ++r) {
            Complex sum;
            for (std::size_t c = 0; c < columns; ++c) sum += (*z)(e * t + r, c) * conj(solution_(i * t + s, c));
            (*block)[s * t + r] = sum;
          }
        }
        const Position& a = cluster.positions()[e];
        const Position& b = cluster.positions()[i];
        // The translation cotangent at the forward displacement r_e - r_i.
        auto pair = cluster.plan().pullback({a[0] - b[0], a[1] - b[1], a[2] - b[2]}, true, k, *block);
        if (!pair) return std::move(pair).error();
        for (int axis = 0; axis < 3; ++axis) {
          // The displacement is r_e - r_i, so its gradient is added to sphere e and subtracted
          // from sphere i.
          sums.positions[e][axis] += pair->displacement[axis];
          sums.positions[i][axis] -= pair->displacement[axis];
        }
        // k = k0 + 0i: the real part is the cotangent of the real k0.
        sums.k0 += pair->k.re;
      }
    }
    parts[chunk] = std::move(sums);
    return {};
  };
  if (Status folded = parallel::run_chunks(chunks, true, parallel::Guard::cleared, fold_chunk); !folded) {
    return std::move(folded).error();
  }

  SphereClusterGradient gradient;
  auto position_gradient = numerics::memory::try_vector<Position>(count, Position{0.0, 0.0, 0.0});
  if (!position_gradient) return std::move(position_gradient).error();
  gradient.positions = std::move(*position_gradient);
  // Chunk sums are added in chunk order onto zeroed position gradients.
  for (const PairSums& part : parts) {
    for (std::size_t j = 0; j < count; ++j) {
      for (int axis = 0; axis < 3; ++axis) gradient.positions[j][axis] += part.positions[j][axis];
    }
    gradient.k0 += part.k0;
  }

  // Mie gradients, sphere by sphere.
  auto radii_gradient = numerics::memory::try_vector<double>(count);
  if (!radii_gradient) return std::move(radii_gradient).error();
  auto epsilon_gradient = numerics::memory::try_vector<Complex>(count);
  if (!epsilon_gradient) return std::move(epsilon_gradient).error();
  gradient.radii = std::move(*radii_gradient);
  gradient.epsilon = std::move(*epsilon_gradient);
  const std::vector<std::size_t>& degrees = cluster.degrees();
  for (std::size_t j = 0; j < count; ++j) {
    const std::vector<MieResidual>& records = cluster.spheres()[j];
    for (std::size_t d = 0; d < records.size(); ++d) {
      // B̄(r, s) = sum of mu[2k + r] conj(y[2k + s]) over the pairs k of the degree and all columns.
      LocalBlock bar{};
      for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t pair = 0; pair < degrees.size(); ++pair) {
          // Only pairs of degree index d contribute, that is, the orders m of degree l = d + 1.
          if (degrees[pair] != d) continue;
          const std::size_t at = j * t + 2 * pair;
          for (std::size_t s = 0; s < 2; ++s) {
            // bar is column-major: index s * 2 + r is entry (r, s).
            for (std::size_t r = 0; r < 2; ++r) bar[s * 2 + r] += mu(at + r, c) * conj((*y)(at + s, c));
          }
        }
      }
      // The same index reversal takes the cluster-order cotangent to the Mie order.
      const LocalBlock mie_cotangent = cluster_block(bar);
      auto sphere = records[d].pullback(mie_cotangent);
      if (!sphere) return std::move(sphere).error();
      // The size is k0 r, so the size cotangent adds k0 times it to the radius and r times it to
      // k0.
      gradient.radii[j] += cluster.k0() * sphere->sizes[0];
      gradient.k0 += cluster.radii()[j] * sphere->sizes[0];
      // Index 0 is the sphere's interior material.
      gradient.epsilon[j] += sphere->epsilon[0];
    }
  }
  // Also returns z and the convergence record of the adjoint solve.
  return IterativeGradient{std::move(gradient), std::move(*z), std::move(adjoint->convergence)};
}

}  // namespace quorix_core::cluster::iterative
