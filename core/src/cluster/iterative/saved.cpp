/*
 * Writes and reads the byte image of an iterative cluster record. state_size fixes the exact
 * length from lmax, the sphere count and the column count. save_state writes the fields in the
 * order of the layout in residual.hpp, and from_state reads them back in that same order.
 * from_state compares the input's length with state_size before reading anything past the three
 * counts, so the later fixed-size reads are dereferenced without checks. Checks on the options,
 * the geometry, each Mie body and the final reader position can still fail. The geometry is
 * checked here before the parts go to IterativeSphereCluster::assemble.
 */
#include "cluster/iterative/saved.hpp"

#include <cmath>
#include <utility>

#include "cluster/iterative/residual.hpp"
#include "cluster/spheres.hpp"
#include "coeffs/mie/saved.hpp"
#include "sw/modes.hpp"

namespace quorix_core::cluster::iterative {

namespace codec = quorix_core::saved;
namespace mie_saved = coeffs::mie::saved;

namespace {

// Header: lmax, S, c, k0, rtol, atol, restart, max_iterations.
constexpr std::uint64_t header_bytes = 64;
// The prefix holding lmax, S and c.
constexpr std::uint64_t count_bytes = 24;
// Radius and position of one sphere.
constexpr std::uint64_t geometry_bytes = codec::real_bytes + codec::position_bytes;
// One degree's Mie body of a one-layer sphere.
constexpr std::uint64_t mie_bytes = mie_saved::fixed_bytes + mie_saved::interface_bytes;
// iterations, residual, rhs_norm.
constexpr std::uint64_t convergence_bytes = 24;
// The entries of the two matrices stay below 2^59.
constexpr std::uint64_t max_entries = std::uint64_t{1} << 59;

}  // namespace

// Rejects before allocating when rows x columns overflows or needs more than the reader still
// holds at 16 bytes per entry, so every complex() read in the loop has data; e.g. 3 x 2 needs at
// least 96 remaining bytes.
Result<numerics::memory::Matrix> saved::read_matrix(Reader& reader, std::uint64_t rows, std::uint64_t columns) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(rows, columns, &count) || count > reader.remaining() / codec::complex_bytes) {
    return codec::invalid();
  }
  // The allocation itself can fail, and that error is returned as is.
  auto matrix = numerics::memory::zeros(rows, columns);
  if (!matrix) return matrix;
  // Entries fill data() in storage order, which the layout gives as column-major.
  for (std::uint64_t e = 0; e < count; ++e) matrix->data()[e] = *reader.complex();
  return matrix;
}

// Worked size for lmax 1, S 2, c 1: t = 6, entries 12, total 64 + 2 (1232 + 32) + 32·12 + 24 = 64
// + 2528 + 384 + 24 = 3000 bytes.
Result<std::uint64_t> IterativeResidual::state_size(std::uint32_t lmax, std::uint64_t spheres,
                                                    std::uint64_t columns) {
  // Zero spheres or columns, or an lmax of 0, give no valid state, so an empty cluster can never
  // be saved.
  if (lmax < 1 || lmax > coeffs::mie::max_degree || spheres == 0 || columns == 0) return codec::invalid();
  const std::uint64_t modes = 2 * std::uint64_t{lmax} * (lmax + 2);
  std::uint64_t entries = 0;
  if (__builtin_mul_overflow(modes, spheres, &entries) || __builtin_mul_overflow(entries, columns, &entries) ||
      entries >= max_entries) {
    return codec::invalid();
  }
  // 64 + S (1232 lmax + 32) + 32 t S c + 24 c; 32 entries < 2^64 by the bound above.
  std::uint64_t per_sphere = 0, body = 0, total = 0;
  // body is reused: first it holds the sphere section, then, once that is added into total, the
  // convergence section.
  if (__builtin_mul_overflow(mie_bytes, std::uint64_t{lmax}, &per_sphere) ||
      __builtin_add_overflow(per_sphere, geometry_bytes, &per_sphere) ||
      __builtin_mul_overflow(per_sphere, spheres, &body) ||
      __builtin_add_overflow(body, 2 * codec::complex_bytes * entries, &total) ||
      __builtin_mul_overflow(columns, convergence_bytes, &body) || __builtin_add_overflow(total, body, &total) ||
      __builtin_add_overflow(total, header_bytes, &total)) {
    return codec::invalid();
  }
  return total;
}

Result<codec::Bytes> IterativeResidual::save_state() const {
  const IterativeSphereCluster& cluster = *cluster_;
  // lmax is the record count of the first sphere; an empty cluster gives 0, which state_size then
  // rejects.
  const std::uint64_t lmax = cluster.spheres().empty() ? 0 : cluster.spheres()[0].size();
  // The header stores lmax as u64, but state_size takes 32 bits, so a larger value is refused
  // before the cast.
  if (lmax > UINT32_MAX) return codec::invalid();
  // The same size function from_state checks against, so a saved buffer always passes its length
  // check.
  auto size = state_size(static_cast<std::uint32_t>(lmax), cluster.sphere_count(), solution_.cols());
  if (!size) return std::move(size).error();
  auto buffer = codec::reserve_state(*size);
  if (!buffer) return std::move(buffer).error();
  // Write order must match the read order in from_state field by field; the buffer is reserved for
  // exactly the computed size.
  codec::write_usize(*buffer, lmax);
  codec::write_usize(*buffer, cluster.sphere_count());
  codec::write_usize(*buffer, solution_.cols());
  codec::write_f64(*buffer, cluster.k0());
  codec::write_f64(*buffer, options_.rtol);
  codec::write_f64(*buffer, options_.atol);
  codec::write_usize(*buffer, options_.restart);
  codec::write_usize(*buffer, options_.max_iterations);
  for (double r : cluster.radii()) codec::write_f64(*buffer, r);
  for (const Position& p : cluster.positions()) codec::write_position(*buffer, p);
  for (const std::vector<MieResidual>& sphere : cluster.spheres()) {
    for (const MieResidual& record : sphere) mie_saved::write_state(record, *buffer);
  }
  // incident before solution, each n x c with n = t S.
  codec::write_matrix(*buffer, incident_.view());
  codec::write_matrix(*buffer, solution_.view());
  for (const Convergence& record : convergence_) {
    codec::write_usize(*buffer, record.iterations);
    codec::write_f64(*buffer, record.residual);
    codec::write_f64(*buffer, record.rhs_norm);
  }
  return buffer;
}

Result<IterativeResidual> IterativeResidual::from_state(std::span<const std::uint8_t> state) {
  // The three u64 counts must be present before the size can be computed at all.
  if (state.size() < count_bytes) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t lmax = *reader.usize();
  // Checked before the narrowing cast, so a large lmax cannot wrap into a valid-looking degree.
  if (lmax > UINT32_MAX) return codec::invalid();
  const std::uint64_t spheres = *reader.usize();
  const std::uint64_t columns = *reader.usize();
  auto size = state_size(static_cast<std::uint32_t>(lmax), spheres, columns);
  if (!size) return std::move(size).error();
  // Exact match: trailing bytes and short input are both rejected.
  if (*size != state.size()) return codec::invalid();

  // The length matches, so every fixed-size read below succeeds.
  const double k0 = *reader.f64();
  GmresOptions options;
  options.rtol = *reader.f64();
  options.atol = *reader.f64();
  options.restart = *reader.usize();
  options.max_iterations = *reader.usize();
  // The saved solver options go through the same validation as fresh ones.
  if (Status valid = options.validate(); !valid) return std::move(valid).error();

  std::vector<double> radii;
  // Reservations go through try_reserve so a failed allocation returns its Status as an error.
  if (Status room = numerics::memory::try_reserve(radii, spheres); !room) return std::move(room).error();
  for (std::uint64_t j = 0; j < spheres; ++j) radii.push_back(*reader.f64());
  std::vector<Position> positions;
  if (Status room = numerics::memory::try_reserve(positions, spheres); !room) return std::move(room).error();
  for (std::uint64_t j = 0; j < spheres; ++j) {
    const double x = *reader.f64(), y = *reader.f64(), z = *reader.f64();
    positions.push_back({x, y, z});
  }
  // A saved geometry the constructor would refuse (a non-finite or zero k0 or
  // radius, a non-finite position, touching spheres) would give non-finite or
  // uncoupled results later.
  bool geometry = std::isfinite(k0) && k0 > 0.0;
  for (std::uint64_t j = 0; geometry && j < spheres; ++j) {
    const Position& p = positions[j];
    geometry = std::isfinite(radii[j]) && radii[j] > 0.0 && std::isfinite(p[0]) && std::isfinite(p[1]) &&
               std::isfinite(p[2]);
  }
  // validate_separation takes over the touching-spheres check; any failure here gives the generic
  // invalid-state error.
  if (!geometry || !spheres::validate_separation(radii, positions)) return codec::invalid();
  std::vector<std::vector<MieResidual>> records;
  if (Status room = numerics::memory::try_reserve(records, spheres); !room) return std::move(room).error();
  for (std::uint64_t j = 0; j < spheres; ++j) {
    std::vector<MieResidual> sphere;
    if (Status room = numerics::memory::try_reserve(sphere, lmax); !room) return std::move(room).error();
    for (std::uint64_t l = 0; l < lmax; ++l) {
      // Each degree is a fixed 1232-byte slice; mie_saved::from_state can still reject its
      // contents.
      auto record = mie_saved::from_state(*reader.raw(mie_bytes));
      if (!record) return std::move(record).error();
      sphere.push_back(std::move(*record));
    }
    records.push_back(std::move(sphere));
  }

  // Cannot overflow: state_size already bounded t S c below 2^59 with c at least 1.
  const std::uint64_t n = 2 * lmax * (lmax + 2) * spheres;
  auto incident = saved::read_matrix(reader, n, columns);
  if (!incident) return std::move(incident).error();
  auto solution = saved::read_matrix(reader, n, columns);
  if (!solution) return std::move(solution).error();
  std::vector<Convergence> convergence;
  if (Status room = numerics::memory::try_reserve(convergence, columns); !room) return std::move(room).error();
  for (std::uint64_t c = 0; c < columns; ++c) {
    Convergence record;
    record.iterations = *reader.usize();
    record.residual = *reader.f64();
    record.rhs_norm = *reader.f64();
    convergence.push_back(record);
  }
  // finish confirms the reader ended exactly at the end of the input.
  if (Status done = reader.finish(); !done) return std::move(done).error();

  // lmax fits 32 bits by the check above; assemble can still fail, and its error is passed on.
  auto cluster = IterativeSphereCluster::assemble(static_cast<std::uint32_t>(lmax), std::move(radii),
                                                  std::move(positions), std::move(records), k0);
  if (!cluster) return std::move(cluster).error();
  return IterativeResidual(std::move(*incident), std::move(*solution), std::move(convergence), std::move(*cluster),
                           options);
}

}  // namespace quorix_core::cluster::iterative
