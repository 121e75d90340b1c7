// The numbering of cylindrical couplings: matching rows, runs, labels and
// blocks, and the dense slot numbering in its three steps.
#include "cw/expansion_plan.hpp"

#include <algorithm>

#include "numerics/memory.hpp"

namespace quorix_core::cw::expansion::detail {

namespace {

// Largest coupling index that the u32 index list can hold.
constexpr std::uint64_t max_coupling_index = std::numeric_limits<std::uint32_t>::max();
// Slots of the dense (block, order difference) table: at least this many may
// always be used, and up to this many per matching pair.
constexpr std::uint64_t dense_slot_budget = std::uint64_t{1} << 20;
constexpr std::uint64_t dense_slots_per_pair = 4;
// An unnumbered slot of the pair-by-pair dense table.
constexpr std::uint64_t absent = std::numeric_limits<std::uint64_t>::max();

LabelKey label_of(const Mode& mode) noexcept {
  const double kz = mode.kz == 0.0 ? 0.0 : mode.kz;
  return {std::bit_cast<std::uint64_t>(kz), mode.polarization};
}

// The number of marks in [low, high] not set.
std::uint32_t unmarked_count(const SlotNumbering::Marks& marks, std::uint64_t low, std::uint64_t high) noexcept {
  constexpr std::uint64_t all = ~std::uint64_t{0};
  std::uint32_t count = 0;
  for (std::uint64_t w = low / 64; w <= high / 64; ++w) {
    std::uint64_t mask = all;
    if (w == low / 64) mask &= all << (low % 64);
    if (w == high / 64) mask &= all >> (63 - high % 64);
    // Few marks are unset: clear the lowest one at a time.
    for (std::uint64_t unset = mask & ~marks[w]; unset != 0; unset &= unset - 1) ++count;
  }
  return count;
}

}  // namespace

MatchingRows::MatchingRows(std::span<const Mode> destination, std::span<const Mode> source) {
  NumberTable<LabelKey> labels;
  std::vector<std::uint64_t> row_label(destination.size());
  for (std::size_t i = 0; i < destination.size(); ++i) row_label[i] = labels.find_or_insert(label_of(destination[i]));
  group_by_label(row_label, static_cast<std::size_t>(labels.size()), starts_, rows_);
  // A source label absent from the destination gets the empty group past the end.
  const std::uint64_t none = labels.size();
  column_group_.resize(source.size());
  for (std::size_t j = 0; j < source.size(); ++j) {
    const std::uint64_t label = labels.find_or_insert(label_of(source[j]));
    column_group_[j] = label < none ? label : none;
  }
  starts_.push_back(starts_.back());
}

SlotNumbering::SlotNumbering(std::span<const Mode> destination, std::span<const Mode> source,
                             bool shared_polarizations)
    : destination_(destination),
      source_(source),
      shared_polarizations_(shared_polarizations),
      matching_rows_(destination, source) {
  column_pairs_.assign(source.size() + 1, 0);
  column_items_.assign(source.size() + 1, 0);
  column_label_.resize(source.size());
  if (destination.empty() || source.empty()) return;

  auto [source_low, source_high] = std::ranges::minmax(source, {}, &Mode::m);
  auto [destination_low, destination_high] = std::ranges::minmax(destination, {}, &Mode::m);
  lowest_ = std::int64_t{source_low.m} - destination_high.m;
  span_ = static_cast<std::uint64_t>(std::int64_t{source_high.m} - destination_low.m - lowest_ + 1);

  // Rows' orders and runs of rows at one destination position in each group:
  // every pair of a run shares its block.
  const std::size_t groups = matching_rows_.group_count();
  row_m_.reserve(destination.size());
  group_runs_.assign(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::span<const std::size_t> rows = matching_rows_.group(g);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const std::int32_t m = destination[rows[k]].m;
      row_m_.push_back(m);
      if (k == 0 || destination[rows[k]].index != destination[rows[k - 1]].index) {
        if (k != 0) runs_.back().end = k;
        runs_.push_back({k, rows.size(), destination[rows[k]].index, m, m});
      }
      runs_.back().lowest_m = std::min(runs_.back().lowest_m, m);
      runs_.back().highest_m = std::max(runs_.back().highest_m, m);
    }
    group_runs_[g + 1] = runs_.size();
  }

  // Labels in order of first occurrence; the first column of each looks up
  // its blocks, run by run, so that the blocks are numbered in order of first
  // occurrence over (column, run) in pair order.
  NumberTable<BlockKey> blocks;
  NumberTable<BlockKey> column_labels;
  for (std::size_t j = 0; j < source.size(); ++j) {
    const Mode& column = source[j];
    const std::uint64_t g = matching_rows_.group_of(j);
    const std::uint64_t kz_bits = std::bit_cast<std::uint64_t>(column.kz);
    const auto polarization_key = static_cast<std::uint8_t>(shared_polarizations_ ? 0 : column.polarization);
    const std::uint64_t label = column_labels.find_or_insert({g, column.index, kz_bits, polarization_key});
    if (label == labels_.size()) {
      labels_.push_back({g, label_blocks_.size()});
      for (std::size_t r = group_runs_[g]; r < group_runs_[g + 1]; ++r)
        label_blocks_.push_back(blocks.find_or_insert({runs_[r].destination, column.index, kz_bits, polarization_key}));
    }
    column_label_[j] = static_cast<std::size_t>(label);
    column_pairs_[j + 1] = column_pairs_[j] + matching_rows_.of(j).size();
    column_items_[j + 1] = column_items_[j] + (group_runs_[g + 1] - group_runs_[g]);
  }
  block_count_ = static_cast<std::size_t>(blocks.size());

  const std::uint64_t dense_budget = std::max(dense_slot_budget, dense_slots_per_pair * pairs());
  dense_ = span_ <= max_dense_span && blocks.size() <= dense_budget / span_ && blocks.size() * span_ <= max_coupling_index;
  if (!dense_) return;

  group_by_label(column_label_, labels_.size(), label_column_starts_, label_columns_);
  // Each block's (label, run) sources, by label then run, and its pairs.
  block_source_starts_.assign(block_count_ + 1, 0);
  block_pairs_.assign(block_count_, 0);
  for (std::size_t l = 0; l < labels_.size(); ++l) {
    const std::uint64_t g = labels_[l].group;
    const std::uint64_t columns = label_column_starts_[l + 1] - label_column_starts_[l];
    for (std::size_t r = group_runs_[g]; r < group_runs_[g + 1]; ++r) {
      const auto b = static_cast<std::size_t>(label_blocks_[labels_[l].blocks + (r - group_runs_[g])]);
      ++block_source_starts_[b + 1];
      block_pairs_[b] += columns * (runs_[r].end - runs_[r].begin);
    }
  }
  for (std::size_t b = 0; b < block_count_; ++b) block_source_starts_[b + 1] += block_source_starts_[b];
  block_sources_.resize(block_source_starts_.back());
  std::vector<std::size_t> next(block_source_starts_.begin(), block_source_starts_.end() - 1);
  for (std::size_t l = 0; l < labels_.size(); ++l) {
    const std::uint64_t g = labels_[l].group;
    for (std::size_t r = group_runs_[g]; r < group_runs_[g + 1]; ++r) {
      const auto b = static_cast<std::size_t>(label_blocks_[labels_[l].blocks + (r - group_runs_[g])]);
      block_sources_[next[b]++] = Source{l, r};
    }
  }
}

Result<Couplings> SlotNumbering::numbered_in_pair_order() const {
  Couplings out;
  if (destination_.empty() || source_.empty()) return out;
  // The coupling numbers of (block, order) slots: a dense table when it is
  // small, a hash table otherwise.
  const std::uint64_t dense_budget = std::max(dense_slot_budget, dense_slots_per_pair * pairs());
  const bool dense = block_count_ <= dense_budget / span_;
  std::vector<std::uint64_t> dense_numbers;
  if (dense) dense_numbers.assign(static_cast<std::size_t>(block_count_ * span_), absent);
  NumberTable<std::uint64_t> hashed_numbers;
  std::vector<std::uint64_t> entry_blocks;
  out.indices_.reserve(static_cast<std::size_t>(pairs()));
  for (std::size_t j = 0; j < source_.size(); ++j) {
    bool overflow = false;
    visit_column(j, [&](std::size_t i, std::uint64_t slot) {
      if (overflow) return;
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
        entry_blocks.push_back(slot / span_);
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
  out.block_starts_.assign(block_count_ + 1, 0);
  for (std::uint64_t block : entry_blocks) ++out.block_starts_[static_cast<std::size_t>(block) + 1];
  for (std::size_t b = 0; b < block_count_; ++b) out.block_starts_[b + 1] += out.block_starts_[b];
  out.block_members_.resize(out.entries_.size());
  std::vector<std::size_t> next_member(out.block_starts_.begin(), out.block_starts_.end() - 1);
  for (std::size_t h = 0; h < entry_blocks.size(); ++h)
    out.block_members_[next_member[static_cast<std::size_t>(entry_blocks[h])]++] = static_cast<std::uint32_t>(h);
  return out;
}

Status SlotNumbering::allocate(Couplings& out) {
  const std::uint64_t slots = block_count_ * span_;
  if (Status s = size_list(firsts_, slots); !s.ok()) return s;
  if (Status s = size_list(first_pairs_, slots); !s.ok()) return s;
  if (Status s = size_list(orders_, slots); !s.ok()) return s;
  if (Status s = size_list(used_, block_count_); !s.ok()) return s;
  if (Status s = size_list(item_numbers_, column_items_.back()); !s.ok()) return s;
  return size_list(out.indices_, pairs());
}

void SlotNumbering::find_firsts(std::size_t b, Marks& marks) {
  // The block's items (column, run) in pair order: the columns of its labels
  // merged in ascending order (at most two labels in practice, one per
  // polarization of an achiral medium), each column's runs ascending.
  struct Cursor {
    std::size_t at, end;                  // in label_columns_
    std::size_t first_source, end_source;  // in block_sources_
  };
  std::array<Cursor, 4> small;
  std::vector<Cursor> large;
  std::span<Cursor> cursors;
  {
    std::size_t count = 0;
    for (std::size_t s = block_source_starts_[b]; s < block_source_starts_[b + 1]; ++s)
      if (s == block_source_starts_[b] || block_sources_[s].label != block_sources_[s - 1].label) ++count;
    if (count > small.size()) large.resize(count);
    cursors = count > small.size() ? std::span<Cursor>(large) : std::span<Cursor>(small).first(count);
    std::size_t c = 0;
    for (std::size_t s = block_source_starts_[b]; s < block_source_starts_[b + 1]; ++s) {
      const std::size_t label = block_sources_[s].label;
      if (s != block_source_starts_[b] && label == block_sources_[s - 1].label) {
        cursors[c - 1].end_source = s + 1;
        continue;
      }
      cursors[c++] = Cursor{label_column_starts_[label], label_column_starts_[label + 1], s, s + 1};
    }
  }
  SlotFirst* block_firsts = firsts_.data() + b * span_;
  FirstPair* block_pairs = first_pairs_.data() + b * span_;
  std::uint32_t* block_orders = orders_.data() + b * span_;
  std::uint32_t used = 0;
  for (;;) {
    Cursor* next = nullptr;
    for (Cursor& c : cursors)
      if (c.at < c.end && (next == nullptr || label_columns_[c.at] < label_columns_[next->at])) next = &c;
    if (next == nullptr) break;
    const std::size_t j = label_columns_[next->at++];
    const std::uint64_t g = matching_rows_.group_of(j);
    const std::span<const std::size_t> rows = matching_rows_.group(g);
    const std::int32_t* row_m = row_m_.data() + matching_rows_.group_start(g);
    const std::int64_t base = std::int64_t{source_[j].m} - lowest_;
    for (std::size_t s = next->first_source; s < next->end_source; ++s) {
      const std::size_t r = block_sources_[s].run;
      const std::uint64_t item = column_items_[j] + (r - group_runs_[g]);
      std::uint32_t found = 0;
      // Most items of a block meet few order differences not found before:
      // the walk ends once it has found them all.
      const std::uint32_t unmarked = unmarked_count(marks, static_cast<std::uint64_t>(base - runs_[r].highest_m),
                                                   static_cast<std::uint64_t>(base - runs_[r].lowest_m));
      for (std::size_t k = runs_[r].begin; k < runs_[r].end && found < unmarked; ++k) {
        const auto o = static_cast<std::uint64_t>(base - row_m[k]);
        std::uint64_t& word = marks[o / 64];
        const std::uint64_t bit = std::uint64_t{1} << (o % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        block_firsts[o] = SlotFirst{item, found++};
        block_pairs[o] = FirstPair{rows[k], j};
        block_orders[used++] = static_cast<std::uint32_t>(o);
      }
      item_numbers_[item] = found;
    }
  }
  used_[b] = used;
  for (std::uint32_t place = 0; place < used; ++place) marks[block_orders[place] / 64] = 0;
}

Result<std::uint64_t> SlotNumbering::number(Couplings& out) {
  // Each item's count becomes the number of first pairs before it.
  std::uint64_t couplings = 0;
  for (std::uint32_t& n : item_numbers_) {
    const std::uint32_t found = n;
    n = static_cast<std::uint32_t>(couplings);
    couplings += found;
  }
  if (Status s = size_list(out.entries_, couplings); !s.ok()) return std::move(s).error();
  if (Status s = size_list(out.block_members_, couplings); !s.ok()) return std::move(s).error();
  out.block_starts_.assign(block_count_ + 1, 0);
  for (std::size_t b = 0; b < block_count_; ++b) out.block_starts_[b + 1] = out.block_starts_[b] + used_[b];
  return couplings;
}

void SlotNumbering::write_block(std::size_t b, Couplings& out) const {
  std::uint32_t* members = out.block_members_.data() + out.block_starts_[b];
  for (std::size_t place = 0; place < used_[b]; ++place) {
    const std::uint64_t s = slot(b, place);
    const std::uint32_t number = number_of(s);
    const FirstPair& pair = first_pairs_[s];
    out.entries_[number] = Coupling{key_of(pair.row, pair.column), pair.row, pair.column};
    members[place] = number;
  }
}

}  // namespace quorix_core::cw::expansion::detail
