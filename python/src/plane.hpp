// Plane waves from Python (group "plane"): fields and phases at points
// (`plane_field`, `plane_phases`), expansions into spherical and cylindrical
// bases (`plane_expansion`, `cylindrical_plane_expansion`), the cyclic change
// of axes (`plane_permutation`) and the polarization vector of one wave
// (`plane_polarization`), with the context classes `PlaneExpansionContext`,
// `PlaneFieldContext`, `PlanePermutationContext` and `PlanePhasesContext`,
// which own the core's records, save them as bytes and differentiate them.
#pragma once

#include <cstdint>
#include <span>

#include "module.hpp"
#include "numerics/memory.hpp"
#include "pw/expand.hpp"
#include "py.hpp"

namespace quorix_native::plane {

// The field value (or its tangent), a 3P x C column-major matrix, as an array
// of `shape` over the matrix's buffer (no copy): (P, 3) C-ordered, element
// [p, k] = entry (3p + k, 0); or (P, 3, C) with strides 48, 16 and 48 P bytes,
// element [p, k, j] = entry (3p + k, j). The shaping ValueError when the
// matrix does not fit the shape.
py::Ref field_array(quorix_core::Matrix&& value, std::span<const std::uint64_t> shape);

// (value, PlaneExpansionContext) of an expansion: the R x W value as a
// Fortran-ordered array over its buffer; the shaping ValueError (the record
// dropped) when it does not fit the record's modes and waves.
py::Ref finish_plane_expansion(quorix_core::pw::expand::ExpansionValue&& evaluated);

extern const Group group;

}  // namespace quorix_native::plane
