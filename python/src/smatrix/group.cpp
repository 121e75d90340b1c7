#include "smatrix/bindings.hpp"

namespace quorix_native::smatrix {

namespace {

PyMethodDef functions[] = {tr_function(), tr_value_function(), layer_stack_function()};

py::ClassBase* const classes[] = {&tr_context_class(), &layer_stack_context_class()};

}  // namespace

const Group group{"smatrix", classes, functions};

}  // namespace quorix_native::smatrix
