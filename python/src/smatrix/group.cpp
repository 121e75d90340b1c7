#include "smatrix/bindings.hpp"

namespace quorix_native::smatrix {

namespace {

// Functions and classes each in name order (the module adds the classes first).
PyMethodDef functions[] = {layer_stack_function(), tr_function(), tr_value_function()};

py::ClassBase* const classes[] = {&layer_stack_context_class(), &tr_context_class()};

}  // namespace

const Group group{"smatrix", classes, functions};

}  // namespace quorix_native::smatrix
