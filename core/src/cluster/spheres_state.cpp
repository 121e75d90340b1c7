// Saved state of a sphere-cluster record (layout in spheres.hpp).
#include <cmath>
#include <utility>

#include "cluster/interaction/state.hpp"
#include "cluster/spheres.hpp"
#include "sw/modes.hpp"

namespace quorix_core::cluster::spheres {

namespace codec = quorix_core::saved;
namespace interaction_state = interaction::state;

namespace {

// Bytes per sphere besides the interaction body: its position and its sphere
// body for one radius, lmax (184 + 1048) + 8 + 24.
constexpr std::uint64_t sphere_bytes_per_degree = 1232;
// The three f64 of a position (24 bytes) plus the fixed 32 bytes of a one-radius sphere body; with
// lmax = 1 a sphere takes 1232 + 56 = 1288 bytes.
constexpr std::uint64_t sphere_bytes_fixed = 56;
// lmax, S and k0.
constexpr std::uint64_t header_bytes = 24;

// The InteractionResidual body of S blocks of size t, computed from the counts
// so that an untrusted S sizes no list: the factor body, then X.
Result<std::uint64_t> interaction_size(std::uint64_t spheres, std::uint64_t t) {
  // n = S t is the side of X and s = S t² the entries of the S local blocks; any overflow makes
  // the state invalid before anything is allocated.
  std::uint64_t n = 0, t2 = 0, s = 0;
  if (__builtin_mul_overflow(spheres, t, &n) || __builtin_mul_overflow(t, t, &t2) ||
      __builtin_mul_overflow(spheres, t2, &s)) {
    return interaction_state::invalid();
  }
  auto body = interaction_state::factor_size(spheres, n, s);
  if (!body) return body;
  // factor_size has bounded n² below 2^60.
  auto total = codec::StateSize().add(*body).add(n * n, codec::complex_bytes).total();
  if (!total) return interaction_state::invalid();
  return total;
}

}  // namespace

Result<std::uint64_t> SphereClusterResidual::state_size(std::uint64_t lmax, std::uint64_t spheres) {
  // Zero spheres fail with the cluster's own text, and an lmax outside 1..max_degree with the
  // codec's; both checks run before t is formed.
  if (spheres == 0) return invalid_state();
  if (lmax < 1 || lmax > basis::max_degree) return codec::invalid();
  // lmax = 1 gives t = 6; lmax = 2 gives t = 16.
  const std::uint64_t t = 2 * lmax * (lmax + 2);
  auto body = interaction_size(spheres, t);
  if (!body) return body;
  // Example: lmax = 1, S = 2 gives 24 + 2 × 1288 = 2600 bytes before the interaction body.
  auto total = codec::StateSize()
                   .add(header_bytes)
                   .add(spheres, sphere_bytes_per_degree * lmax + sphere_bytes_fixed)
                   .add(*body)
                   .total();
  if (!total) return invalid_state();
  return total;
}

Result<codec::Bytes> SphereClusterResidual::save_state() const {
  // lmax() reads spheres_.front(), so the empty check must come first.
  if (spheres_.empty()) return invalid_state();
  auto size = state_size(lmax(), spheres_.size());
  if (!size) return std::move(size).error();
  // The buffer is reserved at the exact size, and the writes below follow the layout order that
  // from_state reads back.
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return buffer;
  codec::write_usize(*buffer, lmax());
  codec::write_usize(*buffer, spheres_.size());
  codec::write_f64(*buffer, k0_);
  for (const Position& p : positions_) codec::write_position(*buffer, p);
  for (const SphereResidual& sphere : spheres_) sphere.write_state(*buffer);
  interaction_.write_state(*buffer);
  return buffer;
}

Result<SphereClusterResidual> SphereClusterResidual::from_state(std::span<const std::uint8_t> state) {
  // Sixteen bytes guarantee the two u64 reads below, which are dereferenced without checks.
  if (state.size() < 16) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t lmax = *reader.usize();
  const std::uint64_t count = *reader.usize();
  auto size = state_size(lmax, count);
  if (!size) return std::move(size).error();
  // The exact-length match bounds count by the state's size before count sizes any reservation,
  // and guarantees bytes for the fixed-size reads that follow the header.
  if (*size != state.size()) return invalid_state();

  const double k0 = *reader.f64();
  // k0 must be positive and finite, as validate_spheres requires of a new cluster.
  if (!std::isfinite(k0) || !(k0 > 0.0)) return invalid_state();

  std::vector<Position> positions;
  if (Status room = numerics::memory::try_reserve(positions, count); !room) return std::move(room).error();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto p = codec::read_position(reader);
    if (!p) return std::move(p).error();
    if (!std::isfinite((*p)[0]) || !std::isfinite((*p)[1]) || !std::isfinite((*p)[2])) return invalid_state();
    positions.push_back(*p);
  }

  std::vector<SphereResidual> spheres;
  if (Status room = numerics::memory::try_reserve(spheres, count); !room) return std::move(room).error();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto sphere = SphereResidual::read_state(reader);
    if (!sphere) return std::move(sphere).error();
    // Each sphere body must carry the header's lmax and exactly one radius, as cluster_parts
    // builds them.
    if (sphere->lmax() != lmax || sphere->radii.size() != 1) return invalid_state();
    spheres.push_back(std::move(*sphere));
  }

  auto interaction = InteractionResidual::read_state(reader);
  if (!interaction) return std::move(interaction).error();
  const std::uint64_t t = 2 * lmax * (lmax + 2);
  const auto& blocks = interaction->factor().local().blocks();
  // The interaction body must hold S local blocks of t rows each, so that its blocks line up with
  // the spheres read above.
  bool matching = blocks.size() == count;
  for (std::size_t b = 0; matching && b < blocks.size(); ++b) matching = blocks[b].rows() == t;
  if (!matching) return invalid_state();
  if (Status done = reader.finish(); !done) return std::move(done).error();

  // The plan is not saved; it is rebuilt from lmax the same way cluster_parts builds it.
  auto modes = sw::modes(static_cast<std::uint32_t>(lmax));
  if (!modes) return std::move(modes).error();
  auto plan = TranslationPlan::between(*modes, *modes, true);
  if (!plan) return std::move(plan).error();
  return SphereClusterResidual(std::move(positions), std::move(*plan), std::move(spheres), std::move(*interaction),
                               k0);
}

}  // namespace quorix_core::cluster::spheres
