// The couplings of a cylindrical expansion, its axial groups, the record's
// validation and the expansion matrix.
#include "cw/expansion.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <limits>

#include "numerics/finite.hpp"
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

  std::span<const std::size_t> of(std::size_t j) const noexcept { return group(column_group_[j]); }

  // Groups 0 .. group_count() - 1; the last one is empty.
  std::size_t group_count() const noexcept { return starts_.size() - 1; }
  std::uint64_t group_of(std::size_t j) const noexcept { return column_group_[j]; }
  std::span<const std::size_t> group(std::uint64_t g) const noexcept {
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

// Scatters value(h, p_j) of the coupling h of each matching pair (i, j) into
// a matrix that is zero elsewhere. Columns are independent: each is cleared
// and filled by one task, so on the pool the pages of a fresh matrix are
// faulted in and cleared by the threads that fill them.
template <class Value>
Result<Matrix> scatter(std::span<const Mode> destination, std::span<const Mode> source,
                       std::span<const std::uint32_t> indices, Value&& value) {
  Result<Matrix> out = numerics::memory::uninitialized(destination.size(), source.size());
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
        std::fill(column.begin(), column.end(), Complex{});
        for (std::size_t i : matching_rows.of(j)) column[i] = value(*index++, p);
        return {};
      });
  if (!filled.ok()) return std::move(filled).error();
  return out;
}

// Pairs from which the dense numbering runs on the pool, and source columns
// per task there.
constexpr std::uint64_t parallel_build_pairs = std::uint64_t{1} << 14;
constexpr std::size_t build_columns_per_task = 16;
// Pairs per task, about, where the blocks are numbered.
constexpr std::uint64_t build_pairs_per_task = 4096;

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

  // Runs of rows at one destination position in each group: every pair of a
  // run shares its block.
  struct Run {
    std::size_t begin;  // offset in the group's rows
    std::uint64_t destination;
  };
  std::vector<Run> runs;
  std::vector<std::size_t> group_runs(matching_rows.group_count() + 1, 0);
  for (std::size_t g = 0; g < matching_rows.group_count(); ++g) {
    const std::span<const std::size_t> rows = matching_rows.group(g);
    for (std::size_t k = 0; k < rows.size(); ++k)
      if (k == 0 || destination[rows[k]].index != destination[rows[k - 1]].index)
        runs.push_back({k, destination[rows[k]].index});
    group_runs[g + 1] = runs.size();
  }
  // The blocks in order of first occurrence, one per (column, run); the
  // pairs before each column. Columns of one position, kz bits, polarization
  // key and row group meet the same blocks: the first of them looks them up,
  // the others copy its list.
  NumberTable<BlockKey> blocks;
  NumberTable<BlockKey> column_labels;
  std::vector<std::size_t> label_runs;  // where the first column of each label has its blocks
  std::vector<std::uint64_t> run_blocks;
  std::vector<std::size_t> column_runs(source.size() + 1, 0);
  std::vector<std::uint64_t> column_pairs(source.size() + 1, 0);
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Mode& column = source[j];
    const std::uint64_t g = matching_rows.group_of(j);
    const std::uint64_t kz_bits = std::bit_cast<std::uint64_t>(column.kz);
    const auto polarization_key = static_cast<std::uint8_t>(shared_polarizations ? 0 : column.polarization);
    const std::uint64_t label = column_labels.find_or_insert({g, column.index, kz_bits, polarization_key});
    if (label < label_runs.size()) {
      for (std::size_t at = label_runs[label], end = at + (group_runs[g + 1] - group_runs[g]); at < end; ++at)
        run_blocks.push_back(run_blocks[at]);
    } else {
      label_runs.push_back(run_blocks.size());
      for (std::size_t r = group_runs[g]; r < group_runs[g + 1]; ++r)
        run_blocks.push_back(blocks.find_or_insert({runs[r].destination, column.index, kz_bits, polarization_key}));
    }
    column_runs[j + 1] = run_blocks.size();
    column_pairs[j + 1] = column_pairs[j] + matching_rows.of(j).size();
  }
  const std::uint64_t pairs = column_pairs.back();

  // Calls visit(i, block) for the pairs of column j in pair order.
  auto visit_column = [&](std::size_t j, auto&& visit) {
    const std::span<const std::size_t> rows = matching_rows.of(j);
    const std::uint64_t g = matching_rows.group_of(j);
    const std::uint64_t* block = run_blocks.data() + column_runs[j];
    for (std::size_t r = group_runs[g]; r < group_runs[g + 1]; ++r, ++block) {
      const std::size_t end = r + 1 < group_runs[g + 1] ? runs[r + 1].begin : rows.size();
      for (std::size_t k = runs[r].begin; k < end; ++k) visit(rows[k], *block);
    }
  };
  auto key_of = [&](std::size_t i, std::size_t j) {
    return CouplingKey{destination[i].index, source[j].index, std::bit_cast<std::uint64_t>(source[j].kz),
                       static_cast<std::uint8_t>(shared_polarizations ? 0 : source[j].polarization),
                       source[j].m - destination[i].m};
  };
  auto slot_of = [&](std::size_t i, std::size_t j, std::uint64_t block) {
    return block * span + static_cast<std::uint64_t>(std::int64_t{source[j].m} - destination[i].m - lowest);
  };

  // The coupling numbers of (block, order) slots: a dense table when it is
  // small, a hash table otherwise.
  const std::uint64_t dense_budget = std::max(dense_slot_budget, dense_slots_per_pair * pairs);
  const bool dense = blocks.size() <= dense_budget / span;
  Couplings out;
  if (dense && blocks.size() * span <= max_coupling_index) {
    // Numbered on the pool, the same numbers as in pair order. Each block owns
    // its span of slots, so its first pairs are found without sharing: walk
    // its items, (column, run) in pair order. The first pairs of an item are
    // numbered in order after those of all items before it in pair order.
    const std::size_t block_count = static_cast<std::size_t>(blocks.size());
    struct Item {
      std::uint32_t column;
      std::uint32_t run;
    };
    std::vector<std::size_t> item_starts(block_count + 1, 0);
    for (std::uint64_t block : run_blocks) ++item_starts[static_cast<std::size_t>(block) + 1];
    for (std::size_t b = 0; b < block_count; ++b) item_starts[b + 1] += item_starts[b];
    // Items by block; where each item of pair order (run_blocks) went.
    std::vector<Item> items(run_blocks.size());
    std::vector<std::size_t> item_at(run_blocks.size());
    {
      std::vector<std::size_t> next(item_starts.begin(), item_starts.end() - 1);
      for (std::size_t j = 0; j < source.size(); ++j)
        for (std::size_t at = column_runs[j]; at < column_runs[j + 1]; ++at) {
          const std::size_t t = next[static_cast<std::size_t>(run_blocks[at])]++;
          item_at[at] = t;
          items[t] = Item{static_cast<std::uint32_t>(j),
                          static_cast<std::uint32_t>(group_runs[matching_rows.group_of(j)] + (at - column_runs[j]))};
        }
    }
    // Per slot: its first pair (absent when unused) with its row, column and
    // item, its place among the item's first pairs and among the used slots
    // of its block. Everything a block writes lies in its own ranges.
    struct SlotFirst {
      std::uint64_t pair;
      std::size_t row;
      std::size_t column;
      std::size_t item;  // in items
      std::uint32_t item_place;
      std::uint32_t block_place;
    };
    const std::size_t slots = static_cast<std::size_t>(blocks.size() * span);
    std::vector<SlotFirst> first(slots);
    std::vector<std::uint32_t> item_firsts(items.size());  // first pairs found in each item
    std::vector<std::size_t> block_starts(block_count + 1, 0);
    const bool parallel = pairs >= parallel_build_pairs;
    const numerics::parallel::Chunks block_chunks(
        block_count,
        pairs == 0 ? 1 : std::max<std::size_t>(1, static_cast<std::size_t>(block_count * build_pairs_per_task / pairs)));
    (void)numerics::parallel::run_chunks(block_chunks, parallel, numerics::parallel::Guard::none, [&](std::size_t c) {
      for (std::size_t b = block_chunks.begin(c); b < block_chunks.end(c); ++b) {
        SlotFirst* block_first = first.data() + b * span;
        for (std::uint64_t o = 0; o < span; ++o) block_first[o].pair = absent;
        std::uint32_t used = 0;
        for (std::size_t t = item_starts[b]; t < item_starts[b + 1]; ++t) {
          const Item& item = items[t];
          const std::size_t j = item.column;
          const std::span<const std::size_t> rows = matching_rows.of(j);
          const std::uint64_t g = matching_rows.group_of(j);
          const std::size_t end = item.run + 1 < group_runs[g + 1] ? runs[item.run + 1].begin : rows.size();
          const std::int64_t column_m = source[j].m;
          std::uint32_t found = 0;
          for (std::size_t k = runs[item.run].begin; k < end; ++k) {
            SlotFirst& slot = block_first[column_m - destination[rows[k]].m - lowest];
            if (slot.pair != absent) continue;
            slot = SlotFirst{column_pairs[j] + k, rows[k], j, t, found++, used++};
          }
          item_firsts[t] = found;
        }
        block_starts[b + 1] = used;
      }
      return Status{};
    });
    // Numbers before each item (by place in items), and the blocks' member ranges.
    std::vector<std::uint64_t> item_numbers(items.size());
    std::uint64_t couplings = 0;
    for (std::size_t at = 0; at < run_blocks.size(); ++at) {
      item_numbers[item_at[at]] = couplings;
      couplings += item_firsts[item_at[at]];
    }
    for (std::size_t b = 0; b < block_count; ++b) block_starts[b + 1] += block_starts[b];
    out.entries_.resize(static_cast<std::size_t>(couplings));
    out.block_members_.resize(out.entries_.size());
    out.indices_.resize(static_cast<std::size_t>(pairs));
    std::vector<std::uint32_t> numbers(slots);
    // Each used slot's number, coupling and place in its block.
    (void)numerics::parallel::run_chunks(block_chunks, parallel, numerics::parallel::Guard::none, [&](std::size_t c) {
      for (std::size_t at = block_chunks.begin(c) * span; at < block_chunks.end(c) * span; ++at) {
        const SlotFirst& slot = first[at];
        if (slot.pair == absent) continue;
        const auto number = static_cast<std::uint32_t>(item_numbers[slot.item] + slot.item_place);
        numbers[at] = number;
        out.block_members_[block_starts[at / span] + slot.block_place] = number;
        out.entries_[number] = Coupling{key_of(slot.row, slot.column), slot.row, slot.column};
      }
      return Status{};
    });
    // Each pair's number, column by column.
    const numerics::parallel::Chunks chunks(source.size(), build_columns_per_task);
    (void)numerics::parallel::run_chunks(chunks, parallel, numerics::parallel::Guard::none, [&](std::size_t c) {
      for (std::size_t j = chunks.begin(c); j < chunks.end(c); ++j) {
        std::uint32_t* index = out.indices_.data() + column_pairs[j];
        visit_column(j, [&](std::size_t i, std::uint64_t block) { *index++ = numbers[slot_of(i, j, block)]; });
      }
      return Status{};
    });
    out.block_starts_ = std::move(block_starts);
    return out;
  }

  std::vector<std::uint64_t> dense_numbers;
  if (dense) dense_numbers.assign(static_cast<std::size_t>(blocks.size() * span), absent);
  NumberTable<std::uint64_t> hashed_numbers;
  std::vector<std::uint64_t> entry_blocks;
  out.indices_.reserve(static_cast<std::size_t>(pairs));
  for (std::size_t j = 0; j < source.size(); ++j) {
    bool overflow = false;
    visit_column(j, [&](std::size_t i, std::uint64_t block) {
      if (overflow) return;
      const std::uint64_t slot = slot_of(i, j, block);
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
        out.entries_.push_back(Coupling{key_of(i, j), i, j});
        entry_blocks.push_back(block);
      }
      if (index > max_coupling_index) {
        overflow = true;
        return;
      }
      out.indices_.push_back(static_cast<std::uint32_t>(index));
    });
    if (overflow) return Error::invalid(too_many_couplings_text);
  }
  // The couplings of each block in coupling order (a counting sort).
  out.block_starts_.assign(static_cast<std::size_t>(blocks.size()) + 1, 0);
  for (std::uint64_t block : entry_blocks) ++out.block_starts_[static_cast<std::size_t>(block) + 1];
  for (std::size_t b = 0; b < blocks.size(); ++b) out.block_starts_[b + 1] += out.block_starts_[b];
  out.block_members_.resize(out.entries_.size());
  std::vector<std::size_t> next_member(out.block_starts_.begin(), out.block_starts_.end() - 1);
  for (std::size_t h = 0; h < entry_blocks.size(); ++h)
    out.block_members_[next_member[static_cast<std::size_t>(entry_blocks[h])]++] = static_cast<std::uint32_t>(h);
  return out;
}

std::vector<SlotPair> Couplings::gather(std::span<const Mode> destination, std::span<const Mode> source,
                                        ConstMatrixView cotangent) const {
  std::vector<SlotPair> weights;
  (void)gather_into(destination, source, cotangent, false, weights);
  return weights;
}

std::optional<std::vector<SlotPair>> Couplings::gather_finite(std::span<const Mode> destination,
                                                              std::span<const Mode> source,
                                                              ConstMatrixView cotangent) const {
  std::vector<SlotPair> weights;
  if (!gather_into(destination, source, cotangent, true, weights)) return std::nullopt;
  return weights;
}

bool Couplings::gather_into(std::span<const Mode> destination, std::span<const Mode> source, ConstMatrixView cotangent,
                            bool check, std::vector<SlotPair>& weights) const {
  weights.assign(entries_.size(), SlotPair{});
  const MatchingRows matching_rows(destination, source);
  std::vector<std::size_t> column_start(source.size() + 1, 0);
  for (std::size_t j = 0; j < source.size(); ++j) column_start[j + 1] = column_start[j] + matching_rows.of(j).size();
  // Columns of unlike source positions or kz bits share no coupling: each
  // class of columns is summed on its own, its columns in order, so every
  // weight adds its pairs in pair order on any number of threads.
  NumberTable<BlockKey> classes;
  std::vector<std::uint64_t> column_class(source.size());
  for (std::size_t j = 0; j < source.size(); ++j)
    column_class[j] = classes.find_or_insert({0, source[j].index, std::bit_cast<std::uint64_t>(source[j].kz), 0});
  std::vector<std::size_t> class_starts(static_cast<std::size_t>(classes.size()) + 1, 0);
  for (std::uint64_t c : column_class) ++class_starts[static_cast<std::size_t>(c) + 1];
  for (std::size_t c = 0; c < classes.size(); ++c) class_starts[c + 1] += class_starts[c];
  std::vector<std::size_t> class_columns(source.size());
  {
    std::vector<std::size_t> next(class_starts.begin(), class_starts.end() - 1);
    for (std::size_t j = 0; j < source.size(); ++j) class_columns[next[static_cast<std::size_t>(column_class[j])]++] = j;
  }
  const numerics::parallel::Chunks chunks(static_cast<std::size_t>(classes.size()), 1);
  const std::uint64_t checked = check ? std::uint64_t{cotangent.rows} * cotangent.cols : 0;
  const bool parallel = column_start.back() + checked >= parallel_build_pairs;
  Status gathered = numerics::parallel::run_chunks(chunks, parallel, numerics::parallel::Guard::none, [&](std::size_t c) {
    for (std::size_t at = class_starts[c]; at < class_starts[c + 1]; ++at) {
      const std::size_t j = class_columns[at];
      // The caller reports a non-finite column with its own text.
      if (check && !numerics::all_finite(cotangent.block(0, j, cotangent.rows, 1))) return Status(Error::invalid(""));
      const std::uint8_t p = source[j].polarization;
      const std::uint32_t* index = indices_.data() + column_start[j];
      for (std::size_t i : matching_rows.of(j)) weights[*index++][p] += cotangent(i, j);
    }
    return Status{};
  });
  return gathered.ok();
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
