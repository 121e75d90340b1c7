// Translation coefficients from Python (group "translation"): the broadcast
// families of polar spherical translations (`spherical_translation_record`,
// `spherical_translation_context`, `SphericalTranslationContext`) and of polar
// cylindrical translations (`cylindrical_translation_record`,
// `cylindrical_translation_context`, `CylindricalTranslationContext`).
#pragma once

#include "module.hpp"

namespace quorix_native::translation {

extern const Group group;

}  // namespace quorix_native::translation
