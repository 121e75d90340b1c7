#include "iterative/group.hpp"

namespace quorix_native::iterative {

namespace {

// In name order, as every group; the group has no module function.
py::ClassBase* const classes[] = {&context_class(), &cluster_class()};

}  // namespace

const Group group{"iterative", classes, {}};

}  // namespace quorix_native::iterative
