// The EBCM Q matrix from Python (group "ebcm"): `ebcm_qmat` (the Q matrix of
// an axisymmetric surface given by samples of its profile r(theta)) and its
// context class `EbcmQmatContext`, which owns the core's record, saves it as
// bytes and differentiates Q by the radii, slopes, wavenumbers and impedances.
#pragma once

#include "module.hpp"

namespace quorix_native::ebcm {

extern const Group group;

}  // namespace quorix_native::ebcm
