// The couplings of a cylindrical expansion, its axial groups, the record's
// validation and the expansion matrix.
#include "cw/expansion.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <compare>
#include <limits>

#include "cw/expansion_gather.hpp"
#include "cw/expansion_plan.hpp"
#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::cw::expansion {

namespace {

using detail::BlockKey;
using detail::MatchingRows;
using detail::NumberTable;

// Pairs from which the couplings are numbered and the cotangent gathered on the pool.
constexpr std::uint64_t parallel_build_pairs = std::uint64_t{1} << 14;

// Matrices of at least this many entries are filled column by column on the pool.
constexpr std::uint64_t parallel_scatter_entries = std::uint64_t{1} << 16;

// Scatters value(h, p_j) of the coupling h of each matching pair (i, j) into
// a matrix that is zero elsewhere. Columns are independent: each is cleared
// and filled by one task, so on the pool the pages of a fresh matrix are
// faulted in and cleared by the threads that fill them.
template <class Value>
Result<Matrix> scatter(std::span<const Mode> destination, std::span<const Mode> source,
                       std::span<const std::uint32_t> indices, Value&& value) {
  // The columns are cleared inside the fill, so the fresh allocation needs no clearing beforehand.
  // An allocation failure is returned as it is.
  Result<Matrix> out = numerics::memory::uninitialized(destination.size(), source.size());
  if (!out.ok()) return out;
  const MatchingRows matching_rows(destination, source);
  // Where each column's pairs start in the index list.
  std::vector<std::size_t> column_start(source.size() + 1, 0);
  // Prefix sums: column j's coupling indices are indices[column_start[j] .. column_start[j+1]).
  // For example, 2, 0 and 3 matching rows give starts 0, 2, 2, 5. The indices must follow the rows
  // of each column in the order matching_rows.of(j) lists them.
  for (std::size_t j = 0; j < source.size(); ++j) column_start[j + 1] = column_start[j] + matching_rows.of(j).size();
  // The chunk length must not be zero even for an empty destination.
  const std::size_t rows = std::max<std::size_t>(destination.size(), 1);
  // 2^16 entries, for example a 256 x 256 matrix, is where the pool starts to be used.
  const bool parallel = std::uint64_t{destination.size()} * source.size() >= parallel_scatter_entries;
  Status filled = numerics::parallel::try_fill_chunks(
      std::span<Complex>(out->data(), out->size()), rows, parallel,
      [&](std::size_t j, std::span<Complex> column) -> Status {
        const std::uint32_t* index = indices.data() + column_start[j];
        const std::uint8_t p = source[j].polarization;
        std::fill(column.begin(), column.end(), Complex{});
        // index advances in step with the matching rows, so the k-th matching row of column j
        // takes the k-th index of that column.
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
  // Inside the pool when there may be enough pairs for it (there are at most
  // as many as entries): the other workers wake while one plans.
  const bool pooled = std::uint64_t{destination.size()} * source.size() >= parallel_build_pairs &&
                      threads::current_num_threads() >= 2;
  // Numbering runs in passes: first find the first pair of each coupling, then number
  // sequentially, then write blocks and columns. The first and last passes may run in parallel.
  auto build = [&]() -> Result<Couplings> {
    detail::SlotNumbering numbering(destination, source, achiral(ks));
    // When the numbering is not dense, the couplings are numbered pair by pair on a single path
    // instead.
    if (!numbering.dense()) return numbering.numbered_in_pair_order();
    // pooled only bounds the pair count by the entry count; the actual pair count decides here.
    const bool parallel = pooled && numbering.pairs() >= parallel_build_pairs;
    Couplings out;
    if (Status s = numbering.allocate(out); !s.ok()) return std::move(s).error();
    const std::size_t parts = parallel ? threads::current_num_threads() : 1;
    // Blocks are cut by their pair counts so each part gets about the same amount of work.
    const std::vector<std::size_t> blocks = detail::cut_by_weight(
        numbering.block_count(), parts, [&](std::size_t b) { return numbering.block_pairs(b); });
    detail::run_parts<1>({blocks}, {1}, parallel, [&](std::size_t, std::size_t begin, std::size_t end) {
      // Each part has its own marks, so the parts share no scratch state.
      detail::SlotNumbering::Marks marks{};
      for (std::size_t b = begin; b < end; ++b) numbering.find_firsts(b, marks);
    });
    // Numbering runs on one thread between the two parallel passes and may fail, and that failure
    // is returned.
    Result<std::uint64_t> couplings = numbering.number(out);
    if (!couplings.ok()) return std::move(couplings).error();
    const std::vector<std::size_t> used = detail::cut_by_weight(
        numbering.block_count(), parts, [&](std::size_t b) { return numbering.used(b); });
    const std::vector<std::size_t> columns = detail::cut_by_weight(
        numbering.column_count(), parts, [&](std::size_t j) { return numbering.column_pairs(j); });
    // Both lists run in one call: list 0 writes the blocks and list 1 writes the columns, each cut
    // by its own weight.
    detail::run_parts<2>({used, columns}, {8, 8}, parallel, [&](std::size_t list, std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        if (list == 0)
          numbering.write_block(k, out);
        else
          numbering.write_column(k, out, [](std::size_t, std::uint64_t) {});
      }
    });
    return out;
  };
  // install runs build on the pool, so the other workers wake while numbering runs on one.
  return pooled ? threads::install(build) : build();
}

UnclearedList<SlotPair> Couplings::gather(std::span<const Mode> destination, std::span<const Mode> source,
                                          ConstMatrixView cotangent) const {
  // Without the check, gather_into cannot fail, so its result is ignored.
  UnclearedList<SlotPair> weights(entries_.size());
  (void)gather_into(destination, source, cotangent, false, weights);
  return weights;
}

std::optional<UnclearedList<SlotPair>> Couplings::gather_finite(std::span<const Mode> destination,
                                                                std::span<const Mode> source,
                                                                ConstMatrixView cotangent) const {
  UnclearedList<SlotPair> weights(entries_.size());
  // With the check on, a column holding a non-finite value makes the whole result none.
  if (!gather_into(destination, source, cotangent, true, weights)) return std::nullopt;
  return weights;
}

bool Couplings::gather_into(std::span<const Mode> destination, std::span<const Mode> source, ConstMatrixView cotangent,
                            bool check, std::span<SlotPair> weights) const {
  const detail::CotangentGather gather(*this, destination, source, cotangent, check, weights);
  // Each chunk holds one class, so each task clears and fills disjoint sets of blocks.
  const numerics::parallel::Chunks chunks(gather.classes(), 1);
  // The caller reports a non-finite column with its own text.
  Status gathered = numerics::parallel::run_chunks(
      chunks, gather.total_work() >= parallel_build_pairs, numerics::parallel::Guard::none,
      [&](std::size_t c) { return gather.gather(c) ? Status{} : Status(Error::invalid("")); });
  return gathered.ok();
}

Result<Matrix> Couplings::matrix(std::span<const Mode> destination, std::span<const Mode> source,
                                 std::span<const Complex> values) const {
  // One value per coupling serves both polarizations. The overload below picks slots[h][p] by the
  // source column's polarization.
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
  // strong_order gives a total order in which -0 sorts before 0.
  std::sort(groups.begin(), groups.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
  // Values equal as numbers (0 and -0) merge into the first of them.
  groups.erase(std::unique(groups.begin(), groups.end(), [](double a, double b) { return a == b; }), groups.end());
  return groups;
}

std::size_t axial_group(std::span<const double> groups, double kz) {
  // lower_bound returns the index of an equal group, which makes 0 and -0 find the same group. A
  // value not in the list gets its insertion point.
  return static_cast<std::size_t>(std::lower_bound(groups.begin(), groups.end(), kz) - groups.begin());
}

// ------------------------------------------------------------ the record

Status ExpansionResidual::validate(const basis::CwBasis& destination, const basis::CwBasis& source,
                                   const Wavenumbers& ks) {
  if (Status valid = destination.validate(); !valid.ok()) return valid;
  if (Status valid = source.validate(); !valid.ok()) return valid;
  // Finite and nonzero; no parity rule, the polarizations are separate waves.
  if (Status valid = basis::validate_wavenumbers(ks, true, false); !valid.ok()) return valid;
  // A finite nonzero k whose square underflows is rejected here. For example k = 1e-200 gives
  // norm_sqr 0.
  if (norm_sqr(ks[0]) == 0.0 || norm_sqr(ks[1]) == 0.0) return Error::invalid(underflow_text);
  return {};
}

Result<ExpansionResidual> ExpansionResidual::prepare(basis::CwBasis destination, basis::CwBasis source,
                                                     Wavenumbers ks, bool singular) {
  if (Status valid = validate(destination, source, ks); !valid.ok()) return std::move(valid).error();
  // Only prepare numbers the couplings. The expansion functions below use an empty Couplings.
  Result<Couplings> couplings = Couplings::create(destination.modes, source.modes, ks);
  if (!couplings.ok()) return std::move(couplings).error();
  return ExpansionResidual(std::move(destination), std::move(source), ks, singular, std::move(*couplings));
}

Result<CartesianTranslation> ExpansionResidual::translation(std::size_t row, std::size_t column) const {
  return translation(own(), row, column);
}

Result<CartesianTranslation> ExpansionResidual::translation(Bases bases, std::size_t row, std::size_t column) const {
  const Mode& to = bases.destination.modes[row];
  const Mode& from = bases.source.modes[column];
  // Positions are looked up through each mode's index, and the displacement is the destination
  // position minus the source position.
  const Position& r = bases.destination.positions[to.index];
  const Position& s = bases.source.positions[from.index];
  // The medium wavenumber is chosen by the source polarization. Pairs with unlike polarizations
  // are zero anyway, so only one k matters.
  return cartesian::cartesian_translation(to, from, r[0] - s[0], r[1] - s[1], r[2] - s[2], singular_,
                                          ks_[from.polarization]);
}

Result<Expansion> expansion(const basis::CwBasis& destination, const basis::CwBasis& source, Wavenumbers ks,
                            bool singular) {
  if (Status valid = ExpansionResidual::validate(destination, source, ks); !valid.ok()) return std::move(valid).error();
  // The bases are copied into the record, and the matrix is then computed from the caller's bases.
  ExpansionResidual record(destination, source, ks, singular, Couplings{});
  Result<Matrix> value = record.expand({destination, source});
  if (!value.ok()) return std::move(value).error();
  return Expansion{std::move(*value), std::move(record)};
}

Result<Expansion> expansion(basis::CwBasis&& destination, basis::CwBasis&& source, Wavenumbers ks, bool singular) {
  if (Status valid = ExpansionResidual::validate(destination, source, ks); !valid.ok()) return std::move(valid).error();
  ExpansionResidual record(std::move(destination), std::move(source), ks, singular, Couplings{});
  // After the move, the matrix is computed from the record's own bases.
  Result<Matrix> value = record.expand(record.own());
  if (!value.ok()) return std::move(value).error();
  return Expansion{std::move(*value), std::move(record)};
}

namespace detail {

CotangentGather::CotangentGather(const Couplings& couplings, std::span<const Mode> destination,
                                 std::span<const Mode> source, ConstMatrixView cotangent, bool check,
                                 std::span<SlotPair> weights)
    : couplings_(couplings),
      source_(source),
      cotangent_(cotangent),
      check_(check),
      weights_(weights),
      matching_rows_(destination, source),
      column_start_(source.size() + 1, 0) {
  // These are the same prefix sums as scatter, locating each column's indices.
  for (std::size_t j = 0; j < source.size(); ++j)
    column_start_[j + 1] = column_start_[j] + matching_rows_.of(j).size();
  NumberTable<BlockKey> classes;
  std::vector<std::uint64_t> column_class(source.size());
  for (std::size_t j = 0; j < source.size(); ++j)
    column_class[j] = classes.find_or_insert({0, source[j].index, std::bit_cast<std::uint64_t>(source[j].kz), 0});
  group_by_label(column_class, static_cast<std::size_t>(classes.size()), class_starts_, class_columns_);
  std::vector<std::uint64_t> block_class(couplings.block_count());
  for (std::size_t b = 0; b < couplings.block_count(); ++b) {
    const CouplingKey& key = couplings.entries()[couplings.block(b)[0]].key;
    // A block takes the class of its first entry's key from the same table. A block whose key
    // matches no column adds a new class, which the second grouping counts.
    block_class[b] = classes.find_or_insert({0, key.source, key.kz_bits, 0});
  }
  group_by_label(block_class, static_cast<std::size_t>(classes.size()), class_block_starts_, class_blocks_);
  // A class's work is its pair count, plus one row count per column when finiteness is checked.
  const std::uint64_t checked = check ? cotangent.rows : 0;
  class_work_.assign(this->classes(), 0);
  for (std::size_t c = 0; c < this->classes(); ++c)
    for (std::size_t at = class_starts_[c]; at < class_starts_[c + 1]; ++at) {
      const std::size_t j = class_columns_[at];
      class_work_[c] += column_start_[j + 1] - column_start_[j] + checked;
    }
  for (std::uint64_t w : class_work_) total_work_ += w;
}

bool CotangentGather::gather(std::size_t c) const {
  // Each block belongs to one class, so this task clears only weights that no other task touches.
  for (std::size_t at = class_block_starts_[c]; at < class_block_starts_[c + 1]; ++at)
    for (std::uint32_t h : couplings_.block(class_blocks_[at])) weights_[h] = SlotPair{};
  const std::uint32_t* indices = couplings_.indices().data();
  for (std::size_t at = class_starts_[c]; at < class_starts_[c + 1]; ++at) {
    const std::size_t j = class_columns_[at];
    // The column is checked before any of its pairs are added. A failure stops the class with its
    // weights part-filled.
    if (check_ && !numerics::all_finite(cotangent_.block(0, j, cotangent_.rows, 1))) return false;
    const std::uint8_t p = source_[j].polarization;
    const std::uint32_t* index = indices + column_start_[j];
    // The sum uses +=, because several pairs can share one coupling h.
    for (std::size_t i : matching_rows_.of(j)) weights_[*index++][p] += cotangent_(i, j);
  }
  return true;
}

}  // namespace detail

}  // namespace quorix_core::cw::expansion
