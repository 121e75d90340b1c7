/*
 * std::call_once runs the thread-count setting once, even under concurrent first calls.
 */
#include "linalg/lapack.hpp"

#include <mutex>

namespace quorix_core::linalg::lapack {

void use_single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { scipy_openblas_set_num_threads(1); });
}

}  // namespace quorix_core::linalg::lapack
