// How the couplings of two cylindrical mode lists are found and numbered:
// the labels that decide matching, runs of destination modes at one position,
// blocks (position pair, kz bits, polarization key) and their (block, order
// difference) slots; and the parts in which the worker pool does the work.
// Internal to the cylindrical expansion.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "cw/expansion.hpp"
#include "numerics/memory.hpp"
#include "threads.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::cw::expansion::detail {

// The indices of `label` grouped by label, ascending within each group (a
// counting sort): starts holds groups + 1 offsets into order.
template <class Label>
void group_by_label(const std::vector<Label>& label, std::size_t groups, std::vector<std::size_t>& starts,
                    std::vector<std::size_t>& order) {
  starts.assign(groups + 1, 0);
  for (Label l : label) ++starts[static_cast<std::size_t>(l) + 1];
  for (std::size_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  order.resize(label.size());
  std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
  for (std::size_t i = 0; i < label.size(); ++i) order[next[static_cast<std::size_t>(label[i])]++] = i;
}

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
inline constexpr std::uint64_t golden_multiplier = 0x9E3779B97F4A7C15u;
inline constexpr std::uint64_t mix_multiplier_a = 0xC2B2AE3D27D4EB4Fu;
inline constexpr std::uint64_t mix_multiplier_b = 0x165667B19E3779F9u;

// A multiply-xorshift finaliser.
inline std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 31;
  h *= golden_multiplier;
  h ^= h >> 29;
  return h;
}

inline std::uint64_t hash_of(std::uint64_t key) noexcept { return mix(key * mix_multiplier_a); }
inline std::uint64_t hash_of(const LabelKey& key) noexcept {
  return mix((key.kz_bits * mix_multiplier_b) ^ key.polarization);
}
inline std::uint64_t hash_of(const BlockKey& key) noexcept {
  std::uint64_t h = key.kz_bits * mix_multiplier_b;
  h ^= (key.destination + (key.source << 32) + (key.source >> 32)) * mix_multiplier_a;
  h ^= std::uint64_t{key.polarization} * golden_multiplier;
  return mix(h);
}

// Open-addressing map from keys to sequential numbers 0, 1, 2, ... in order of
// first insertion; linear probing over a power-of-two table kept at most half
// full, the keys stored in the slots. The two keys found last are compared
// before hashing: mode lists repeat their labels in short cycles (both
// polarizations of one order, say). Only used while building.
template <class Key>
class NumberTable {
 public:
  NumberTable() { slots_.assign(64, Slot{}); }

  std::uint64_t size() const noexcept { return filled_; }

  // The number of `key`, a new number (the current size) when it is absent.
  std::uint64_t find_or_insert(const Key& key) {
    if (recent_[0].number != empty && recent_[0].key == key) return recent_[0].number;
    if (recent_[1].number != empty && recent_[1].key == key) return recent_[1].number;
    const std::uint64_t number = look_up(key);
    recent_[1] = recent_[0];
    recent_[0] = Slot{key, number};
    return number;
  }

 private:
  static constexpr std::uint64_t empty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    Key key{};
    std::uint64_t number = empty;
  };

  std::uint64_t look_up(const Key& key) {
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
  std::array<Slot, 2> recent_{};
};

// The destination modes that match each source mode, ascending: walking
// them per source mode in order is the pair order.
class MatchingRows {
 public:
  MatchingRows(std::span<const Mode> destination, std::span<const Mode> source);

  std::span<const std::size_t> of(std::size_t j) const noexcept { return group(column_group_[j]); }

  // Groups 0 .. group_count() - 1; the last one is empty.
  std::size_t group_count() const noexcept { return starts_.size() - 1; }
  std::uint64_t group_of(std::size_t j) const noexcept { return column_group_[j]; }
  // Where group g starts in the list of all groups' rows.
  std::size_t group_start(std::uint64_t g) const noexcept { return starts_[g]; }
  std::span<const std::size_t> group(std::uint64_t g) const noexcept {
    return std::span<const std::size_t>(rows_).subspan(starts_[g], starts_[g + 1] - starts_[g]);
  }

 private:
  std::vector<std::size_t> rows_;
  std::vector<std::size_t> starts_;
  std::vector<std::uint64_t> column_group_;
};

// n elements of a list sized without clearing, or OutOfMemory.
template <class T>
Status size_list(UnclearedList<T>& list, std::uint64_t n) {
  if (n >= numerics::memory::max_elements || n > list.max_size()) return Error::out_of_memory(n, sizeof(T));
  // As try_large_vector: lists of this size come and go with every call.
  if (n <= PTRDIFF_MAX / (2 * sizeof(T))) numerics::memory::keep_heap_warm(static_cast<std::size_t>(2 * n * sizeof(T)));
  try {
    list.resize(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(n, sizeof(T));
  }
  return {};
}

// [0, n) cut into `parts` consecutive ranges of about equal weight, weight(i)
// the work of index i: part p is [bounds[p], bounds[p + 1]).
template <class Weight>
std::vector<std::size_t> cut_by_weight(std::size_t n, std::size_t parts, Weight&& weight) {
  std::vector<std::uint64_t> running(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) running[i + 1] = running[i] + weight(i);
  std::vector<std::size_t> bounds(parts + 1, n);
  bounds[0] = 0;
  std::size_t at = 0;
  for (std::size_t p = 1; p < parts; ++p) {
    // The first index whose running weight reaches p / parts of the total.
    const long double goal = static_cast<long double>(running[n]) * static_cast<long double>(p) /
                             static_cast<long double>(parts);
    while (at < n && static_cast<long double>(running[at]) < goal) ++at;
    bounds[p] = at;
  }
  return bounds;
}

// The pieces of `Lists` index lists, each cut into parts (bounds[l] as
// cut_by_weight gives it), claimed at most steps[l] indices at a time. A
// claim from part `own` takes that part's pieces first, each list in order,
// then helps with the pieces left in the other parts: from call to call the
// same worker writes the same part's data, which stays in its cache, while a
// late worker's part is still shared out. Every index is claimed once.
template <std::size_t Lists>
class PartCursors {
 public:
  PartCursors(const std::array<std::vector<std::size_t>, Lists>& bounds, const std::array<std::size_t, Lists>& steps)
      : bounds_(bounds), steps_(steps), parts_(bounds[0].size() - 1), cursors_(Lists * parts_) {
    for (std::size_t l = 0; l < Lists; ++l)
      for (std::size_t p = 0; p < parts_; ++p)
        cursors_[l * parts_ + p].next.store(bounds[l][p], std::memory_order_relaxed);
  }

  std::size_t parts() const noexcept { return parts_; }
  // Of all lists.
  std::size_t indices() const noexcept {
    std::size_t n = 0;
    for (const std::vector<std::size_t>& bounds : bounds_) n += bounds.back();
    return n;
  }

  // Runs body(list, begin, end) on each piece it claims; the indices run.
  template <class Body>
  std::size_t claim(std::size_t own, Body&& body) {
    std::size_t ran = 0;
    for (std::size_t q = 0; q < parts_; ++q) {
      const std::size_t p = (own + q) % parts_;
      for (std::size_t l = 0; l < Lists; ++l) {
        const std::size_t end = bounds_[l][p + 1];
        const std::size_t step = std::max<std::size_t>(steps_[l], 1);
        for (;;) {
          const std::size_t begin = cursors_[l * parts_ + p].next.fetch_add(step, std::memory_order_relaxed);
          if (begin >= end) break;
          const std::size_t stop = std::min(begin + step, end);
          body(l, begin, stop);
          ran += stop - begin;
        }
      }
    }
    return ran;
  }

 private:
  struct alignas(64) Cursor {
    std::atomic<std::size_t> next{0};
  };
  const std::array<std::vector<std::size_t>, Lists>& bounds_;
  std::array<std::size_t, Lists> steps_;
  std::size_t parts_;
  std::vector<Cursor> cursors_;
};

// The part of the calling worker among `parts`.
inline std::size_t own_part(std::size_t parts) noexcept {
  return threads::worker_pool::current_worker_index().value_or(0) % parts;
}

// Work over `Lists` index lists, each cut into one part per thread, run as
// body(list, begin, end) on the pieces of PartCursors. On the pool (called on
// one of its workers) worker w claims from part w. Otherwise every piece runs
// in order on the calling thread. Every index runs exactly once; what a piece
// writes must not depend on the thread that runs it.
template <std::size_t Lists, class Body>
void run_parts(const std::array<std::vector<std::size_t>, Lists>& bounds, const std::array<std::size_t, Lists>& steps,
               bool parallel, Body&& body) {
  const std::size_t parts = bounds[0].size() - 1;
  if (!parallel || parts < 2) {
    for (std::size_t l = 0; l < Lists; ++l)
      if (bounds[l].back() != 0) body(l, std::size_t{0}, bounds[l].back());
    return;
  }
  PartCursors<Lists> cursors(bounds, steps);
  threads::worker_pool::for_each_block(parts, [&](std::size_t) { cursors.claim(own_part(parts), body); });
}

// The couplings of two mode lists and their numbers, in pair order. The
// blocks are numbered in order of first occurrence over (column, run of its
// matching rows at one destination position) in pair order; columns of one
// label (row group, source position, kz bits, polarization key) meet the same
// blocks. Where the (block, order difference) slots fit the dense budget and
// 32-bit numbers, the numbering takes three steps, the first and last over
// independent pieces (for the pool):
//   find_firsts(b) for every block: the first pair of each used slot and how
//     many first pairs each (column, run) item holds;
//   number(): the items' counts summed in pair order (the numbers of the
//     first pairs of each item start there);
//   write_block(b) and write_column(j) for every block and column: the
//     entries and block members, and each pair's index.
// Otherwise numbered_in_pair_order() numbers the pairs one by one.
class SlotNumbering {
 public:
  SlotNumbering(std::span<const Mode> destination, std::span<const Mode> source, bool shared_polarizations);

  const MatchingRows& matching_rows() const noexcept { return matching_rows_; }
  std::uint64_t pairs() const noexcept { return column_pairs_.back(); }
  std::size_t block_count() const noexcept { return block_count_; }
  std::size_t column_count() const noexcept { return source_.size(); }
  bool dense() const noexcept { return dense_; }

  // The couplings numbered pair by pair (any budget); Invalid "too many
  // distinct cylindrical couplings" beyond 32-bit numbers.
  Result<Couplings> numbered_in_pair_order() const;

  // ---- The dense numbering.
  // Sizes the slot tables and the lists of `out` that do not depend on the
  // number of couplings; OutOfMemory.
  Status allocate(Couplings& out);
  // Order differences of valid modes (|m| <= 128) span at most 4 * 128 + 1
  // values; the dense numbering marks them with one bit each.
  static constexpr std::uint64_t max_dense_span = 4 * 128 + 1;
  using Marks = std::array<std::uint64_t, (max_dense_span + 63) / 64>;
  // Step 1 for block b, with marks all clear, as they are again on return.
  void find_firsts(std::size_t b, Marks& marks);
  // The couplings found in block b, in order of first occurrence (its
  // places), with the first pair and the slot of each.
  std::size_t used(std::size_t b) const noexcept { return used_[b]; }
  std::uint64_t slot(std::size_t b, std::size_t place) const noexcept {
    return b * span_ + orders_[b * span_ + place];
  }
  std::size_t first_row(std::uint64_t slot) const noexcept { return first_pairs_[slot].row; }
  std::size_t first_column(std::uint64_t slot) const noexcept { return first_pairs_[slot].column; }
  // Step 2; the number of couplings. Sizes the rest of `out`; OutOfMemory.
  Result<std::uint64_t> number(Couplings& out);
  // The number of the coupling of a used slot (after number()).
  std::uint32_t number_of(std::uint64_t slot) const noexcept {
    return item_numbers_[firsts_[slot].item] + firsts_[slot].place;
  }
  // Step 3: the entries and members of block b.
  void write_block(std::size_t b, Couplings& out) const;
  // Step 3: the indices of the pairs of column j, each pair (i, j) then
  // handed to pair(i, slot) in order.
  template <class Pair>
  void write_column(std::size_t j, Couplings& out, Pair&& pair) const {
    // visit_column and number_of written out with the lists' data in locals:
    // the loop over a column's pairs then keeps its pointers in registers.
    std::uint32_t* index = out.indices_.data() + column_pairs_[j];
    const SlotFirst* firsts = firsts_.data();
    const std::uint32_t* item_numbers = item_numbers_.data();
    const std::uint64_t g = matching_rows_.group_of(j);
    const std::size_t* rows = matching_rows_.group(g).data();
    const std::int32_t* row_m = row_m_.data() + matching_rows_.group_start(g);
    const std::uint64_t* block = label_blocks_.data() + labels_[column_label_[j]].blocks;
    const std::int64_t column_m = source_[j].m;
    for (std::size_t r = group_runs_[g]; r < group_runs_[g + 1]; ++r, ++block) {
      const std::uint64_t base = *block * span_ + static_cast<std::uint64_t>(column_m - lowest_);
      const std::size_t end = runs_[r].end;
      for (std::size_t k = runs_[r].begin; k < end; ++k) {
        const std::uint64_t slot = base - static_cast<std::uint64_t>(row_m[k]);
        const SlotFirst first = firsts[slot];
        *index++ = item_numbers[first.item] + first.place;
        pair(rows[k], slot);
      }
    }
  }
  // The work of block b and column j, for cutting them into parts.
  std::uint64_t block_pairs(std::size_t b) const noexcept { return block_pairs_[b]; }
  std::uint64_t column_pairs(std::size_t j) const noexcept { return column_pairs_[j + 1] - column_pairs_[j]; }
  std::uint64_t span() const noexcept { return span_; }

 private:
  // Runs of rows at one destination position within a group: offsets in
  // the group's rows.
  struct Run {
    std::size_t begin;
    std::size_t end;
    std::uint64_t destination;
    std::int32_t lowest_m;  // of the run's rows
    std::int32_t highest_m;
  };
  // A label: its row group and where its blocks (one per run) start.
  struct Label {
    std::uint64_t group;
    std::size_t blocks;
  };
  // A (label, run) whose items fall in a block.
  struct Source {
    std::size_t label;
    std::size_t run;
  };
  // The first pair of a used slot: its item and its place among the item's
  // first pairs; its row and column.
  struct SlotFirst {
    std::uint64_t item;
    std::uint32_t place;
  };
  struct FirstPair {
    std::size_t row;
    std::size_t column;
  };

  // Calls visit(i, slot) for the pairs of column j in pair order (dense slots
  // need not fit 32 bits here).
  template <class Visit>
  void visit_column(std::size_t j, Visit&& visit) const {
    const std::uint64_t g = matching_rows_.group_of(j);
    const std::span<const std::size_t> rows = matching_rows_.group(g);
    const std::int32_t* row_m = row_m_.data() + matching_rows_.group_start(g);
    const std::uint64_t* block = label_blocks_.data() + labels_[column_label_[j]].blocks;
    const std::int64_t column_m = source_[j].m;
    for (std::size_t r = group_runs_[g]; r < group_runs_[g + 1]; ++r, ++block) {
      const std::uint64_t base = *block * span_ + static_cast<std::uint64_t>(column_m - lowest_);
      for (std::size_t k = runs_[r].begin; k < runs_[r].end; ++k) visit(rows[k], base - static_cast<std::uint64_t>(row_m[k]));
    }
  }

  CouplingKey key_of(std::size_t i, std::size_t j) const noexcept {
    return CouplingKey{destination_[i].index, source_[j].index, std::bit_cast<std::uint64_t>(source_[j].kz),
                       static_cast<std::uint8_t>(shared_polarizations_ ? 0 : source_[j].polarization),
                       source_[j].m - destination_[i].m};
  }

  std::span<const Mode> destination_;
  std::span<const Mode> source_;
  bool shared_polarizations_;
  MatchingRows matching_rows_;
  // The order difference of a pair lies in [lowest_, lowest_ + span_).
  std::int64_t lowest_ = 0;
  std::uint64_t span_ = 1;
  std::vector<std::int32_t> row_m_;  // m of the matching rows, in the groups' row order
  std::vector<Run> runs_;
  std::vector<std::size_t> group_runs_;  // runs of group g: [group_runs_[g], group_runs_[g + 1])
  std::vector<Label> labels_;
  std::vector<std::size_t> column_label_;
  std::vector<std::uint64_t> label_blocks_;
  std::vector<std::uint64_t> column_pairs_;  // pairs before each column
  std::vector<std::uint64_t> column_items_;  // items before each column
  std::size_t block_count_ = 0;
  bool dense_ = false;

  // Dense numbering: each label's columns ascending, each block's sources by
  // label then run, and each block's pairs.
  std::vector<std::size_t> label_column_starts_;
  std::vector<std::size_t> label_columns_;
  std::vector<std::size_t> block_source_starts_;
  std::vector<Source> block_sources_;
  std::vector<std::uint64_t> block_pairs_;
  // Per slot (written where used), per block, per item.
  UnclearedList<SlotFirst> firsts_;
  UnclearedList<FirstPair> first_pairs_;
  UnclearedList<std::uint32_t> orders_;  // by place: the order offset of each used slot of a block
  UnclearedList<std::uint32_t> used_;
  UnclearedList<std::uint32_t> item_numbers_;  // first pairs per item, then the numbers before it
};

}  // namespace quorix_core::cw::expansion::detail
