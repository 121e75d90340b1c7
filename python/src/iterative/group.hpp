// Iterative sphere clusters from Python (group "iterative"): the class
// `IterativeSphereCluster` (cluster.cpp), which holds one matrix-free cluster
// and solves (I - T C) x = T inc column by column with restarted GMRES, and
// `IterativeContext` (context.cpp), the derivative record of one
// `IterativeSphereCluster.record` call. Per-column convergence records become
// Python tuples in convergence.cpp.
#pragma once

#include "cluster/iterative/residual.hpp"
#include "module.hpp"

namespace quorix_native::iterative {

extern const Group group;

py::ClassBase& cluster_class();
py::ClassBase& context_class();

// A new `IterativeContext` that owns the record.
py::Ref make_context(quorix_core::cluster::iterative::IterativeResidual&& record);

}  // namespace quorix_native::iterative
