/*
 * Collects the smatrix functions and context classes into one Group named "smatrix" for the module
 * to register. Each entry comes from an accessor defined beside its operation, such as
 * from_array_function and from_array_context_class. Entries are listed as they are returned, with
 * no further wrapping here.
 */
#include "smatrix/bindings.hpp"

namespace quorix_native::smatrix {

namespace {

// Functions and classes each in name order (the module adds the classes first).
PyMethodDef functions[] = {bands_function(),
                           chirality_density_function(),
                           fresnel_function(),
                           interface_function(),
                           layer_stack_function(),
                           oriented_chirality_function(),
                           propagation_function(),
                           add_function(),
                           from_array_function(),
                           illuminate_function(),
                           illuminate_value_function(),
                           periodic_function(),
                           tr_function(),
                           tr_value_function()};

// These are pointers to the class objects the accessors return by reference. There are 12 classes
// for 14 functions because illuminate_value and tr_value have functions but no context class.
py::ClassBase* const classes[] = {&bands_context_class(),
                                  &chirality_density_context_class(),
                                  &fresnel_context_class(),
                                  &interface_context_class(),
                                  &layer_stack_context_class(),
                                  &oriented_chirality_context_class(),
                                  &propagation_context_class(),
                                  &add_context_class(),
                                  &from_array_context_class(),
                                  &illuminate_context_class(),
                                  &periodic_context_class(),
                                  &tr_context_class()};

}  // namespace

// The group pairs the module name with both tables; the order inside each table is the order it is
// given in.
const Group group{"smatrix", classes, functions};

}  // namespace quorix_native::smatrix
