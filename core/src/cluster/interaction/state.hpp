// Saved states of the interaction records, on the byte codec of saved.hpp.
// With k blocks of sizes n_1 .. n_k, n = Σ n_k, s = Σ n_k², c columns:
//
//   factor body           u64 k, k u64 sizes, the blocks (column-major, in
//                         order), C (n x n), the Lu state of order n;
//                         8 + 8 k + 16 s + 16 n² + 16 n² + 24 n bytes
//   InteractionResidual   the factor body, X (n x n)
//   IlluminateResidual    u64 c, the factor body, E (n x c), Y (n x c)
//
// Inconsistent counts, sizes and lengths are Invalid "invalid cluster
// derivative state"; short reads and trailing bytes the codec's message.
// The record members (write_state, read_body, state_size, save_state,
// read_state, from_state) are defined in state.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "cluster/interaction/factor.hpp"
#include "cluster/interaction/residuals.hpp"
#include "error.hpp"
#include "numerics/memory.hpp"
#include "saved.hpp"

namespace quorix_core::cluster::interaction::state {

// Invalid "invalid cluster derivative state".
Error invalid();

struct Dimensions {
  std::uint64_t n = 0;  // Σ n_k
  std::uint64_t s = 0;  // Σ n_k²
};

// (n, s) of the block sizes; the cluster message for a zero size or an
// overflow.
Result<Dimensions> dimensions(std::span<const std::uint64_t> sizes);
// The factor-body size of k blocks; the cluster message on overflow, the
// errors of Lu::state_size.
Result<std::uint64_t> factor_size(std::uint64_t k, std::uint64_t n, std::uint64_t s);
// u64 k with 1 <= k <= (bytes left) / 8 (else the cluster message), then k
// sizes, read unchecked.
Result<std::vector<std::uint64_t>> read_sizes(saved::Reader& reader);
// rows x cols complex entries, column-major, not checked for finiteness.
Result<Matrix> read_matrix(saved::Reader& reader, std::uint64_t rows, std::uint64_t cols);

}  // namespace quorix_core::cluster::interaction::state
