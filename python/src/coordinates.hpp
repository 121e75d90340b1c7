// Coordinate transforms from Python (group "coordinates"): the point family
// (`coordinates_record`, `coordinates_context`, `CoordinatesContext`) and the
// vector family (`vector_coordinates_record`, `vector_coordinates_context`,
// `VectorCoordinatesContext`). Both walk their points in order on the calling
// thread, without the interpreter lock, through the core's
// special::coordinates routines.
#pragma once

#include "module.hpp"

namespace quorix_native::coordinates {

inline constexpr const char* last_axis_text = "last axis must match coordinate dimension";
inline constexpr const char* vector_components_text = "vector components must be finite";
inline constexpr const char* inputs_text = "coordinate inputs must be one vector or the broadcast output size";

extern const Group group;

}  // namespace quorix_native::coordinates
