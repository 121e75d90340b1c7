// T-matrices from Python (group "tmatrix"): `sphere` (a layered, possibly
// chiral sphere) and its context class `SphereContext`, which owns the core's
// record, saves it as bytes and differentiates T by k0, the radii and the
// layer materials; `cylinder` (a layered cylinder over a list of axial
// wavenumbers) and its context class `CylinderContext`, which differentiates
// T by the axial wavenumbers, k0, the radii and the layer materials.
#pragma once

#include "module.hpp"

namespace quorix_native::tmatrix {

extern const Group group;

}  // namespace quorix_native::tmatrix
