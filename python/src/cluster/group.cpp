/*
 * Registers the "cluster" group by handing its name, a table of module functions and a table of
 * context classes to `Group`.
 */
#include "cluster/group.hpp"

namespace quorix_native::cluster {

namespace {

// In name order, as every group.
PyMethodDef functions[] = {cylindrical_particle_cluster_function(), interaction_function(),
                           particle_cluster_function(), sphere_cluster_function(),
                           sphere_cluster_factor_function()};

// These are pointers to class objects; the shown accessors each return the static `type` of their
// context.
py::ClassBase* const classes[] = {&illuminate_class(), &interaction_class(), &factor_class_description(),
                                  &particle_cluster_class(), &sphere_cluster_class()};

}  // namespace

const Group group{"cluster", classes, functions};

}  // namespace quorix_native::cluster
