// Rotations of wave coefficients from Python (group "rotation"): `rotation`
// (spherical bases, z-y-z Euler angles) and `cylindrical_rotation`
// (cylindrical bases, rotations about z), whose context class
// `RotationContext` owns the core's rotation record, saves it as bytes and
// differentiates the matrix by the three angles.
#pragma once

#include "module.hpp"

namespace quorix_native::rotation {

extern const Group group;

}  // namespace quorix_native::rotation
