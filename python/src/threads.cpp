// Thread control from Python (group "threads").
#include "module.hpp"

namespace quorix_native::threads {

const Group group{"threads", {}, {}};

}  // namespace quorix_native::threads
