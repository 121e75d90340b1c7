/*
 * Computes transmitted and reflected power fractions for every illumination column. It checks
 * shapes, finiteness and ports, then builds one port table per group and forms transmitted =
 * blocks[0] incident and reflected = blocks[1] incident. For each column it sums the fields per
 * group and divides the transmitted and reflected fluxes by the incident flux. tr also copies both
 * blocks into a TrResidual for derivatives, while tr_value keeps only the powers.
 */
#include "smatrix/tr/powers.hpp"

#include <cmath>
#include <utility>

#include "linalg/products.hpp"
#include "numerics/finite.hpp"
#include "smatrix/tr/flux.hpp"

namespace quorix_core::smatrix::tr {

namespace {

bool is_square(ConstMatrixView v, std::size_t n) { return v.rows == n && v.cols == n; }

// Positive subnormals pass; zeros, negatives, infinities and NaN do not.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

Result<std::vector<PortFields<Complex>>> all_port_fields(const TrPorts& ports) {
  // Tables are built in q order, so table g belongs to group g, matching mode.group.
  std::vector<PortFields<Complex>> tables;
  if (Status st = numerics::memory::try_reserve(tables, ports.q.size()); !st) return std::move(st).error();
  for (const Transverse& group : ports.q) {
    // The real q pair is lifted to complex with zero imaginary parts.
    const std::array<Complex, 2> q{Complex{group[0], 0.0}, Complex{group[1], 0.0}};
    Result<PortFields<Complex>> table = port_fields<Complex>(ports.ks, ports.zs, q, ports.axis, ports.helicity);
    if (!table) return std::move(table).error();
    tables.push_back(*table);
  }
  return tables;
}

}  // namespace

// Returns the incident amplitude and the two outgoing amplitudes at (i, j), in that order.
std::array<Complex, 3> amplitudes(const Matrix& incident, const std::array<const Matrix*, 2>& outgoing,
                                  std::size_t i, std::size_t j) {
  return {incident(i, j), (*outgoing[0])(i, j), (*outgoing[1])(i, j)};
}

Result<TrForward> evaluate(const TrBlocks& blocks, const Matrix& incident, const TrPorts& ports) {
  const std::size_t n = ports.modes.size();
  const std::size_t c = incident.cols();
  // n is the number of plane modes. The incident matrix and both square blocks must match it, and
  // there must be at least one mode and one column.
  if (n < 1 || incident.rows() != n || c < 1 || !is_square(blocks[0], n) || !is_square(blocks[1], n)) {
    return Error::invalid(input_text);
  }
  if (!numerics::all_finite(incident) || any_nonfinite(blocks[0]) || any_nonfinite(blocks[1])) {
    return Error::invalid(input_text);
  }
  // Port checks run only after the shape and finiteness checks pass.
  if (Status st = ports.validate(); !st) return std::move(st).error();

  Result<std::vector<PortFields<Complex>>> tables = all_port_fields(ports);
  if (!tables) return std::move(tables).error();
  // blocks[0] is applied as the transmission block and blocks[1] as the reflection block.
  Result<Matrix> transmitted = linalg::product_views(blocks[0], incident);
  if (!transmitted) return std::move(transmitted).error();
  Result<Matrix> reflected = linalg::product_views(blocks[1], incident);
  if (!reflected) return std::move(reflected).error();

  // The powers use the same pair layout as pushforward: transmitted at 2 j, reflected at 2 j + 1.
  Result<Powers> powers = numerics::memory::try_vector<double>(2 * std::uint64_t{c});
  if (!powers) return std::move(powers).error();
  Result<std::vector<double>> incident_power = numerics::memory::try_vector<double>(c);
  if (!incident_power) return std::move(incident_power).error();
  Result<std::vector<flux::GroupFields>> sums = numerics::memory::try_vector<flux::GroupFields>(ports.q.size());
  if (!sums) return std::move(sums).error();
  const double s = flux::sign(ports.direction);
  for (std::size_t j = 0; j < c; ++j) {
    flux::field_sums(ports, *tables, incident, *transmitted, *reflected, j, *sums);
    const flux::Fluxes f = flux::fluxes(*sums, s);
    // A zero, negative or non-finite incident flux in any column fails the whole evaluation before
    // any division.
    if (!positive_finite(f.incident)) return Error::invalid(flux_text);
    (*powers)[2 * j] = f.transmitted / f.incident;
    (*powers)[2 * j + 1] = f.reflected / f.incident;
    (*incident_power)[j] = f.incident;
  }
  // The quotients are checked again because a finite flux over a tiny incident flux can still
  // overflow.
  if (!numerics::all_finite(std::span<const double>(*powers))) return Error::non_finite(non_finite_text);
  return TrForward{std::move(*powers), std::move(*incident_power), std::move(*transmitted), std::move(*reflected),
                   std::move(*tables)};
}

Result<TrResidual> tr(const TrBlocks& blocks, Matrix incident, TrPorts ports, bool fixed_q) {
  // evaluate validates every input before any block is copied.
  Result<TrForward> forward = evaluate(blocks, incident, ports);
  if (!forward) return std::move(forward).error();
  // The residual keeps its own copies of the blocks instead of borrowing the caller's views.
  Result<StoredBlock> transmission = StoredBlock::copy_view(blocks[0]);
  if (!transmission) return std::move(transmission).error();
  Result<StoredBlock> reflection = StoredBlock::copy_view(blocks[1]);
  if (!reflection) return std::move(reflection).error();
  // incident is moved only after evaluate has read it by reference.
  return TrResidual(std::move(*transmission), std::move(*reflection), std::move(incident), std::move(ports),
                    std::move(*forward), fixed_q);
}

// This evaluates the powers without copying any blocks or building a residual.
Result<Powers> tr_value(const TrBlocks& blocks, const Matrix& incident, const TrPorts& ports) {
  Result<TrForward> forward = evaluate(blocks, incident, ports);
  if (!forward) return std::move(forward).error();
  return std::move(forward->powers);
}

}  // namespace quorix_core::smatrix::tr
