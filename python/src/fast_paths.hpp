// The plane-wave, translation and cell fast paths: module functions that
// compute one point natively when given only their named arguments as Python
// scalars (or, for the cells, one small float64 array) and hand every other
// call unchanged to the fallback ufunc of the same job. The module group of
// the fast paths also holds the coordinate functions
// (fast_paths_coordinates.hpp) and the one-element functions
// (fast_paths_scalars.hpp).
#pragma once

#include "module.hpp"
#include "py.hpp"

namespace quorix_native::ufunc::fast_paths {

// vpw_A, vpw_M, vpw_N, the coordinate and the one-element functions in
// alphabetical order, added by the module's exec step.
extern const Group group;

// The functions that registration adds under other attribute names:
// `pw_translate` ("translate"), `cell_volume` ("volume") and
// `cell_reciprocal` ("reciprocal").
extern PyMethodDef pw_translate_method;
extern PyMethodDef cell_volume_method;
extern PyMethodDef cell_reciprocal_method;

}  // namespace quorix_native::ufunc::fast_paths
