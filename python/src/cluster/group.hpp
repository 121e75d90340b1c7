// Dense clusters from Python (group "cluster"): `sphere_cluster` with
// `SphereClusterContext` (spheres.cpp), `interaction` with
// `InteractionContext` (interaction.cpp), `particle_cluster` and
// `cylindrical_particle_cluster` with `ParticleClusterContext`
// (particles.cpp). Each context differentiates the cluster T-matrix
// X = (I - T C)^-1 T and saves its record as bytes. `InteractionFactor` and
// `sphere_cluster_factor` (factor.cpp) factor I - T C once for many
// illuminations, each recorded in an `IlluminateContext`
// (illuminate_context.cpp).
#pragma once

#include "module.hpp"

namespace quorix_native::cluster {

extern const Group group;

// The module functions and context classes of each file.
PyMethodDef sphere_cluster_function();
py::ClassBase& sphere_cluster_class();
PyMethodDef interaction_function();
py::ClassBase& interaction_class();
PyMethodDef particle_cluster_function();
PyMethodDef cylindrical_particle_cluster_function();
py::ClassBase& particle_cluster_class();
PyMethodDef sphere_cluster_factor_function();
py::ClassBase& factor_class_description();
py::ClassBase& illuminate_class();

}  // namespace quorix_native::cluster
