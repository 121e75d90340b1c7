// Derivative records of lattice-sum requests: one request of any part code
// with the derivative along the Ewald split, and the whole sums of one
// spherical degree over a list of orders with one shared summand cache.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/derivatives.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/sum_part.hpp"

namespace quorix_core::lattice {

inline constexpr const char* explicit_split_text = "component adjoints require an explicit nonzero Ewald split";

// The record of one request (part 0 to 3) from one request of width
// 4 + d + d^2. A component (part 1 or 2) needs a nonzero split, checked
// first; its split entry is +-d(real part)/d(split), from one more request
// of width 1. Parts 0 and 3 do not depend on the split: their entry is 0.
Result<Derivatives> derivatives_part(const WaveLabels& labels, const cell::BlochLattice& lattice,
                                     const std::array<double, 3>& shift, SumPart part, std::uint64_t shell, Complex k,
                                     Complex eta);

// The records of the whole sums of degree l, one per order in list order,
// evaluated one after the other with one per-degree cache; the first failing
// order ends the run with its error.
Result<std::vector<Derivatives>> spherical_degree_derivatives(std::uint32_t l, std::span<const std::int32_t> orders,
                                                              const cell::BlochLattice& lattice,
                                                              const std::array<double, 3>& shift, Complex k,
                                                              Complex eta);

}  // namespace quorix_core::lattice
