// Which modes a rotation couples: a key per mode, equal keys couple. The
// spherical key omits the order m (a rotation mixes the orders of one degree);
// the cylindrical key keeps it, with kz compared bit for bit after adding +0.0
// so that -0.0 and +0.0 agree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "cw/mode.hpp"
#include "error.hpp"
#include "rotation/readers.hpp"
#include "sw/mode.hpp"

namespace quorix_core::rotation {

struct CouplingKey {
  std::uint64_t index = 0;
  std::uint64_t label = 0;  // l, or the bits of kz + 0.0
  std::int32_t m = 0;       // 0 for spherical modes
  std::uint8_t polarization = 0;

  bool operator==(const CouplingKey&) const = default;
};

CouplingKey coupling_key(const sw::Mode& mode);
CouplingKey coupling_key(const cw::Mode& mode);

// Pairs (i, j) of equal keys, by source j, then destination i ascending.
Result<std::vector<IndexPair>> coupled_pairs(std::span<const CouplingKey> destination,
                                             std::span<const CouplingKey> source);
// Their number without forming them; saved::invalid() on overflow.
Result<std::uint64_t> coupled_pair_count(std::span<const CouplingKey> destination,
                                         std::span<const CouplingKey> source);

template <class Mode>
std::vector<CouplingKey> coupling_keys(std::span<const Mode> modes) {
  std::vector<CouplingKey> keys;
  keys.reserve(modes.size());
  for (const Mode& mode : modes) keys.push_back(coupling_key(mode));
  return keys;
}

}  // namespace quorix_core::rotation
