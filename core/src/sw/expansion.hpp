// Expansion matrices between two spherical bases: the coefficients, in the
// destination modes, of every source wave re-expanded about the destination
// positions. Rows are destination modes and columns source modes, both in
// basis order; the entry of a source mode of polarization p uses ks[p].
//
// The matrix is cut into blocks, one per pair of a destination and a source
// position. A block is the translation-plan matrix of its two label lists at
// the displacement (destination position - source position); one plan serves
// every block with the same pair of label lists. `assemble` evaluates the
// blocks in batches on the worker pool and writes them into the matrix in block
// order, so the result is the same on any number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"
#include "sw/plan.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::sw::expansion {

using basis::ExpansionGradient;
using basis::Position;
using basis::SwBasis;
using basis::Wavenumbers;
using numerics::Complex;
using numerics::memory::Matrix;
using plan::SharedPlan;

// Block entries (two value sets each) held besides the matrix at one time.
inline constexpr std::uint64_t max_batch_entries = std::uint64_t{1} << 20;

inline constexpr const char* cotangent_text = "invalid expansion cotangent";

// One pair of positions: its rows (destination modes at the destination
// position) and columns (source modes at the source position), in basis order.
// Block values are column-major: entry (j, k) at k D + j, D the row count.
struct Block {
  std::vector<std::uint64_t> destination_indices;
  std::vector<std::uint64_t> source_indices;
  std::vector<std::uint8_t> source_polarizations;
  SharedPlan plan;
  std::uint64_t destination_position = 0;
  std::uint64_t source_position = 0;
  // Destination position minus source position.
  Position displacement{};

  std::size_t rows() const noexcept { return destination_indices.size(); }
  std::size_t cols() const noexcept { return source_indices.size(); }
  std::uint64_t entries() const noexcept { return std::uint64_t{rows()} * cols(); }
  // The displacement is exactly (0, 0, 0): outgoing waves give no value here.
  bool coincident() const noexcept {
    return displacement[0] == 0.0 && displacement[1] == 0.0 && displacement[2] == 0.0;
  }

  // The block's part of a full matrix, column-major; with `filter` only the
  // columns of source polarization `polarization`, the others zero.
  std::vector<Complex> gather(ConstMatrixView matrix, bool filter, std::uint8_t polarization) const;
  // Both filtered parts at once, reading each entry once: column p of the
  // result (rows() cols() entries) is the part of polarization p.
  Result<Matrix> gather_split(ConstMatrixView matrix) const;
};

// Basis checks, destination first, then the wavenumbers (zero allowed): finite,
// and equal unless `helicity`.
Status validate_expansion(const SwBasis& destination, const SwBasis& source, const Wavenumbers& ks, bool helicity);

// One block per (destination position, source position) that both carry modes,
// destination positions outer, both ascending; for validated bases. Blocks with equal label lists
// (l, m, polarization, in order) share one plan. With `normalized` every term
// of a new plan is divided by N(l, q) of its slot.
Result<std::vector<Block>> blocks(const SwBasis& destination, const SwBasis& source, bool helicity,
                                  bool normalized);

// Where a kernel writes the two value sets of one block, each rows x cols
// entries: `first` for the columns of source polarization 0, `second` for those
// of polarization 1.
struct BlockSlots {
  std::span<Complex> first;
  std::span<Complex> second;
};

// The sets a kernel wrote: the first alone serves every column; the second
// is never given without the first. With none the scatter writes nothing: the
// kernel has written the block into the matrix itself, or in a zero matrix
// the block stays zero.
struct BlockSets {
  bool first = false;
  bool second = false;
};

// The sets of a block that is exactly zero: the first set cleared.
BlockSets zero_block(const BlockSlots& slots);

// kernel(block, thread share, slots) -> the sets written into the slots.
using BlockKernel =
    threads::worker_pool::FunctionRef<Result<BlockSets>(const Block&, std::size_t, const BlockSlots&)>;

// Rows of one position usually follow each other in the basis: every block
// column is then one run of a matrix column.
bool consecutive_rows(const Block& block) noexcept;

// How a kernel delivers its blocks: every one as sets in the batch buffer, or
// those with consecutive rows written into the matrix by the kernel itself
// (their slots are empty and they take no room in a batch).
enum class Delivery : bool { sets, runs_in_place };

// Evaluates the blocks with `kernel` in batches (the longest prefixes of at
// most batch_entries entries of the blocks that take room, at least one block
// each) on the pool, the sets of a batch held in one buffer of twice its
// entries, and writes each batch into `matrix`; every matrix entry belongs to
// one block, so the writes never overlap. On an error, that of the lowest
// failing block of its batch, the matrix is partly written.
Status assemble(Matrix& matrix, std::span<const Block> blocks, BlockKernel kernel,
                std::uint64_t batch_entries = max_batch_entries, Delivery delivery = Delivery::sets);

// The record of one expansion: its inputs and blocks, immutable once built.
class ExpansionResidual {
 public:
  // The checks of validate_expansion and the block list; nothing evaluated.
  static Result<ExpansionResidual> prepare(SwBasis destination, SwBasis source, const Wavenumbers& ks,
                                           bool helicity, bool singular);

  const SwBasis& destination() const noexcept { return destination_; }
  const SwBasis& source() const noexcept { return source_; }
  std::span<const Block> blocks() const noexcept { return blocks_; }
  const Wavenumbers& ks() const noexcept { return ks_; }
  bool singular() const noexcept { return singular_; }
  bool helicity() const noexcept { return helicity_; }

  // The expansion matrix of the record.
  Result<Matrix> value(std::uint64_t batch_entries = max_batch_entries) const;

  // Tangent of the matrix along one tangent per destination and per source
  // position and the two wavenumber tangents.
  Result<Matrix> pushforward(std::span<const Position> destination, std::span<const Position> source,
                             const Wavenumbers& dks, std::uint64_t batch_entries = max_batch_entries) const;
  // Cotangents of the positions and wavenumbers for a cotangent of the matrix.
  Result<ExpansionGradient> pullback(ConstMatrixView cotangent) const;

  // (16 + 17 N_d + 24 P_d) + (16 + 17 N_s + 24 P_s) + 34, or Invalid on overflow.
  static Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions);
  // Appends the state: both bases (no kind byte), ks, the radial kind and
  // helicity bytes.
  void write_state(saved::Bytes& buffer) const;
  Result<saved::Bytes> save_state() const;
  static Result<ExpansionResidual> from_state(std::span<const std::uint8_t> state);

 private:
  ExpansionResidual(SwBasis destination, SwBasis source, std::vector<Block> blocks, const Wavenumbers& ks,
                    bool singular, bool helicity);

  SwBasis destination_;
  SwBasis source_;
  std::vector<Block> blocks_;
  Wavenumbers ks_{};
  bool singular_ = false;
  bool helicity_ = false;
};

struct ExpansionValue {
  Matrix value;
  ExpansionResidual residual;
};

// The expansion matrix of regular (or, when `singular`, outgoing) waves from
// the source basis into the destination basis, with its record.
Result<ExpansionValue> expansion(SwBasis destination, SwBasis source, const Wavenumbers& ks, bool helicity,
                                 bool singular);

}  // namespace quorix_core::sw::expansion
