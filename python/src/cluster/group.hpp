// Dense clusters from Python (group "cluster"): `sphere_cluster` with
// `SphereClusterContext` (spheres.cpp), `interaction` with
// `InteractionContext` (interaction.cpp), and `particle_cluster` and
// `cylindrical_particle_cluster` with `ParticleClusterContext`
// (particles.cpp). Each context differentiates the cluster T-matrix
// X = (I - T C)^-1 T and saves its record as bytes.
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

}  // namespace quorix_native::cluster
