// Building the rotation record of spherical and cylindrical bases.
#include <cmath>
#include <utility>

#include "numerics/memory.hpp"
#include "rotation/coupling.hpp"
#include "rotation/residual.hpp"

namespace quorix_core::rotation {

namespace {

// exp(-i m angle), from the purely imaginary argument -(m angle) i.
Complex rotation_phase(std::int32_t m, double angle) {
  // exp(-i m angle) = cos(-m angle) + i sin(-m angle); e.g. m = 2 and angle = pi/4 give an
  // argument of -pi/2, so the phase is (0, -1), that is -i.
  const double argument = -(static_cast<double>(m) * angle);
  return {std::cos(argument), std::sin(argument)};
}

// Collects each mode's order m in basis order, so entry i of the result lines up with row or
// column i of the matrix.
template <class Mode>
std::vector<std::int32_t> orders_of(const std::vector<Mode>& modes) {
  std::vector<std::int32_t> orders;
  orders.reserve(modes.size());
  for (const Mode& mode : modes) orders.push_back(mode.m);
  return orders;
}

}  // namespace

Result<RotationResidual> sw_rotation(const basis::SwBasis& destination, const basis::SwBasis& source,
                                     const Angles& angles) {
  if (auto valid = destination.validate(); !valid) return std::move(valid).error();
  if (auto valid = source.validate(); !valid) return std::move(valid).error();
  const auto [phi, theta, psi] = angles;
  if (!std::isfinite(phi) || !std::isfinite(theta) || !std::isfinite(psi)) return Error::invalid(angles_text);

  Spherical part;
  // Builds one small-d table per distinct destination degree at theta; a degree already in the map
  // is skipped, so three modes with l = 2 share one 5x5 table. A failed table build returns its
  // error before any pair is formed.
  for (const sw::Mode& mode : destination.modes) {
    const auto l = static_cast<std::int32_t>(mode.l);
    if (part.tables.contains(l)) continue;
    auto table = special::wigner::small_d_matrix(l, theta);
    if (!table) return std::move(table).error();
    part.tables.emplace(l, std::move(*table));
  }

  // The spherical key leaves out m, so a destination mode couples to every source mode with the
  // same index, degree and polarization, whatever its order.
  auto pairs = coupled_pairs(coupling_keys<sw::Mode>(destination.modes), coupling_keys<sw::Mode>(source.modes));
  if (!pairs) return std::move(pairs).error();

  RotationResidual record;
  record.destination_orders_ = orders_of(destination.modes);
  record.source_orders_ = orders_of(source.modes);
  part.degrees.reserve(destination.modes.size());
  for (const sw::Mode& mode : destination.modes) part.degrees.push_back(static_cast<std::int32_t>(mode.l));
  part.destination_phases.reserve(destination.modes.size());
  for (const sw::Mode& mode : destination.modes) part.destination_phases.push_back(rotation_phase(mode.m, phi));
  part.source_phases.reserve(source.modes.size());
  for (const sw::Mode& mode : source.modes) part.source_phases.push_back(rotation_phase(mode.m, psi));

  // Zero-filled destination-by-source matrix; only coupled entries are written below, so all other
  // entries stay zero.
  auto matrix = numerics::memory::zeros(destination.modes.size(), source.modes.size());
  if (!matrix) return std::move(matrix).error();
  for (const IndexPair& p : *pairs) {
    const std::int32_t l = part.degrees[p.row];
    const SmallDMatrix& d = part.tables.find(l)->second;
    // The table is indexed from -l, so order m sits at row or column l + m; e.g. l = 2 and m' = -1
    // give row 1.
    const auto row = static_cast<std::size_t>(l + record.destination_orders_[p.row]);
    const auto col = static_cast<std::size_t>(l + record.source_orders_[p.column]);
    (*matrix)(p.row, p.column) = (part.destination_phases[p.row] * part.source_phases[p.column]) * d(row, col);
  }
  // The pairs move into the record only after the loop above has finished reading them.
  record.pairs_ = std::move(*pairs);
  record.matrix_ = std::move(*matrix);
  record.spherical_ = std::move(part);
  return record;
}

Result<RotationResidual> cw_rotation(const basis::CwBasis& destination, const basis::CwBasis& source,
                                     const Angles& angles) {
  if (auto valid = destination.validate(); !valid) return std::move(valid).error();
  if (auto valid = source.validate(); !valid) return std::move(valid).error();
  const auto [phi, theta, psi] = angles;
  // Theta must be exactly zero, because a cylindrical basis is only rotated about z.
  if (!std::isfinite(phi) || !std::isfinite(theta) || theta != 0.0 || !std::isfinite(psi))
    return Error::invalid(cylindrical_angles_text);

  auto pairs = coupled_pairs(coupling_keys<cw::Mode>(destination.modes), coupling_keys<cw::Mode>(source.modes));
  if (!pairs) return std::move(pairs).error();

  RotationResidual record;
  record.destination_orders_ = orders_of(destination.modes);
  record.source_orders_ = orders_of(source.modes);
  auto matrix = numerics::memory::zeros(destination.modes.size(), source.modes.size());
  if (!matrix) return std::move(matrix).error();
  // With theta = 0, exp(-i m phi) exp(-i m psi) becomes one phase of phi + psi. The cylindrical
  // key keeps m, so both orders agree on every pair and the destination order is enough; e.g. m =
  // 1 and phi = psi = pi/4 give exp(-i pi/2) = -i.
  const double turn = phi + psi;
  for (const IndexPair& p : *pairs)
    (*matrix)(p.row, p.column) = rotation_phase(record.destination_orders_[p.row], turn);
  record.pairs_ = std::move(*pairs);
  record.matrix_ = std::move(*matrix);
  // No spherical part is stored, so the derivatives see no theta dependence for this record.
  return record;
}

}  // namespace quorix_core::rotation
