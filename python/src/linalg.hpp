// Dense linear algebra from Python (group "linalg", the first of the module):
// `solve`, `eig`, `eigvals` and `svdvals`, each with its context class
// (`SolveContext`, `EigContext`, `EigvalsContext`, `SvdvalsContext`) that owns
// the core's record, saves it as bytes and differentiates through it. The two
// eigen contexts hold the same record and share one state format.
#pragma once

#include "module.hpp"

namespace quorix_native::linalg {

extern const Group group;

}  // namespace quorix_native::linalg
