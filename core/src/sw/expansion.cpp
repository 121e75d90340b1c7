// The block list of an expansion, the batched assembly and the value kernel.
#include "sw/expansion.hpp"

#include <algorithm>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "numerics/parallel.hpp"
#include "special/harmonics.hpp"
#include "sw/modes.hpp"
#include "threads.hpp"

namespace quorix_core::sw::expansion {

namespace {

constexpr const char* expansion_memory_text = "cannot allocate memory for an expansion";

// The plan-cache key: the destination and source label lists of a block.
struct LabelKey {
  std::span<const Mode> destination;
  std::span<const Mode> source;
};

bool same_labels(std::span<const Mode> a, std::span<const Mode> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_label);
}

struct LabelKeyHash {
  std::size_t operator()(const LabelKey& key) const noexcept {
    // FNV-1a over (l, m, polarization) of both lists, the lengths in between.
    std::uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](std::uint64_t v) {
      h ^= v;
      h *= 1099511628211ull;
    };
    for (std::span<const Mode> list : {key.destination, key.source}) {
      mix(list.size());
      for (const Mode& mode : list)
        mix((std::uint64_t{mode.l} << 40) ^ (std::uint64_t{static_cast<std::uint32_t>(mode.m)} << 8) ^
            mode.polarization);
    }
    return static_cast<std::size_t>(h);
  }
};

struct LabelKeyEqual {
  bool operator()(const LabelKey& a, const LabelKey& b) const noexcept {
    return same_labels(a.destination, b.destination) && same_labels(a.source, b.source);
  }
};

// A matrix of more bytes than this is written with streaming stores: far
// larger than the last-level cache (32 MiB on the machines measured), its
// lines would only be evicted again, and streaming spares reading each line
// before it is overwritten.
constexpr std::size_t streaming_matrix_bytes = std::size_t{64} << 20;

bool streams(const Matrix& matrix) { return matrix.size() > streaming_matrix_bytes / sizeof(Complex); }

// f(std::true_type{}) when `stream`, else f(std::false_type{}): the choice
// made once, outside the loops that store.
template <class F>
void with_streaming(bool stream, F&& f) {
  if (stream) {
    f(std::true_type{});
  } else {
    f(std::false_type{});
  }
}

// Stores one entry, past the caches when `Stream`.
template <bool Stream>
void store_entry(Complex* to, Complex value) {
#if defined(__SSE2__)
  if constexpr (Stream) {
    // Complex is two packed doubles, 16-byte aligned as every allocation is.
    _mm_stream_pd(reinterpret_cast<double*>(to), _mm_set_pd(value.im, value.re));
    return;
  }
#endif
  *to = value;
}

// Streamed lines reach memory before the block counts as written.
template <bool Stream>
void end_streaming() {
#if defined(__SSE2__)
  if constexpr (Stream) _mm_sfence();
#endif
}

// Writes a block's sets into its rows and columns of the matrix: column k from
// the second set when there is one and k has source polarization 1, else
// from the first.
template <bool Stream>
void scatter(Matrix& matrix, const Block& block, const BlockSlots& slots, const BlockSets& sets) {
  if (!sets.first) return;
  const std::size_t rows = block.rows();
  const std::vector<std::uint64_t>& at = block.destination_indices;
  const bool consecutive = consecutive_rows(block);
  for (std::size_t k = 0; k < block.cols(); ++k) {
    const bool second = sets.second && block.source_polarizations[k] == 1;
    const Complex* from = (second ? slots.second : slots.first).data() + k * rows;
    Complex* column = matrix.col(static_cast<std::size_t>(block.source_indices[k]));
    if (consecutive) {
      for (std::size_t j = 0; j < rows; ++j) store_entry<Stream>(column + at.front() + j, from[j]);
    } else {
      for (std::size_t j = 0; j < rows; ++j) column[at[j]] = from[j];
    }
  }
  end_streaming<Stream>();
}

// Zeros into a block with consecutive rows.
template <bool Stream>
void clear_in_place(Matrix& matrix, const Block& block) {
  const auto top = static_cast<std::size_t>(block.destination_indices.front());
  for (std::size_t k = 0; k < block.cols(); ++k) {
    Complex* const column = matrix.col(static_cast<std::size_t>(block.source_indices[k])) + top;
    for (std::size_t j = 0; j < block.rows(); ++j) store_entry<Stream>(column + j, Complex{});
  }
  end_streaming<Stream>();
}

// Contracts a block with consecutive rows straight into the matrix, column k
// with the table of its source polarization. Each sum is stored as soon as it
// is formed: a streamed matrix then reaches memory while the next sums are
// computed, not in bursts that stall the thread.
template <bool Stream>
void evaluate_in_place(Matrix& matrix, const Block& block, std::span<const Complex> first,
                       std::span<const Complex> second) {
  const std::size_t rows = block.rows();
  const auto top = static_cast<std::size_t>(block.destination_indices.front());
  for (std::size_t k = 0; k < block.cols(); ++k) {
    Complex* const column = matrix.col(static_cast<std::size_t>(block.source_indices[k])) + top;
    const std::size_t column_pairs = k * rows;
    block.plan->evaluate_pairs(block.source_polarizations[k] == 1 ? second : first, column_pairs, column_pairs + rows,
                               [column, column_pairs](std::size_t pair, Complex sum) {
                                 store_entry<Stream>(column + (pair - column_pairs), sum);
                               });
  }
  end_streaming<Stream>();
}

constexpr std::size_t cache_line_bytes = 64;
// Matrix columns whose block runs are requested ahead of the one gathered:
// measured on a 4,800 x 4,800 cotangent, two halve the time of none, more
// gain nothing.
constexpr std::size_t gather_columns_ahead = 2;

}  // namespace

bool consecutive_rows(const Block& block) noexcept {
  const std::vector<std::uint64_t>& at = block.destination_indices;
  return !at.empty() && at.back() - at.front() + 1 == at.size();
}

BlockSets zero_block(const BlockSlots& slots) {
  std::fill(slots.first.begin(), slots.first.end(), Complex{});
  return BlockSets{true, false};
}

std::vector<Complex> Block::gather(ConstMatrixView matrix, bool filter, std::uint8_t polarization) const {
  const std::size_t d = rows(), s = cols();
  std::vector<Complex> out(d * s);
  for (std::size_t k = 0; k < s; ++k) {
    if (filter && source_polarizations[k] != polarization) continue;
    const std::size_t column = static_cast<std::size_t>(source_indices[k]);
    for (std::size_t j = 0; j < d; ++j) out[k * d + j] = matrix(static_cast<std::size_t>(destination_indices[j]), column);
  }
  return out;
}

Result<Matrix> Block::gather_split(ConstMatrixView matrix) const {
  const std::size_t d = rows(), s = cols();
  // Every entry of both columns is written once below.
  Result<Matrix> out = numerics::memory::uninitialized(d * s, 2);
  if (!out) return out;
  const bool runs = matrix.row_stride == 1 && consecutive_rows(*this);
  const auto run_of = [&](std::size_t k) {
    return &matrix(static_cast<std::size_t>(destination_indices.front()), static_cast<std::size_t>(source_indices[k]));
  };
  for (std::size_t k = 0; k < s; ++k) {
    // The runs of a large matrix lie too far apart for the hardware to
    // foresee the next one: the lines of the run some columns ahead are
    // requested while this one is copied. (Written out here: GCC drops the
    // calls of a function that does nothing but prefetch.)
    if (runs && k + gather_columns_ahead < s) {
      const auto* const ahead = reinterpret_cast<const char*>(run_of(k + gather_columns_ahead));
      const std::size_t bytes = d * sizeof(Complex);
      for (std::size_t at = 0; at < bytes; at += cache_line_bytes) __builtin_prefetch(ahead + at);
      __builtin_prefetch(ahead + (bytes - 1));
    }
    const std::size_t polarization = source_polarizations[k] == 1 ? 1 : 0;
    Complex* const to = out->col(polarization) + k * d;
    Complex* const other = out->col(1 - polarization) + k * d;
    if (runs) {
      std::copy(run_of(k), run_of(k) + d, to);
    } else {
      const std::size_t column = static_cast<std::size_t>(source_indices[k]);
      for (std::size_t j = 0; j < d; ++j) to[j] = matrix(static_cast<std::size_t>(destination_indices[j]), column);
    }
    std::fill(other, other + d, Complex{});
  }
  return out;
}

Status validate_expansion(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks,
                          bool helicity) {
  if (Status status = destination.validate(); !status) return status;
  if (Status status = source.validate(); !status) return status;
  return basis::validate_wavenumbers(ks, helicity, true);
}

Result<std::vector<Block>> blocks(const SwBasis& destination, const SwBasis& source, bool helicity,
                                  bool normalized) {
  try {
    const PositionGroups destination_groups = groups(destination);
    const PositionGroups source_groups = groups(source);
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(std::uint64_t{destination_groups.size()}, std::uint64_t{source_groups.size()}, &count))
      return Error::out_of_memory_overflow();
    std::vector<Block> list;
    if (Status reserved = numerics::memory::try_reserve(list, count); !reserved) return std::move(reserved).error();

    // The keys borrow the label lists of the groups, which outlive the map.
    std::unordered_map<LabelKey, SharedPlan, LabelKeyHash, LabelKeyEqual> plans;
    for (const auto& [dp, dg] : destination_groups) {
      for (const auto& [sp, sg] : source_groups) {
        const LabelKey key{dg.modes, sg.modes};
        auto found = plans.find(key);
        if (found == plans.end()) {
          Result<plan::TranslationPlan> built = plan::TranslationPlan::between(dg.modes, sg.modes, helicity);
          if (!built) return std::move(built).error();
          if (normalized) built->divide_by_slot(special::harmonics::harmonic_normalization);
          found = plans.emplace(key, std::make_shared<const plan::TranslationPlan>(std::move(*built))).first;
        }
        Block block;
        block.destination_indices = dg.indices;
        block.source_indices = sg.indices;
        block.source_polarizations.reserve(sg.modes.size());
        for (const Mode& mode : sg.modes) block.source_polarizations.push_back(mode.polarization);
        block.plan = found->second;
        block.destination_position = dp;
        block.source_position = sp;
        const Position& at = destination.positions[dp];
        const Position& from = source.positions[sp];
        block.displacement = {at[0] - from[0], at[1] - from[1], at[2] - from[2]};
        list.push_back(std::move(block));
      }
    }
    return list;
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(expansion_memory_text);
  }
}

Status assemble(Matrix& matrix, std::span<const Block> blocks, BlockKernel kernel, std::uint64_t batch_entries,
                Delivery delivery) {
  // The entries a block holds in the batch buffer.
  const auto room = [delivery](const Block& block) -> std::uint64_t {
    return delivery == Delivery::runs_in_place && consecutive_rows(block) ? 0 : block.entries();
  };
  // Batch boundaries: the longest prefixes within the limit, at least one block.
  std::vector<std::size_t> ends;
  std::uint64_t largest = 0;
  try {
    for (std::size_t start = 0; start < blocks.size();) {
      std::uint64_t entries = room(blocks[start]);
      std::size_t end = start + 1;
      for (; end < blocks.size(); ++end) {
        const std::uint64_t next = room(blocks[end]);
        if (entries > batch_entries || next > batch_entries - entries) break;
        entries += next;
      }
      ends.push_back(end);
      largest = std::max(largest, entries);
      start = end;
    }
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(expansion_memory_text);
  }
  // The sets of one batch: all first sets, then all second sets. A kernel
  // writes every set it reports before the scatter reads it, so the buffer
  // starts uninitialized: a warm block of the allocator's cache when one fits.
  std::uint64_t buffer_size = 0;
  if (__builtin_mul_overflow(largest, std::uint64_t{2}, &buffer_size)) return Error::out_of_memory_overflow();
  Result<Matrix> buffer = numerics::memory::uninitialized(buffer_size, 1);
  if (!buffer) return std::move(buffer).error();
  std::vector<std::size_t> offsets;
  try {
    offsets.reserve(blocks.size() + 1);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(expansion_memory_text);
  }

  const bool stream = streams(matrix);
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    const std::size_t count = end - start;
    offsets.assign(1, 0);
    for (std::size_t i = start; i < end; ++i) offsets.push_back(offsets.back() + room(blocks[i]));
    const std::size_t second_at = offsets.back();
    const std::size_t threads_available = threads::current_num_threads();
    const std::size_t share = (threads_available + count - 1) / count;
    const auto slots_of = [&](std::size_t i) {
      const std::size_t n = offsets[i + 1] - offsets[i];
      return BlockSlots{std::span<Complex>(buffer->data() + offsets[i], n),
                        std::span<Complex>(buffer->data() + second_at + offsets[i], n)};
    };

    // Each block is written by the task that evaluated it: the blocks cover
    // disjoint entries, so the matrix does not depend on the order.
    const numerics::parallel::Chunks each_block(count, 1);
    const Status status = numerics::parallel::run_chunks(
        each_block, true, numerics::parallel::Guard::cleared, [&](std::size_t i) -> Status {
          const Block& block = blocks[start + i];
          const BlockSlots slots = slots_of(i);
          try {
            Result<BlockSets> sets = kernel(block, share, slots);
            if (!sets) return std::move(sets).error();
            with_streaming(stream,
                           [&](auto streamed) { scatter<decltype(streamed)::value>(matrix, block, slots, *sets); });
          } catch (const std::bad_alloc&) {
            return Error::out_of_memory_message(expansion_memory_text);
          }
          return {};
        });
    if (!status) return status;
    start = end;
  }
  return {};
}

ExpansionResidual::ExpansionResidual(SwBasis destination, SwBasis source, std::vector<Block> blocks,
                                     const Wavenumbers& ks, bool singular, bool helicity)
    : destination_(std::move(destination)), source_(std::move(source)), blocks_(std::move(blocks)), ks_(ks),
      singular_(singular), helicity_(helicity) {}

Result<ExpansionResidual> ExpansionResidual::prepare(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                                     bool helicity, bool singular) {
  if (Status status = validate_expansion(destination, source, ks, helicity); !status) return std::move(status).error();
  Result<std::vector<Block>> list = expansion::blocks(destination, source, helicity, false);
  if (!list) return std::move(list).error();
  return ExpansionResidual(std::move(destination), std::move(source), std::move(*list), ks, singular, helicity);
}

Result<Matrix> ExpansionResidual::value(std::uint64_t batch_entries) const {
  // Every entry belongs to one block and every block is written, so the
  // matrix starts uninitialized.
  Result<Matrix> matrix = numerics::memory::uninitialized(destination_.modes.size(), source_.modes.size());
  if (!matrix) return matrix;
  const bool same = ks_[0] == ks_[1];
  const bool stream = streams(*matrix);
  const auto kernel = [&](const Block& block, std::size_t, const BlockSlots& slots) -> Result<BlockSets> {
    const bool in_place = consecutive_rows(block);
    // Outgoing waves are singular at their own origin: those blocks are zero.
    if (singular_ && block.coincident()) {
      if (!in_place) return zero_block(slots);
      with_streaming(stream, [&](auto streamed) { clear_in_place<decltype(streamed)::value>(*matrix, block); });
      return BlockSets{};
    }
    // The tables at ks[0] and, unless equal, at ks[1].
    Result<std::vector<Complex>> first = block.plan->values(block.displacement, singular_, ks_[0]);
    if (!first) return std::move(first).error();
    Result<std::vector<Complex>> second = std::vector<Complex>{};
    if (!same) second = block.plan->values(block.displacement, singular_, ks_[1]);
    if (!second) return std::move(second).error();
    if (in_place) {
      // Each column contracted once, with the table that its entries use.
      const std::span<const Complex> second_table = same ? *first : *second;
      with_streaming(stream, [&](auto streamed) {
        evaluate_in_place<decltype(streamed)::value>(*matrix, block, *first, second_table);
      });
      return BlockSets{};
    }
    block.plan->evaluate_table(*first, slots.first);
    if (same) return BlockSets{true, false};
    block.plan->evaluate_table(*second, slots.second);
    return BlockSets{true, true};
  };
  if (Status status = assemble(*matrix, blocks_, kernel, batch_entries, Delivery::runs_in_place); !status)
    return std::move(status).error();
  return matrix;
}

Result<ExpansionValue> expansion(SwBasis destination, SwBasis source, const Wavenumbers& ks, bool helicity,
                                 bool singular) {
  Result<ExpansionResidual> record =
      ExpansionResidual::prepare(std::move(destination), std::move(source), ks, helicity, singular);
  if (!record) return std::move(record).error();
  Result<Matrix> matrix = record->value();
  if (!matrix) return std::move(matrix).error();
  return ExpansionValue{std::move(*matrix), std::move(*record)};
}

}  // namespace quorix_core::sw::expansion
