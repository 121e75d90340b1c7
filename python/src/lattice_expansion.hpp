// Lattice expansions from Python, listed in the lattice group:
// `lattice_expansion` (spherical) and `cylindrical_lattice_expansion` with
// their one context class `LatticeExpansionContext`, whose record is one of
// two families marked by a leading byte of its saved state (0 spherical, 1
// cylindrical); and `lattice_expansion_from_table` with
// `LatticeExpansionFromTableContext`, whose state is the core record's bytes
// alone.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <variant>

#include "cw/lattice_expansion.hpp"
#include "family_record.hpp"
#include "module.hpp"
#include "saved.hpp"
#include "sw/lattice_expansion.hpp"

namespace quorix_native::lattice {

inline constexpr const char* invalid_state_text = "invalid saved lattice context";
inline constexpr const char* axial_family_text = "axial periodic derivatives require two cylindrical bases";
inline constexpr const char* table_positions_text = "table position axes do not match the bases";
inline constexpr const char* table_axes_text =
    "table axes must be destination position, source position, channel, harmonic";

// The record of a LatticeExpansionContext; the variant index is the family byte.
class Periodic : public family::FamilyRecord<quorix_core::sw::expansion::LatticeExpansionResidual,
                                              quorix_core::cw::expansion::LatticeExpansionResidual> {
 public:
  using FamilyRecord::FamilyRecord;

  // "invalid saved lattice context" for no bytes or an unknown family byte,
  // else the family record's own errors.
  static quorix_core::Result<Periodic> from_state(std::span<const std::uint8_t> state);
};

// The module functions and classes, in the group's name order.
PyMethodDef cylindrical_lattice_expansion_function();
PyMethodDef lattice_expansion_function();
PyMethodDef lattice_expansion_from_table_function();
py::ClassBase* lattice_expansion_class();
py::ClassBase* lattice_expansion_from_table_class();

}  // namespace quorix_native::lattice
