// The record of a cylindrical lattice expansion, the geometry of its
// couplings and the expansion matrix.
#include "cw/lattice_expansion.hpp"

#include <bit>

#include "cw/transverse.hpp"

namespace quorix_core::cw::expansion {

Result<LatticeExpansionResidual> LatticeExpansionResidual::prepare(basis::CwBasis destination, basis::CwBasis source,
                                                                   Wavenumbers ks,
                                                                   const lattice::cell::BlochLattice& lattice,
                                                                   Complex eta) {
  // Both bases are validated before the wavenumbers, and the first failure is returned.
  if (Status valid = destination.validate(); !valid.ok()) return std::move(valid).error();
  if (Status valid = source.validate(); !valid.ok()) return std::move(valid).error();
  // Finite and nonzero, no parity rule. An underflowing k^2 is left to the
  // lattice sum, which refuses k_rho = 0.
  if (Status valid = basis::validate_wavenumbers(ks, true, false); !valid.ok()) return std::move(valid).error();
  // The couplings are built from the two mode lists and wavenumbers; a failure stops the record
  // from being made.
  Result<Couplings> couplings = Couplings::create(destination.modes, source.modes, ks);
  if (!couplings.ok()) return std::move(couplings).error();
  return LatticeExpansionResidual(lattice, std::move(destination), std::move(source), std::move(*couplings), ks, eta);
}

CouplingGeometry LatticeExpansionResidual::geometry(const CouplingKey& key) const {
  // kz is carried in the key as bits, so bit_cast returns the exact double.
  const double kz = std::bit_cast<double>(key.kz_bits);
  const Position& d = destination_.positions[key.destination];
  const Position& s = source_.positions[key.source];
  CouplingGeometry g;
  g.k = ks_[key.polarization];
  // The transverse wavenumber follows from k and kz of the coupling.
  g.k_rho = transverse_wavenumber(g.k, kz);
  // The shift runs from destination to source: d = (0,0,1) and s = (0,0,3) give (0,0,2), and the
  // phase below is then exp(-2i kz).
  g.shift = {s[0] - d[0], s[1] - d[1], s[2] - d[2]};
  // exp(-i kz s_z) = exp(i kz (z_d - z_s)).
  g.phase = numerics::exp(Complex{0.0, -(kz * g.shift[2])});
  return g;
}

// Prepares the record, computes its coupling values, then assembles the matrix from the mode
// lists, returning the first error of the three steps.
Result<LatticeExpansion> lattice_expansion(basis::CwBasis destination, basis::CwBasis source, Wavenumbers ks,
                                           const lattice::cell::BlochLattice& lattice, Complex eta) {
  Result<LatticeExpansionResidual> record =
      LatticeExpansionResidual::prepare(std::move(destination), std::move(source), ks, lattice, eta);
  if (!record.ok()) return std::move(record).error();
  Result<std::vector<Complex>> values = record->coupling_values();
  if (!values.ok()) return std::move(values).error();
  Result<Matrix> matrix = record->couplings().matrix(record->destination().modes, record->source().modes, *values);
  if (!matrix.ok()) return std::move(matrix).error();
  // The matrix is returned together with the record it came from.
  return LatticeExpansion{std::move(*matrix), std::move(*record)};
}

}  // namespace quorix_core::cw::expansion
