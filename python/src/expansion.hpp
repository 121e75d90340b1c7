// Expansion matrices between two bases from Python (group "expansion"):
// `expansion` (spherical to spherical), `cylindrical_expansion` (cylindrical
// to cylindrical) and `cw_to_sw` (cylindrical into spherical), each returning
// the matrix adopted from the core as a Fortran-ordered array and an
// `ExpansionContext`. The context owns one `Expansion` record of the three
// families, dispatches derivatives and saved state to it, and marks the saved
// bytes with a leading family byte.
//
// The inner operations below are shared with the periodic conversion, which
// this group also lists.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "basis.hpp"
#include "convert.hpp"
#include "cw/expansion.hpp"
#include "cw/to_sw_matrix.hpp"
#include "family_record.hpp"
#include "module.hpp"
#include "saved.hpp"
#include "sw/expansion.hpp"

namespace quorix_native::expansion {

extern const Group group;

// The record of an ExpansionContext: one of three families, whose index is
// the family byte of the saved state (0 spherical, 1 cylindrical, 2
// cylindrical-to-spherical).
class Expansion
    : public family::FamilyRecord<quorix_core::sw::expansion::ExpansionResidual,
                                  quorix_core::cw::expansion::ExpansionResidual, quorix_core::cw::to_sw::ToSwResidual> {
 public:
  using FamilyRecord::FamilyRecord;

  // "empty expansion state", "invalid expansion family", or the family
  // record's own errors.
  static quorix_core::Result<Expansion> from_state(std::span<const std::uint8_t> state);
};

// The matrix as the (Md, Ms) Fortran-ordered complex128 array that takes over
// the core's buffer, and the record as its context: the tuple (matrix,
// context). A shaping failure raises the layout error and drops the record.
py::Ref finish_expansion(quorix_core::Matrix&& matrix, Expansion&& record);

// The rows of a real (n, 3) tangent, n its own first extent (0 for no axes);
// else "tangent must be finite with shape [n, 3]". n is not compared with any
// record: the core does that.
py::Maybe<std::vector<quorix_core::basis::Position>> position_tangent(convert::RealTangent& tangent);

// The two entries of a complex tangent of shape (2,), finite; else "tangent
// must be finite with shape [2]".
py::Maybe<quorix_core::basis::Wavenumbers> wavenumber_tangent(convert::Cotangent& tangent);

// The 3-tuple of new C-ordered arrays: destination positions (Qd, 3) float64,
// source positions (Qs, 3) float64, ks (2,) complex128.
py::Ref expansion_gradient(const quorix_core::basis::ExpansionGradient& gradient);

// The periodic spherical-to-cylindrical conversion (periodic_to_cw.cpp): its
// module function `periodic_to_cw` and its class `PeriodicToCwContext`.
PyMethodDef periodic_to_cw_function();
py::ClassBase* periodic_to_cw_class();

}  // namespace quorix_native::expansion
