// The pieces of the Q-matrix sum shared by the value and both derivatives:
// the surface point, weight and normal of one sample, the complex triple
// product, and the per-sample map on the worker pool.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "ebcm/qmat.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"

namespace quorix_core::ebcm::detail {

using Vector = std::array<double, 3>;

// One sample of the generating curve at azimuth 0.
struct Geometry {
  double sine = 0.0;
  double cosine = 0.0;
  Position point{};
  double weight = 0.0;
  Vector normal{};
  // sin t w: the derivative of the weight along r with the radial area factor.
  double area = 0.0;
  // r^ = (sin t, 0, cos t) and t^-rotated v = (-cos t, 0, sin t).
  Vector radial{};
  Vector slope_direction{};
};

inline Geometry geometry(const Surface& samples, std::size_t s, bool radial_area_factor) {
  Geometry g;
  const double theta = samples.polar_angles[s];
  const double r = samples.radii[s];
  const double slope = samples.slopes[s];
  ::sincos(theta, &g.sine, &g.cosine);
  g.point = {r * g.sine, r * 0.0, r * g.cosine};
  g.area = samples.weights[s] * g.sine;
  g.weight = radial_area_factor ? (g.sine * samples.weights[s]) * r : g.sine * samples.weights[s];
  // r r^ - r' t^ with t^ = (cos t, 0, -sin t)
  g.normal = {r * g.sine - slope * g.cosine, r * 0.0 + slope * 0.0, r * g.cosine + slope * g.sine};
  g.radial = {g.sine, 0.0, g.cosine};
  g.slope_direction = {-g.cosine, 0.0, g.sine};
  return g;
}

// a x b, complex, without conjugation.
inline WaveValue cross(const WaveValue& a, const WaveValue& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// n . c for a real n.
inline Complex dot(const Vector& n, const WaveValue& c) { return (n[0] * c[0] + n[1] * c[1]) + n[2] * c[2]; }

// n . (a x b).
inline Complex triple(const Vector& n, const WaveValue& a, const WaveValue& b) { return dot(n, cross(a, b)); }

// J v with J(c, i) = dV_c/dx_i of a wave's jet.
inline WaveValue along(const SphericalJet& jet, const Vector& v) {
  WaveValue out;
  for (std::size_t c = 0; c < 3; ++c) {
    const Complex* row = jet.data() + fields::WaveJet::jacobian_offset + 3 * c;
    out[c] = (row[0] * v[0] + row[1] * v[1]) + row[2] * v[2];
  }
  return out;
}

inline WaveValue value_of(const SphericalJet& jet) { return {jet[0], jet[1], jet[2]}; }
inline WaveValue dk_of(const SphericalJet& jet) {
  const std::size_t k = fields::WaveJet::k_offset;
  return {jet[k], jet[k + 1], jet[k + 2]};
}

// The waves of the column fill laid out for it: the destination values of
// each order group sample by sample (row t of the group at sample s in slot
// (s k + t) fields + f, k the group's size) and the source values column by
// column (column j at sample s in slot (j n + s) fields + f). With fields = 2
// a value and its tangent sit side by side. Every sample writes only its own
// slots, so the samples may be filled in parallel.
class WaveBlocks {
 public:
  static Result<WaveBlocks> create(const OrderGroups& groups, std::span<const ModeTriple> destination,
                                   std::size_t columns, std::size_t samples, std::size_t fields) {
    WaveBlocks blocks;
    blocks.samples_ = samples;
    blocks.fields_ = fields;
    try {
      blocks.position_.resize(destination.size());
      blocks.blocks_.resize(2 * basis::max_degree + 1);
      for (std::size_t i = 0; i < destination.size(); ++i) {
        const std::span<const std::size_t> rows = groups.rows(destination[i].m);
        if (rows.front() == i) {
          auto block = numerics::memory::try_vector<WaveValue>(std::uint64_t{samples} * rows.size() * fields);
          if (!block) return std::move(block).error();
          blocks.blocks_[slot(destination[i].m)] = std::move(*block);
        }
        blocks.position_[i] = static_cast<std::size_t>(std::find(rows.begin(), rows.end(), i) - rows.begin());
      }
    } catch (const std::bad_alloc&) {
      return Error::out_of_memory(destination.size(), sizeof(std::vector<WaveValue>));
    }
    auto source = numerics::memory::try_vector<WaveValue>(std::uint64_t{columns} * samples * fields);
    if (!source) return std::move(source).error();
    blocks.source_ = std::move(*source);
    return blocks;
  }

  // Destination row i (order m) at sample s.
  WaveValue* destination(std::int32_t m, std::size_t i, std::size_t s) {
    std::vector<WaveValue>& block = blocks_[slot(m)];
    const std::size_t k = block.size() / (samples_ * fields_);
    return block.data() + (s * k + position_[i]) * fields_;
  }
  // The values of the k rows of order m at sample s, row after row.
  const WaveValue* group_at(std::int32_t m, std::size_t s, std::size_t k) const {
    return blocks_[slot(m)].data() + s * k * fields_;
  }
  WaveValue* source(std::size_t j, std::size_t s) { return source_.data() + (j * samples_ + s) * fields_; }
  const WaveValue* source(std::size_t j, std::size_t s) const {
    return source_.data() + (j * samples_ + s) * fields_;
  }

 private:
  static std::size_t slot(std::int32_t m) { return static_cast<std::size_t>(m + std::int32_t{basis::max_degree}); }

  std::size_t samples_ = 0;
  std::size_t fields_ = 1;
  std::vector<std::size_t> position_;
  std::vector<std::vector<WaveValue>> blocks_;
  std::vector<WaveValue> source_;
};

// The columns in order of their order m (then of their index): columns that
// read the same destination block follow each other in the fill.
inline std::vector<std::size_t> columns_by_order(std::span<const ModeTriple> source) {
  std::vector<std::size_t> columns(source.size());
  for (std::size_t j = 0; j < columns.size(); ++j) columns[j] = j;
  std::stable_sort(columns.begin(), columns.end(),
                   [&](std::size_t a, std::size_t b) { return source[a].m < source[b].m; });
  return columns;
}

// f(s) -> Result<T> for every sample in sample order on the worker pool; of
// several failing samples the lowest is reported.
template <class F>
auto per_sample(std::size_t n, F&& f) {
  return numerics::parallel::try_map(n, true, std::forward<F>(f));
}

}  // namespace quorix_core::ebcm::detail
