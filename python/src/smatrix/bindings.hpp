// The module functions and context classes of the S-matrix bindings, one
// file each, gathered into the module's S-matrix group (group.cpp).
#pragma once

#include "module.hpp"
#include "py.hpp"

namespace quorix_native::smatrix {

// smatrix_tr, smatrix_tr_value and SMatrixTrContext (transmittance.cpp).
PyMethodDef tr_function();
PyMethodDef tr_value_function();
py::ClassBase& tr_context_class();

// layer_stack and LayerStackContext (layer_stack.cpp).
PyMethodDef layer_stack_function();
py::ClassBase& layer_stack_context_class();

extern const Group group;

}  // namespace quorix_native::smatrix
