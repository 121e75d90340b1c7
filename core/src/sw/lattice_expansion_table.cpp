// The lattice expansion from tabulated sums. The plans are divided by
// N(l, q) of their slots once, so each block reads the tabulated S(l, q) of
// its pair of positions directly; the matrix is linear in the table and its
// derivative record holds no table values.
#include <algorithm>
#include <new>
#include <utility>

#include "numerics/finite.hpp"
#include "sw/lattice_expansion.hpp"

namespace quorix_core::sw::expansion {

namespace {

// The out-of-memory message shared by prepare, apply_table and pullback when an allocation throws.
constexpr const char* table_memory_text = "cannot allocate memory for a lattice table expansion";

// The largest l among the basis modes, or 0 when the mode list is empty.
std::uint32_t highest_degree(const SwBasis& basis) {
  std::uint32_t l = 0;
  for (const Mode& mode : basis.modes) l = std::max(l, mode.l);
  return l;
}

}  // namespace

// Each slot holds (L_d + L_s + 1)^2 harmonics, where L_d and L_s are the highest degrees of the
// two bases. The sum is taken in 64 bits. For example, highest degrees 2 and 3 give 6 * 6 = 36
// harmonics; two empty bases give 1.
std::uint64_t table_harmonics(const SwBasis& destination, const SwBasis& source) noexcept {
  const std::uint64_t degrees = std::uint64_t{highest_degree(destination)} + highest_degree(source) + 1;
  return degrees * degrees;
}

// The counts are read from the members destination_ and source_, not from the moved-from
// parameters. Those two members must therefore be declared, and so initialized, before the counts.
LatticeExpansionFromTableResidual::LatticeExpansionFromTableResidual(SwBasis destination, SwBasis source,
                                                                     std::vector<Block> blocks,
                                                                     std::uint64_t channels, std::uint64_t harmonics,
                                                                     bool helicity)
    : destination_(std::move(destination)), source_(std::move(source)), blocks_(std::move(blocks)),
      destination_positions_(destination_.positions.size()), source_positions_(source_.positions.size()),
      channels_(channels), harmonics_(harmonics), destination_modes_(destination_.modes.size()),
      source_modes_(source_.modes.size()), helicity_(helicity) {}

// Both bases are validated, in order, before the channel count. One channel is always accepted;
// two are accepted only with helicity. Any other count is refused.
Status LatticeExpansionFromTableResidual::check(const SwBasis& destination, const SwBasis& source, bool helicity,
                                                std::uint64_t channels) {
  if (Status status = destination.validate(); !status) return status;
  if (Status status = source.validate(); !status) return status;
  if (!(channels == 1 || (channels == 2 && helicity))) return Error::invalid(table_channels_text);
  return {};
}

Result<LatticeExpansionFromTableResidual> LatticeExpansionFromTableResidual::prepare(const SwBasis& destination,
                                                                                     const SwBasis& source,
                                                                                     bool helicity,
                                                                                     std::uint64_t channels) {
  if (Status status = check(destination, source, helicity, channels); !status) return std::move(status).error();
  Result<std::vector<Block>> list = expansion::blocks(destination, source, helicity, true);
  if (!list) return std::move(list).error();
  // The bases arrive by const reference, so the record copies them. A bad_alloc thrown by those
  // copies becomes an out-of-memory error.
  try {
    return LatticeExpansionFromTableResidual(destination, source, std::move(*list), channels,
                                             table_harmonics(destination, source), helicity);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(table_memory_text);
  }
}

// The length is positions(destination) * positions(source) * channels * harmonics, and any
// overflowing product gives nullopt. For example, 3 and 2 positions, 2 channels and 36 harmonics
// give 432 entries.
std::optional<std::uint64_t> LatticeExpansionFromTableResidual::table_length() const noexcept {
  std::uint64_t length = 0;
  if (__builtin_mul_overflow(destination_positions_, source_positions_, &length) ||
      __builtin_mul_overflow(length, channels_, &length) || __builtin_mul_overflow(length, harmonics_, &length))
    return std::nullopt;
  return length;
}

// Only an exact match is accepted. An overflowing length never fits.
bool LatticeExpansionFromTableResidual::fits(std::size_t length) const noexcept {
  const std::optional<std::uint64_t> expected = table_length();
  return expected && *expected == length;
}

Result<Matrix> LatticeExpansionFromTableResidual::apply_table(std::span<const Complex> table) const {
  // The lengths are the record's own: a table of another shape is refused
  // before it is read.
  if (!fits(table.size()) || !numerics::all_finite(table)) return Error::invalid(table_values_text);
  // Entries that no block writes stay exactly zero.
  Result<Matrix> matrix = numerics::memory::zeros(destination_modes_, source_modes_);
  if (!matrix) return matrix;
  const std::size_t h = static_cast<std::size_t>(harmonics_);
  const bool split = channels_ == 2;
  try {
    std::vector<Complex> values;
    // The table is laid out by destination position, then source position, then channel, with h
    // harmonics per slot. The slot starts at (pair * channels + c) * h. For example, destination
    // position 1, source position 0, 2 source positions, 2 channels, c = 1 and h = 36 give pair 2
    // and offset (4 + 1) * 36 = 180.
    for (const Block& block : blocks_) {
      const std::size_t pair = static_cast<std::size_t>(block.destination_position * source_positions_ +
                                                        block.source_position);
      // values holds the block column by column: column k, row j sits at k * rows + j.
      values.assign(block.rows() * block.cols(), Complex{});
      for (std::size_t c = 0; c < channels_; ++c) {
        block.plan->evaluate_table(table.subspan((pair * channels_ + c) * h, h), values);
        for (std::size_t k = 0; k < block.cols(); ++k) {
          // With two channels, a column takes its values only from the channel equal to its source
          // polarization; the other pass leaves it alone. With one channel, every column is
          // written.
          if (split && block.source_polarizations[k] != c) continue;
          Complex* column = matrix->col(static_cast<std::size_t>(block.source_indices[k]));
          for (std::size_t j = 0; j < block.rows(); ++j)
            column[block.destination_indices[j]] = values[k * block.rows() + j];
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(table_memory_text);
  }
  // A finite table can still sum to non-finite entries, so the filled matrix is checked as well.
  if (!numerics::all_finite(std::span<const Complex>(matrix->data(), matrix->size())))
    return Error::non_finite(table_overflow_text);
  return matrix;
}

// The matrix is linear in the table, so the tangent matrix is the table map applied to the tangent
// itself. The check here only gives the tangent's own error text before apply_table checks again.
Result<Matrix> LatticeExpansionFromTableResidual::pushforward(std::span<const Complex> tangent) const {
  if (!fits(tangent.size()) || !numerics::all_finite(tangent)) return Error::invalid(table_tangent_text);
  return apply_table(tangent);
}

// This is the adjoint of apply_table. Each block gathers its cotangent entries for a channel, and
// its plan maps them onto the h harmonics of the same slot the forward pass reads.
Result<std::vector<Complex>> LatticeExpansionFromTableResidual::pullback(ConstMatrixView cotangent) const {
  if (cotangent.rows != destination_modes_ || cotangent.cols != source_modes_ || !numerics::all_finite(cotangent))
    return Error::invalid(table_cotangent_text);
  const std::optional<std::uint64_t> length = table_length();
  // A table length that overflows is reported as out of memory rather than as invalid.
  if (!length) return Error::out_of_memory_overflow();
  Result<std::vector<Complex>> out = numerics::memory::try_vector<Complex>(*length);
  if (!out) return out;
  const std::size_t h = static_cast<std::size_t>(harmonics_);
  const bool split = channels_ == 2;
  try {
    for (const Block& block : blocks_) {
      const std::size_t pair = static_cast<std::size_t>(block.destination_position * source_positions_ +
                                                        block.source_position);
      for (std::size_t c = 0; c < channels_; ++c) {
        // With two channels, the gather is restricted by the channel index c, mirroring the
        // polarization filter of the forward pass.
        const std::vector<Complex> g = block.gather(cotangent, split, static_cast<std::uint8_t>(c));
        block.plan->pullback_table(g, std::span<Complex>(*out).subspan((pair * channels_ + c) * h, h));
      }
    }
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory_message(table_memory_text);
  }
  return out;
}

Result<LatticeExpansionFromTableValue> lattice_expansion_from_table(const SwBasis& destination, const SwBasis& source,
                                                                    bool helicity, std::uint64_t channels,
                                                                    std::span<const Complex> table) {
  // The table is checked before the plans are built.
  if (Status status = LatticeExpansionFromTableResidual::check(destination, source, helicity, channels); !status)
    return std::move(status).error();
  // No record exists yet, so the length is computed from the raw bases with the same product as
  // table_length.
  std::uint64_t length = 0;
  const bool overflows = __builtin_mul_overflow(std::uint64_t{destination.positions.size()},
                                                std::uint64_t{source.positions.size()}, &length) ||
                         __builtin_mul_overflow(length, channels, &length) ||
                         __builtin_mul_overflow(length, table_harmonics(destination, source), &length);
  // Overflow, a wrong length and a non-finite value all give the same error as apply_table does.
  if (overflows || length != table.size() || !numerics::all_finite(table)) return Error::invalid(table_values_text);
  Result<LatticeExpansionFromTableResidual> record =
      LatticeExpansionFromTableResidual::prepare(destination, source, helicity, channels);
  if (!record) return std::move(record).error();
  Result<Matrix> matrix = record->apply_table(table);
  if (!matrix) return std::move(matrix).error();
  // The matrix is returned together with the record, which is needed later for pushforward and
  // pullback.
  return LatticeExpansionFromTableValue{std::move(*matrix), std::move(*record)};
}

}  // namespace quorix_core::sw::expansion
