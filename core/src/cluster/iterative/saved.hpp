// Saved state of the iterative cluster record (IterativeResidual::save_state
// and from_state, laid out in residual.hpp).
#pragma once

#include <cstdint>

#include "../../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this file
#include "error.hpp"
#include "numerics/memory.hpp"

namespace quorix_core::cluster::iterative::saved {

using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;

// rows x columns complex entries, column-major raw (real, imaginary) f64
// pairs, non-finite values included.
Result<numerics::memory::Matrix> read_matrix(Reader& reader, std::uint64_t rows, std::uint64_t columns);

}  // namespace quorix_core::cluster::iterative::saved
