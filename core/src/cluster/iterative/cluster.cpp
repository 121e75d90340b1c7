/*
 * Builds matrix-free sphere clusters and applies their operators. create validates the geometry
 * and evaluates one Mie record per sphere and degree. assemble adds the translation plan and the
 * table that maps each (l, m) pair to its degree. local and apply_local multiply each pair's two
 * entries by a 2 x 2 block. coupling_action copies the input row-major and runs one parallel task
 * per destination sphere over all other spheres. coupling and coupling_tangent supply those pair
 * steps from translation tables. solve checks the illumination, applies T, and solve_rhs hands
 * GMRES the operator v - T C v or its adjoint.
 */
#include "cluster/iterative/cluster.hpp"

#include <utility>

#include "cluster/spheres.hpp"
#include "coeffs/material.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "sw/modes.hpp"

namespace quorix_core::cluster::iterative {

using coeffs::material::Material;
using numerics::conj;
namespace parallel = numerics::parallel;

namespace {

// Degree index l - 1 of every (l, m) pair in mode order: i repeated 2i + 3 times.
std::vector<std::size_t> pair_degrees(std::uint32_t lmax) {
  std::vector<std::size_t> degrees;
  // lmax (lmax + 2) pairs in all, one per (l, m) with |m| <= l.
  degrees.reserve(std::size_t{lmax} * (lmax + 2));
  // Degree l = i + 1 has 2l + 1 orders m. For lmax = 2 this gives [0, 0, 0, 1, 1, 1, 1, 1].
  for (std::size_t i = 0; i < lmax; ++i) degrees.insert(degrees.end(), 2 * i + 3, i);
  return degrees;
}

// Componentwise a - b, used as the translation vector from sphere b to sphere a.
Position difference(const Position& a, const Position& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

}  // namespace

LocalBlock cluster_block(const coeffs::mie::Block& mie) noexcept {
  // Cluster index 0 is helicity index 1: reverse both indices.
  return {mie[3], mie[2], mie[1], mie[0]};
}

Result<SharedCluster> IterativeSphereCluster::create(std::uint32_t lmax, std::span<const double> radii,
                                                     std::span<const Complex> epsilon,
                                                     std::span<const Position> positions, double k0) {
  // Validation comes first, so the Mie evaluation below only sees accepted radii, permittivities
  // and positions.
  if (Status valid = spheres::validate_spheres(k0, radii, epsilon, positions); !valid) return std::move(valid).error();
  auto modes = sw::modes(lmax);
  if (!modes) return std::move(modes).error();
  std::uint64_t n = 0;
  // Rejects a cluster whose modes x spheres count does not fit in 64 bits.
  if (__builtin_mul_overflow(std::uint64_t{modes->size()}, std::uint64_t{radii.size()}, &n)) {
    return Error::invalid(spheres::too_large_text);
  }

  std::vector<std::vector<MieResidual>> records;
  if (Status room = numerics::memory::try_reserve(records, radii.size()); !room) return std::move(room).error();
  const Complex one{1.0, 0.0}, zero{0.0, 0.0};
  for (std::size_t j = 0; j < radii.size(); ++j) {
    // Material index 0 is the sphere with its own permittivity; index 1 is the surrounding medium.
    const std::array<Material, 2> materials{Material{epsilon[j], one, zero}, Material{one, one, zero}};
    // The Mie size parameter k0 r, passed below as a one-element span.
    const double size = k0 * radii[j];
    std::vector<MieResidual> degrees;
    if (Status room = numerics::memory::try_reserve(degrees, lmax); !room) return std::move(room).error();
    for (std::uint32_t l = 1; l <= lmax; ++l) {
      // One evaluation per degree l. Only the second part of the result is kept, so records[j][l -
      // 1] belongs to degree l.
      auto evaluated = coeffs::mie::mie(l, std::span<const double>(&size, 1), materials);
      if (!evaluated) return std::move(evaluated).error();
      degrees.push_back(std::move(evaluated->second));
    }
    records.push_back(std::move(degrees));
  }
  // The spans are copied into owned vectors, because the cluster outlives the caller's buffers.
  std::vector<double> kept_radii(radii.begin(), radii.end());
  std::vector<Position> kept_positions(positions.begin(), positions.end());
  return assemble(lmax, std::move(kept_radii), std::move(kept_positions), std::move(records), k0);
}

Result<SharedCluster> IterativeSphereCluster::assemble(std::uint32_t lmax, std::vector<double> radii,
                                                       std::vector<Position> positions,
                                                       std::vector<std::vector<MieResidual>> spheres, double k0) {
  auto modes = sw::modes(lmax);
  if (!modes) return std::move(modes).error();
  auto plan = TranslationPlan::between(*modes, *modes, true);
  if (!plan) return std::move(plan).error();
  // The system dimension is the modes per sphere times the sphere count.
  const std::size_t n = modes->size() * radii.size();
  auto* cluster = new (std::nothrow) IterativeSphereCluster(std::move(radii), std::move(positions),
                                                            std::move(spheres), pair_degrees(lmax),
                                                            std::move(*plan), k0, n);
  // A failed nothrow allocation is returned as an error rather than thrown.
  if (cluster == nullptr) return Error::out_of_memory(1, sizeof(IterativeSphereCluster));
  return SharedCluster(cluster);
}

Result<std::vector<Complex>> IterativeSphereCluster::local(std::span<const Complex> values, bool adjoint) const {
  auto out = numerics::memory::try_vector<Complex>(values.size());
  if (!out) return out;
  // Guards the division below when there are no spheres or modes.
  if (dimension_ == 0) return out;
  const std::size_t t = modes();
  // Only whole columns are processed. For example, 2.5 columns' worth of values covers columns 0
  // and 1.
  for (std::size_t c = 0; c < values.size() / dimension_; ++c) {
    for (std::size_t j = 0; j < spheres_.size(); ++j) {
      for (std::size_t k = 0; k < degrees_.size(); ++k) {
        const LocalBlock b = cluster_block(spheres_[j][degrees_[k]].coefficients);
        // Column c, sphere j, pair k. For example, with t = 16, c = 0, j = 1 and k = 3, the index
        // is 16 + 6 = 22.
        const std::size_t at = c * dimension_ + j * t + 2 * k;
        const Complex u = values[at], w = values[at + 1];
        if (adjoint) {
          (*out)[at] += conj(b[0]) * u + conj(b[1]) * w;
          (*out)[at + 1] += conj(b[2]) * u + conj(b[3]) * w;
        } else {
          (*out)[at] += b[0] * u + b[2] * w;
          (*out)[at + 1] += b[1] * u + b[3] * w;
        }
      }
    }
  }
  return out;
}

Result<std::vector<Complex>> IterativeSphereCluster::apply_local(std::span<const Complex> values,
                                                                 std::span<const std::vector<LocalBlock>> blocks) const {
  auto out = numerics::memory::try_vector<Complex>(values.size());
  if (!out) return out;
  if (dimension_ == 0) return out;
  const std::size_t t = modes();
  for (std::size_t c = 0; c < values.size() / dimension_; ++c) {
    for (std::size_t j = 0; j < spheres_.size(); ++j) {
      for (std::size_t k = 0; k < degrees_.size(); ++k) {
        // blocks is indexed by sphere, then by degree index, the same layout as spheres_.
        const LocalBlock& b = blocks[j][degrees_[k]];
        const std::size_t at = c * dimension_ + j * t + 2 * k;
        const Complex u = values[at], w = values[at + 1];
        (*out)[at] += b[0] * u + b[2] * w;
        (*out)[at + 1] += b[1] * u + b[3] * w;
      }
    }
  }
  return out;
}

Result<Matrix> IterativeSphereCluster::coupling_action(std::span<const Complex> values, std::size_t columns,
                                                       PairWork work) const {
  // The result is dimension x columns, column-major, like the input values.
  auto out = numerics::memory::zeros(dimension_, columns);
  if (!out) return out;
  const std::size_t t = modes();
  // The pairs work on row-major copies: the columns of one row side by side,
  // so that a translation reads and writes each row's columns in one stretch
  // rather than one cache line per column.
  auto rows_in = numerics::memory::try_vector<Complex>(dimension_ * columns);
  if (!rows_in) return std::move(rows_in).error();
  auto rows_out = numerics::memory::try_vector<Complex>(dimension_ * columns);
  if (!rows_out) return std::move(rows_out).error();
  for (std::size_t c = 0; c < columns; ++c) {
    // Input values are column-major, index c * dimension_ + r, and are copied to index r * columns
    // + c.
    for (std::size_t r = 0; r < dimension_; ++r) (*rows_in)[r * columns + c] = values[c * dimension_ + r];
  }
  const auto row_stride = static_cast<std::ptrdiff_t>(columns);
  const ConstMatrixView in{rows_in->data(), dimension_, columns, row_stride, 1};
  // Row stride columns and column stride 1, so each task's rows and columns address the row-major
  // copies.
  const MatrixView all{rows_out->data(), dimension_, columns, row_stride, 1};
  const std::size_t count = spheres_.size();
  // Destination e owns rows e t .. e t + t - 1 of the result: no two tasks write
  // the same entry, and each adds its sources in ascending order.
  Status done = parallel::run_chunks(parallel::Chunks(count, 1), true, parallel::Guard::cleared,
                                     [&](std::size_t e) -> Status {
                                       // Rows e t .. e t + t - 1 of the result, with all columns.
                                       const MatrixView destination = all.block(e * t, 0, t, columns);
                                       for (std::size_t i = 0; i < count; ++i) {
                                         // C only couples distinct spheres, so the self pair is
                                         // skipped.
                                         if (i == e) continue;
                                         Status s = work(e, i, in.block(i * t, 0, t, columns), destination);
                                         if (!s) return s;
                                       }
                                       return {};
                                     });
  // Returns the error of a failed pair step.
  if (!done) return std::move(done).error();
  for (std::size_t c = 0; c < columns; ++c) {
    // Copies the row-major result back into the column-major matrix.
    for (std::size_t r = 0; r < dimension_; ++r) (*out)(r, c) = (*rows_out)[r * columns + c];
  }
  return out;
}

Result<Matrix> IterativeSphereCluster::coupling(std::span<const Complex> values, std::size_t columns,
                                                bool adjoint) const {
  const Complex k{k0_, 0.0};
  return coupling_action(values, columns,
                         [&](std::size_t e, std::size_t i, ConstMatrixView source, MatrixView destination) -> Status {
                           // Forward C_ei v_i; adjoint C_ie^H v_i.
                           const Position r = adjoint ? difference(positions_[i], positions_[e])
                                                      : difference(positions_[e], positions_[i]);
                           auto table = plan_.values(r, true, k);
                           if (!table) return std::move(table).error();
                           plan_.apply_table(*table, source, destination, adjoint);
                           return {};
                         });
}

Result<Matrix> IterativeSphereCluster::coupling_tangent(std::span<const Complex> values, std::size_t columns,
                                                        std::span<const Position> position_tangents,
                                                        double k0_tangent) const {
  const Complex k{k0_, 0.0};
  return coupling_action(
      values, columns, [&](std::size_t e, std::size_t i, ConstMatrixView source, MatrixView destination) -> Status {
        // The table is built from the unperturbed geometry: slot 0 is not used here, and slots
        // 1..4 are read as the x, y, z and k derivatives.
        auto table = plan_.table(difference(positions_[e], positions_[i]), true, k);
        if (!table) return std::move(table).error();
        // The separation r_e - r_i moves by the difference of the two position tangents.
        const Position d = difference(position_tangents[e], position_tangents[i]);
        std::vector<Complex> tangent;
        if (Status room = numerics::memory::try_reserve(tangent, table->size()); !room) return room;
        // dH = dx dH/dx + dy dH/dy + dz dH/dz + dk dH/dk per slot.
        for (const sw::plan::TableEntry& h : *table) {
          tangent.push_back(d[0] * h[1] + d[1] * h[2] + d[2] * h[3] + k0_tangent * h[4]);
        }
        // Always forward: the tangent is of C, not of C^H.
        plan_.apply_table(tangent, source, destination, false);
        return {};
      });
}

Result<BatchSolution> IterativeSphereCluster::solve(ConstMatrixView incident, const GmresOptions& options) const {
  if (Status valid = options.validate(); !valid) return std::move(valid).error();
  // Row count must be dimension_ and at least one column is needed; both failures use the incident
  // message.
  if (incident.rows != dimension_ || incident.cols == 0) return Error::invalid(incident_text);
  auto gathered = numerics::memory::try_vector<Complex>(dimension_ * incident.cols);
  if (!gathered) return std::move(gathered).error();
  for (std::size_t c = 0; c < incident.cols; ++c) {
    for (std::size_t i = 0; i < dimension_; ++i) {
      const Complex z = incident(i, c);
      // A non-finite entry anywhere rejects the whole batch.
      if (!numerics::is_finite(z)) return Error::invalid(incident_text);
      (*gathered)[c * dimension_ + i] = z;
    }
  }
  // Right-hand side b = T inc.
  auto b = local(*gathered, false);
  if (!b) return std::move(b).error();
  // Column-major view of b, column stride dimension_.
  const ConstMatrixView rhs{b->data(), dimension_, incident.cols, 1, static_cast<std::ptrdiff_t>(dimension_)};
  return solve_rhs(rhs, options, false);
}

Result<BatchSolution> IterativeSphereCluster::solve_rhs(ConstMatrixView rhs, const GmresOptions& options,
                                                        bool adjoint) const {
  // Forward: v - T (C v); adjoint: v - C^H (T^H v).
  const auto apply = [&](std::span<const Complex> in, std::size_t p, std::span<Complex> out) -> Status {
    if (adjoint) {
      // The adjoint applies T^H first and then C^H, the reverse of the forward order.
      auto scaled = local(in, true);
      if (!scaled) return std::move(scaled).error();
      auto coupled = coupling(*scaled, p, true);
      if (!coupled) return std::move(coupled).error();
      for (std::size_t t = 0; t < out.size(); ++t) out[t] = in[t] - coupled->data()[t];
      return {};
    }
    // Forward: C v first, then T applied to that result.
    auto coupled = coupling(in, p, false);
    if (!coupled) return std::move(coupled).error();
    auto scaled = local(std::span<const Complex>(coupled->data(), coupled->size()), false);
    if (!scaled) return std::move(scaled).error();
    for (std::size_t t = 0; t < out.size(); ++t) out[t] = in[t] - (*scaled)[t];
    return {};
  };
  return linalg::gmres::gmres_batch(rhs, options, apply);
}

}  // namespace quorix_core::cluster::iterative
