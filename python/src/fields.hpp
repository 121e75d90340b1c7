// Fields from Python (group "fields"): the electric field of spherical- or
// cylindrical-wave coefficients at sample points (`field`,
// `cylindrical_field`) and the matrix from coefficients to field samples
// (`field_operator`, `cylindrical_field_operator`), with the context classes
// `FieldContext` and `FieldOperatorContext`, which own the core's records,
// save them as bytes and differentiate them (also along the kz of the modes
// of a cylindrical basis).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "basis.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "fields/field.hpp"
#include "module.hpp"
#include "numpy.hpp"
#include "py.hpp"

namespace quorix_native::fields {

using quorix_core::Complex;
using quorix_core::basis::MultipoleBasis;
using quorix_core::basis::Position;
using quorix_core::basis::Wavenumbers;

// A value as NumPy array with the derivative record it was evaluated with.
template <class Record>
struct Evaluated {
  py::Ref value;
  Record record;
};

// The field F (P, 3), C-ordered, of the coefficients at the points, and its
// record. Checks in order: the points' width ("points must have shape (N, 3)"),
// then the core's (coefficient count and finiteness, basis, points, ks, waves).
// The arrays are copied, the core runs without the lock, and both borrows end
// before return.
py::Maybe<Evaluated<quorix_core::fields::FieldResidual>> evaluate(MultipoleBasis&& basis,
                                                                 numpy::Array<Complex, 1>&& coefficients,
                                                                 numpy::Array<double, 2>&& points, Wavenumbers ks,
                                                                 bool helicity, bool singular);

// The operator G (P, 3, M) over the core's 3P x M column-major buffer
// (strides 48, 16 and 48 P bytes, no copy), and its record.
py::Maybe<Evaluated<quorix_core::fields::OperatorResidual>> evaluate_operator(MultipoleBasis&& basis,
                                                                             numpy::Array<double, 2>&& points,
                                                                             Wavenumbers ks, bool helicity,
                                                                             bool singular);

// The checked tangents of the geometric inputs, owned for one forward call.
struct GeometryTangent {
  std::vector<Position> points;
  std::vector<Position> positions;
  Wavenumbers ks{};

  // Points (P, 3) and positions (Q, 3) real and finite, ks (2,) complex and
  // finite; else "tangent must be finite with shape [P, 3]" (or [Q, 3], [2]).
  static py::Maybe<GeometryTangent> create(convert::RealTangent& points, convert::RealTangent& positions,
                                           convert::Cotangent& ks, std::size_t point_count,
                                           std::size_t position_count);

  // The core's borrowed view, with the kz tangent of the axial derivatives.
  quorix_core::fields::GeometryTangent view(const std::optional<std::vector<double>>& kz) const;
};

extern const Group group;

}  // namespace quorix_native::fields
