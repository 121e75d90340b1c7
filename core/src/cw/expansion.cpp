// The couplings of a cylindrical expansion, its axial groups, the record's
// validation and the expansion matrix.
#include "cw/expansion.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <limits>

namespace quorix_core::cw::expansion {

namespace {

// Largest coupling index that the u32 index list can hold.
constexpr std::uint64_t max_coupling_index = std::numeric_limits<std::uint32_t>::max();
// Order differences of valid modes lie in [-256, 256].
constexpr std::int64_t max_order_difference = 256;
constexpr std::uint64_t order_slots = 2 * max_order_difference + 1;

// The part of a coupling key shared by every order difference: one block per
// position pair, kz and polarization key.
struct BlockKey {
  std::uint64_t destination = 0;
  std::uint64_t source = 0;
  std::uint64_t kz_bits = 0;
  std::uint8_t polarization = 0;

  bool operator==(const BlockKey&) const = default;
};

// A multiply-xorshift finaliser.
std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 31;
  h *= 0x9E3779B97F4A7C15u;
  h ^= h >> 29;
  return h;
}

std::uint64_t hash_of(std::uint64_t key) noexcept { return mix(key * 0xC2B2AE3D27D4EB4Fu); }
std::uint64_t hash_of(const BlockKey& key) noexcept {
  std::uint64_t h = key.kz_bits * 0x165667B19E3779F9u;
  h ^= (key.destination + (key.source << 32) + (key.source >> 32)) * 0xC2B2AE3D27D4EB4Fu;
  h ^= std::uint64_t{key.polarization} * 0x27D4EB2F165667C5u;
  return mix(h);
}

// Open-addressing map from keys to sequential numbers 0, 1, 2, ... in order of
// first insertion; linear probing over a power-of-two table kept at most half
// full, the keys stored in the slots. Only used while building.
template <class Key>
class NumberTable {
 public:
  NumberTable() { slots_.assign(64, Slot{}); }

  std::uint64_t size() const noexcept { return filled_; }

  // The number of `key`, a new number (the current size) when it is absent.
  std::uint64_t find_or_insert(const Key& key) {
    if ((filled_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(hash_of(key)) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.number == empty) {
        slot = Slot{key, filled_};
        return filled_++;
      }
      if (slot.key == key) return slot.number;
    }
  }

 private:
  static constexpr std::uint64_t empty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    Key key{};
    std::uint64_t number = empty;
  };

  void grow() {
    std::vector<Slot> old(slots_.size() * 2, Slot{});
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.number == empty) continue;
      std::size_t at = static_cast<std::size_t>(hash_of(slot.key)) & mask;
      while (slots_[at].number != empty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::uint64_t filled_ = 0;
};

// Scatters value(k, j) of the k-th matching pair (i, j) into a zero matrix.
template <class Value>
Result<Matrix> scatter(std::span<const Mode> destination, std::span<const Mode> source,
                       std::span<const std::uint32_t> indices, Value&& value) {
  Result<Matrix> out = numerics::memory::zeros(destination.size(), source.size());
  if (!out.ok()) return out;
  const std::uint32_t* index = indices.data();
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Mode& column = source[j];
    Complex* entries = out->col(j);
    for (std::size_t i = 0; i < destination.size(); ++i) {
      if (matching(destination[i], column)) entries[i] = value(*index++, column.polarization);
    }
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ couplings

Result<Couplings> Couplings::create(std::span<const Mode> destination, std::span<const Mode> source,
                                    const Wavenumbers& ks) {
  const bool shared_polarizations = achiral(ks);
  Couplings out;
  // A key is found as (block, order difference); consecutive destination
  // modes at one position share the block look-up.
  NumberTable<BlockKey> blocks;
  NumberTable<std::uint64_t> keys;
  bool overflow = false;
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Mode& column = source[j];
    BlockKey block_key{0, column.index, std::bit_cast<std::uint64_t>(column.kz),
                       static_cast<std::uint8_t>(shared_polarizations ? 0 : column.polarization)};
    std::uint64_t block = 0;
    bool cached = false;
    for (std::size_t i = 0; i < destination.size(); ++i) {
      const Mode& row = destination[i];
      if (!matching(row, column)) continue;
      if (!cached || row.index != block_key.destination) {
        block_key.destination = row.index;
        block = blocks.find_or_insert(block_key);
        cached = true;
      }
      const std::int32_t order = column.m - row.m;
      const std::uint64_t next = keys.size();
      const std::uint64_t index =
          keys.find_or_insert(block * order_slots + static_cast<std::uint64_t>(order + max_order_difference));
      if (index == next) {
        const CouplingKey key{row.index, column.index, block_key.kz_bits, block_key.polarization, order};
        out.entries_.push_back(Coupling{key, i, j});
      }
      if (index > max_coupling_index) {
        overflow = true;
        continue;
      }
      out.indices_.push_back(static_cast<std::uint32_t>(index));
    }
  }
  if (overflow) return Error::invalid(too_many_couplings_text);
  return out;
}

std::vector<SlotPair> Couplings::gather(std::span<const Mode> destination, std::span<const Mode> source,
                                        ConstMatrixView cotangent) const {
  std::vector<SlotPair> weights(entries_.size(), SlotPair{});
  const std::uint32_t* index = indices_.data();
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Mode& column = source[j];
    for (std::size_t i = 0; i < destination.size(); ++i) {
      if (matching(destination[i], column)) weights[*index++][column.polarization] += cotangent(i, j);
    }
  }
  return weights;
}

Result<Matrix> Couplings::matrix(std::span<const Mode> destination, std::span<const Mode> source,
                                 std::span<const Complex> values) const {
  return scatter(destination, source, indices_, [&](std::uint32_t h, std::uint8_t) { return values[h]; });
}

Result<Matrix> Couplings::matrix(std::span<const Mode> destination, std::span<const Mode> source,
                                 std::span<const SlotPair> slots) const {
  return scatter(destination, source, indices_, [&](std::uint32_t h, std::uint8_t p) { return slots[h][p]; });
}

// ------------------------------------------------------------ axial groups

std::vector<double> axial_groups(std::span<const Mode> destination, std::span<const Mode> source) {
  std::vector<double> groups;
  groups.reserve(destination.size() + source.size());
  for (const Mode& mode : destination) groups.push_back(mode.kz);
  for (const Mode& mode : source) groups.push_back(mode.kz);
  std::sort(groups.begin(), groups.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // Values equal as numbers (0 and -0) merge into the first of them.
  groups.erase(std::unique(groups.begin(), groups.end(), [](double a, double b) { return a == b; }), groups.end());
  return groups;
}

std::size_t axial_group(std::span<const double> groups, double kz) {
  return static_cast<std::size_t>(std::lower_bound(groups.begin(), groups.end(), kz) - groups.begin());
}

// ------------------------------------------------------------ the record

Result<ExpansionResidual> ExpansionResidual::prepare(basis::CwBasis destination, basis::CwBasis source,
                                                     Wavenumbers ks, bool singular) {
  if (Status valid = destination.validate(); !valid.ok()) return std::move(valid).error();
  if (Status valid = source.validate(); !valid.ok()) return std::move(valid).error();
  // Finite and nonzero; no parity rule, the polarizations are separate waves.
  if (Status valid = basis::validate_wavenumbers(ks, true, false); !valid.ok()) return std::move(valid).error();
  if (norm_sqr(ks[0]) == 0.0 || norm_sqr(ks[1]) == 0.0) return Error::invalid(underflow_text);
  Result<Couplings> couplings = Couplings::create(destination.modes, source.modes, ks);
  if (!couplings.ok()) return std::move(couplings).error();
  return ExpansionResidual(std::move(destination), std::move(source), ks, singular, std::move(*couplings));
}

Result<CartesianTranslation> ExpansionResidual::translation(std::size_t row, std::size_t column) const {
  const Mode& to = destination_.modes[row];
  const Mode& from = source_.modes[column];
  const Position& r = destination_.positions[to.index];
  const Position& s = source_.positions[from.index];
  return cartesian::cartesian_translation(to, from, r[0] - s[0], r[1] - s[1], r[2] - s[2], singular_,
                                          ks_[from.polarization]);
}

Result<Expansion> expansion(basis::CwBasis destination, basis::CwBasis source, Wavenumbers ks, bool singular) {
  Result<ExpansionResidual> record =
      ExpansionResidual::prepare(std::move(destination), std::move(source), ks, singular);
  if (!record.ok()) return std::move(record).error();
  Result<std::vector<Complex>> values = record->coupling_values();
  if (!values.ok()) return std::move(values).error();
  Result<Matrix> matrix = record->couplings().matrix(record->destination().modes, record->source().modes, *values);
  if (!matrix.ok()) return std::move(matrix).error();
  return Expansion{std::move(*matrix), std::move(*record)};
}

}  // namespace quorix_core::cw::expansion
