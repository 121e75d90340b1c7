// The couplings of a cylindrical expansion, its axial groups, the record's
// validation and the expansion matrix.
#include "cw/expansion.hpp"

#include <algorithm>
#include <bit>
#include <compare>
#include <limits>

#include "numerics/parallel.hpp"

namespace quorix_core::cw::expansion {

namespace {

// Largest coupling index that the u32 index list can hold.
constexpr std::uint64_t max_coupling_index = std::numeric_limits<std::uint32_t>::max();
// Slots of the dense (block, order difference) table: at least this many may
// always be used, and up to this many per matching pair.
constexpr std::uint64_t dense_slot_budget = std::uint64_t{1} << 20;
constexpr std::uint64_t dense_slots_per_pair = 4;
// An unnumbered slot of the dense table.
constexpr std::uint64_t absent = std::numeric_limits<std::uint64_t>::max();

// The part of a coupling key shared by every order difference: one block per
// position pair, kz and polarization key.
struct BlockKey {
  std::uint64_t destination = 0;
  std::uint64_t source = 0;
  std::uint64_t kz_bits = 0;
  std::uint8_t polarization = 0;

  bool operator==(const BlockKey&) const = default;
};

// The labels that decide matching: kz as a number (0 and -0 alike) and the
// polarization.
struct LabelKey {
  std::uint64_t kz_bits = 0;
  std::uint8_t polarization = 0;

  bool operator==(const LabelKey&) const = default;
};

// Odd 64-bit multipliers with well-spread bits: 2^64 / golden ratio, then two
// common hash-mixing primes.
constexpr std::uint64_t golden_multiplier = 0x9E3779B97F4A7C15u;
constexpr std::uint64_t mix_multiplier_a = 0xC2B2AE3D27D4EB4Fu;
constexpr std::uint64_t mix_multiplier_b = 0x165667B19E3779F9u;

// A multiply-xorshift finaliser.
std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 31;
  h *= golden_multiplier;
  h ^= h >> 29;
  return h;
}

std::uint64_t hash_of(std::uint64_t key) noexcept { return mix(key * mix_multiplier_a); }
std::uint64_t hash_of(const LabelKey& key) noexcept { return mix((key.kz_bits * mix_multiplier_b) ^ key.polarization); }
std::uint64_t hash_of(const BlockKey& key) noexcept {
  std::uint64_t h = key.kz_bits * mix_multiplier_b;
  h ^= (key.destination + (key.source << 32) + (key.source >> 32)) * mix_multiplier_a;
  h ^= std::uint64_t{key.polarization} * golden_multiplier;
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

// The destination modes that match each source mode, ascending: walking
// them per source mode in order is the pair order.
class MatchingRows {
 public:
  MatchingRows(std::span<const Mode> destination, std::span<const Mode> source) {
    NumberTable<LabelKey> labels;
    std::vector<std::uint64_t> row_label(destination.size());
    for (std::size_t i = 0; i < destination.size(); ++i) row_label[i] = labels.find_or_insert(label_of(destination[i]));
    // Rows grouped by label, ascending within each group (a counting sort).
    starts_.assign(labels.size() + 1, 0);
    for (std::uint64_t label : row_label) ++starts_[label + 1];
    for (std::size_t g = 0; g < labels.size(); ++g) starts_[g + 1] += starts_[g];
    rows_.resize(destination.size());
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t i = 0; i < destination.size(); ++i) rows_[next[row_label[i]]++] = i;
    // A source label absent from the destination gets the empty group past the end.
    const std::uint64_t none = labels.size();
    column_group_.resize(source.size());
    for (std::size_t j = 0; j < source.size(); ++j) {
      const std::uint64_t label = labels.find_or_insert(label_of(source[j]));
      column_group_[j] = label < none ? label : none;
    }
    starts_.push_back(starts_.back());
  }

  std::span<const std::size_t> of(std::size_t j) const noexcept {
    const std::uint64_t g = column_group_[j];
    return std::span<const std::size_t>(rows_).subspan(starts_[g], starts_[g + 1] - starts_[g]);
  }

 private:
  static LabelKey label_of(const Mode& mode) noexcept {
    const double kz = mode.kz == 0.0 ? 0.0 : mode.kz;
    return {std::bit_cast<std::uint64_t>(kz), mode.polarization};
  }

  std::vector<std::size_t> rows_;
  std::vector<std::size_t> starts_;
  std::vector<std::uint64_t> column_group_;
};

// Matrices of at least this many entries are filled column by column on the pool.
constexpr std::uint64_t parallel_scatter_entries = std::uint64_t{1} << 16;

// Scatters value(h, p_j) of the coupling h of each matching pair (i, j) into a
// zero matrix. Columns are independent: they may be filled in parallel.
template <class Value>
Result<Matrix> scatter(std::span<const Mode> destination, std::span<const Mode> source,
                       std::span<const std::uint32_t> indices, Value&& value) {
  Result<Matrix> out = numerics::memory::zeros(destination.size(), source.size());
  if (!out.ok()) return out;
  const MatchingRows matching_rows(destination, source);
  // Where each column's pairs start in the index list.
  std::vector<std::size_t> column_start(source.size() + 1, 0);
  for (std::size_t j = 0; j < source.size(); ++j) column_start[j + 1] = column_start[j] + matching_rows.of(j).size();
  const std::size_t rows = std::max<std::size_t>(destination.size(), 1);
  const bool parallel = std::uint64_t{destination.size()} * source.size() >= parallel_scatter_entries;
  Status filled = numerics::parallel::try_fill_chunks(
      std::span<Complex>(out->data(), out->size()), rows, parallel,
      [&](std::size_t j, std::span<Complex> column) -> Status {
        const std::uint32_t* index = indices.data() + column_start[j];
        const std::uint8_t p = source[j].polarization;
        for (std::size_t i : matching_rows.of(j)) column[i] = value(*index++, p);
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  return out;
}

}  // namespace

// ------------------------------------------------------------ couplings

Result<Couplings> Couplings::create(std::span<const Mode> destination, std::span<const Mode> source,
                                    const Wavenumbers& ks) {
  const bool shared_polarizations = achiral(ks);
  const MatchingRows matching_rows(destination, source);
  if (destination.empty() || source.empty()) return Couplings{};

  // A key is (block, order difference): the block holds the position pair,
  // kz and polarization key, found once per run of destination modes at one
  // position; the order difference lies in [lowest, lowest + span).
  auto [source_low, source_high] = std::ranges::minmax(source, {}, &Mode::m);
  auto [destination_low, destination_high] = std::ranges::minmax(destination, {}, &Mode::m);
  const std::int64_t lowest = std::int64_t{source_low.m} - destination_high.m;
  const std::uint64_t span = static_cast<std::uint64_t>(std::int64_t{source_high.m} - destination_low.m - lowest + 1);

  NumberTable<BlockKey> blocks;
  std::uint64_t pairs = 0;
  // Runs visit(i, j, block, block_key) for every matching pair in pair order.
  auto walk = [&](auto&& visit) {
    for (std::size_t j = 0; j < source.size(); ++j) {
      const Mode& column = source[j];
      BlockKey block_key{0, column.index, std::bit_cast<std::uint64_t>(column.kz),
                         static_cast<std::uint8_t>(shared_polarizations ? 0 : column.polarization)};
      std::uint64_t block = 0;
      bool cached = false;
      for (std::size_t i : matching_rows.of(j)) {
        if (!cached || destination[i].index != block_key.destination) {
          block_key.destination = destination[i].index;
          block = blocks.find_or_insert(block_key);
          cached = true;
        }
        visit(i, j, block, block_key);
      }
    }
  };
  walk([&](std::size_t, std::size_t, std::uint64_t, const BlockKey&) { ++pairs; });

  // The coupling numbers of (block, order) slots: a dense table when it is
  // small, a hash table otherwise.
  const std::uint64_t dense_budget = std::max(dense_slot_budget, dense_slots_per_pair * pairs);
  const bool dense = blocks.size() <= dense_budget / span;
  std::vector<std::uint64_t> dense_numbers;
  if (dense) dense_numbers.assign(static_cast<std::size_t>(blocks.size() * span), absent);
  NumberTable<std::uint64_t> hashed_numbers;

  Couplings out;
  out.indices_.reserve(static_cast<std::size_t>(pairs));
  bool overflow = false;
  walk([&](std::size_t i, std::size_t j, std::uint64_t block, const BlockKey& block_key) {
    const std::int32_t order = source[j].m - destination[i].m;
    const std::uint64_t slot = block * span + static_cast<std::uint64_t>(order - lowest);
    const std::uint64_t next = out.entries_.size();
    std::uint64_t index;
    if (dense) {
      std::uint64_t& number = dense_numbers[static_cast<std::size_t>(slot)];
      if (number == absent) number = next;
      index = number;
    } else {
      index = hashed_numbers.find_or_insert(slot);
    }
    if (index == next) {
      const CouplingKey key{destination[i].index, source[j].index, block_key.kz_bits, block_key.polarization, order};
      out.entries_.push_back(Coupling{key, i, j});
    }
    if (index > max_coupling_index) {
      overflow = true;
      return;
    }
    out.indices_.push_back(static_cast<std::uint32_t>(index));
  });
  if (overflow) return Error::invalid(too_many_couplings_text);
  return out;
}

std::vector<SlotPair> Couplings::gather(std::span<const Mode> destination, std::span<const Mode> source,
                                        ConstMatrixView cotangent) const {
  std::vector<SlotPair> weights(entries_.size(), SlotPair{});
  const MatchingRows matching_rows(destination, source);
  const std::uint32_t* index = indices_.data();
  for (std::size_t j = 0; j < source.size(); ++j) {
    const std::uint8_t p = source[j].polarization;
    for (std::size_t i : matching_rows.of(j)) weights[*index++][p] += cotangent(i, j);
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
