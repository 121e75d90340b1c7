/*
 * Matches destination and source modes by equal coupling keys, either listing the coupled index
 * pairs or only counting them. Both functions first gather the destination keys in a hash map.
 * They then walk the source keys in order, so pairs come out grouped by source index, with
 * destination indices ascending within each group. coupled_pair_count keeps only a count per key,
 * so it needs no memory for the pairs themselves.
 */
#include "rotation/coupling.hpp"

#include <bit>
#include <functional>
#include <unordered_map>

#include "saved.hpp"

namespace quorix_core::rotation {

namespace {

// The index seeds the hash and the other three fields are folded in with a golden-ratio constant
// and shifts; the polarization byte is mixed in directly, without std::hash.
struct KeyHash {
  std::size_t operator()(const CouplingKey& k) const noexcept {
    // Boost-style combination of the four fields.
    std::size_t h = std::hash<std::uint64_t>{}(k.index);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::uint64_t>{}(k.label));
    mix(std::hash<std::int32_t>{}(k.m));
    mix(k.polarization);
    return h;
  }
};

template <class Value>
using KeyMap = std::unordered_map<CouplingKey, Value, KeyHash>;

}  // namespace

CouplingKey coupling_key(const sw::Mode& mode) { return {mode.index, mode.l, 0, mode.polarization}; }

CouplingKey coupling_key(const cw::Mode& mode) {
  // Adding +0.0 turns -0.0 into +0.0 and leaves every other value unchanged, so both zeros give
  // the same bit pattern and therefore the same key.
  const double kz = mode.kz + 0.0;  // -0.0 + 0.0 = +0.0
  return {mode.index, std::bit_cast<std::uint64_t>(kz), mode.m, mode.polarization};
}

Result<std::vector<IndexPair>> coupled_pairs(std::span<const CouplingKey> destination,
                                             std::span<const CouplingKey> source) {
  KeyMap<std::vector<std::uint64_t>> rows;
  // Duplicate destination keys append to one list in ascending i, which is where the within-group
  // order of the pairs comes from.
  for (std::size_t i = 0; i < destination.size(); ++i) rows[destination[i]].push_back(i);
  std::vector<IndexPair> pairs;
  for (std::size_t j = 0; j < source.size(); ++j) {
    const auto found = rows.find(source[j]);
    if (found == rows.end()) continue;
    for (const std::uint64_t i : found->second) pairs.push_back({i, j});
  }
  return pairs;
}

Result<std::uint64_t> coupled_pair_count(std::span<const CouplingKey> destination,
                                         std::span<const CouplingKey> source) {
  KeyMap<std::uint64_t> counts;
  for (const CouplingKey& key : destination) ++counts[key];
  std::uint64_t total = 0;
  for (const CouplingKey& key : source) {
    const auto found = counts.find(key);
    if (found == counts.end()) continue;
    // Each source key adds the number of destination modes that share it; e.g. two destination and
    // three source modes with one common key give 6 pairs. A sum that overflows 64 bits returns
    // saved::invalid().
    if (__builtin_add_overflow(total, found->second, &total)) return saved::invalid();
  }
  return total;
}

}  // namespace quorix_core::rotation
