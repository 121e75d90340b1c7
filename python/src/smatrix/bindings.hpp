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

// smatrix_add and SMatrixAddContext (add.cpp).
PyMethodDef add_function();
py::ClassBase& add_context_class();

// propagation_matrix and PropagationMatrixContext (propagation_matrix.cpp).
PyMethodDef propagation_function();
py::ClassBase& propagation_context_class();

// interface_coefficients and InterfaceCoefficientsContext (interface_coefficients.cpp).
PyMethodDef interface_function();
py::ClassBase& interface_context_class();

// smatrix_from_array and SMatrixFromArrayContext (from_array.cpp).
PyMethodDef from_array_function();
py::ClassBase& from_array_context_class();

// fresnel and FresnelContext (fresnel.cpp).
PyMethodDef fresnel_function();
py::ClassBase& fresnel_context_class();

// smatrix_illuminate, smatrix_illuminate_value and SMatrixIlluminateContext (illuminate.cpp).
PyMethodDef illuminate_function();
PyMethodDef illuminate_value_function();
py::ClassBase& illuminate_context_class();

// smatrix_periodic and SMatrixPeriodicContext (periodic.cpp).
PyMethodDef periodic_function();
py::ClassBase& periodic_context_class();

// bands and BandsContext (bands.cpp).
PyMethodDef bands_function();
py::ClassBase& bands_context_class();

// chirality_density, oriented_chirality and their contexts (chirality.cpp).
PyMethodDef chirality_density_function();
py::ClassBase& chirality_density_context_class();
PyMethodDef oriented_chirality_function();
py::ClassBase& oriented_chirality_context_class();

extern const Group group;

}  // namespace quorix_native::smatrix
