// The expansion matrix between two cylindrical bases, built from its distinct
// couplings, with its derivative record and saved state.
//
// Entry (i, j) re-expands source wave j, centred at its position s, in
// destination wave i, centred at r: for equal kz and polarization it is the
// Cartesian translation of cw/cartesian.hpp across d = r - s,
//   Z_n(k_rho rho) e^(i (n phi + kz z)),  n = m_j - m_i,  k = ks[p_j],
// with Z = J, or H1 when `singular`; else 0. The coefficient depends only on
// the two positions, kz, n and (in a chiral medium) the polarization, so each
// distinct coupling is evaluated once and scattered into every entry using it.
//
// Saved state, little-endian: the destination basis body, the source basis
// body, ks[0] and ks[1] (raw f64 pairs) and the radial byte (0 or 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <span>
#include <utility>
#include <vector>

#include "basis.hpp"
#include "cw/cartesian.hpp"
#include "cw/mode.hpp"
#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/view.hpp"
#include "saved.hpp"

namespace quorix_core::numerics::parallel {
class LowestError;
}  // namespace quorix_core::numerics::parallel

namespace quorix_core::cw::expansion {

using basis::Position;
using basis::Wavenumbers;
using cartesian::CartesianTranslation;
using numerics::Complex;
using numerics::ConstMatrixView;
using numerics::memory::Matrix;

inline constexpr const char* underflow_text = "medium wavenumber squared underflows to zero";
inline constexpr const char* too_many_couplings_text = "too many distinct cylindrical couplings";
inline constexpr const char* axial_tangent_text = "axial tangents must be finite and match shared labels";
inline constexpr const char* cotangent_text = "invalid cylindrical expansion cotangent";

// Per-coupling work goes to the worker pool from this many couplings.
inline constexpr std::size_t parallel_couplings = 64;

// The identity of a coupling.
struct CouplingKey {
  std::uint64_t destination = 0;  // destination position index
  std::uint64_t source = 0;       // source position index
  std::uint64_t kz_bits = 0;      // bit pattern of the source kz
  std::uint8_t polarization = 0;  // source polarization in a chiral medium, else 0
  std::int32_t order = 0;         // source m minus destination m

  bool operator==(const CouplingKey&) const = default;
};

// A coupling and the first pair (destination mode, source mode) that uses it.
struct Coupling {
  CouplingKey key;
  std::size_t row = 0;
  std::size_t column = 0;
};

// Two complex values per coupling, one per wavenumber of ks: forward tangents
// or gathered cotangent weights.
using SlotPair = std::array<Complex, 2>;

// Whether modes i and j couple: equal kz as numbers and equal polarizations.
inline bool matching(const Mode& destination, const Mode& source) noexcept {
  return destination.kz == source.kz && destination.polarization == source.polarization;
}

// Achiral medium: both parts of ks[0] and ks[1] equal as numbers.
inline bool achiral(const Wavenumbers& ks) noexcept { return ks[0].re == ks[1].re && ks[0].im == ks[1].im; }

// An allocator whose construction without arguments leaves an element of a
// trivially copyable type unwritten: a vector of such elements is sized
// without clearing it, for lists that pool tasks then write in full, so that
// no single thread first sweeps memory that the others are about to write.
template <class T>
struct UnclearedAllocator {
  using value_type = T;

  UnclearedAllocator() = default;
  template <class U>
  UnclearedAllocator(const UnclearedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) != 0 || !std::is_trivially_copyable_v<U>)
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UnclearedAllocator<U>&) const noexcept {
    return true;
  }
};

// A list sized without clearing (UnclearedAllocator).
template <class T>
using UnclearedList = std::vector<T, UnclearedAllocator<T>>;

namespace detail {
class SlotNumbering;
class RunsAhead;
}  // namespace detail

// The distinct couplings of two mode lists. Pair order: source modes j
// ascending (outer), destination modes i ascending (inner), matching pairs only.
class Couplings {
 public:
  // One entry per distinct key in order of first occurrence, one index per
  // matching pair; Invalid "too many distinct cylindrical couplings" beyond 2^32.
  // The modes must be valid (|m| <= 128).
  static Result<Couplings> create(std::span<const Mode> destination, std::span<const Mode> source,
                                  const Wavenumbers& ks);

  const UnclearedList<Coupling>& entries() const noexcept { return entries_; }
  const UnclearedList<std::uint32_t>& indices() const noexcept { return indices_; }
  std::size_t size() const noexcept { return entries_.size(); }

  // The couplings by block, the keys without the order (position pair, kz
  // bits and polarization key): every coupling in one block, none empty.
  std::size_t block_count() const noexcept { return block_starts_.empty() ? 0 : block_starts_.size() - 1; }
  std::span<const std::uint32_t> block(std::size_t b) const noexcept {
    return std::span<const std::uint32_t>(block_members_).subspan(block_starts_[b], block_starts_[b + 1] - block_starts_[b]);
  }

  // The weight pair of every coupling: cotangent entry (i, j) of each matching
  // pair added to slot p_j of its coupling, in pair order. The view must have
  // the two lists' shape.
  UnclearedList<SlotPair> gather(std::span<const Mode> destination, std::span<const Mode> source,
                                 ConstMatrixView cotangent) const;
  // The same when every entry of the cotangent is finite (each column is
  // checked as it is gathered), else none.
  std::optional<UnclearedList<SlotPair>> gather_finite(std::span<const Mode> destination,
                                                       std::span<const Mode> source, ConstMatrixView cotangent) const;

  // The destination x source matrix with entry (i, j) = values[index of the
  // pair] on matching pairs, zero elsewhere; OutOfMemory from the allocation.
  Result<Matrix> matrix(std::span<const Mode> destination, std::span<const Mode> source,
                        std::span<const Complex> values) const;
  // The same with slot p_j of each pair's coupling.
  Result<Matrix> matrix(std::span<const Mode> destination, std::span<const Mode> source,
                        std::span<const SlotPair> slots) const;

 private:
  friend class detail::SlotNumbering;

  // gather into `weights` (one pair per coupling, any contents: each is
  // cleared before its first pair is added), checking each column first when
  // `check` is set: false for a non-finite entry (cw/expansion_gather.hpp).
  bool gather_into(std::span<const Mode> destination, std::span<const Mode> source, ConstMatrixView cotangent,
                   bool check, std::span<SlotPair> weights) const;

  UnclearedList<Coupling> entries_;
  UnclearedList<std::uint32_t> indices_;
  std::vector<std::size_t> block_starts_;
  UnclearedList<std::uint32_t> block_members_;
};

// The sorted distinct kz of both lists (IEEE total order, values equal as
// numbers merged, so 0 and -0 form one group).
std::vector<double> axial_groups(std::span<const Mode> destination, std::span<const Mode> source);

// Index of kz among the groups: the lower-bound position.
std::size_t axial_group(std::span<const double> groups, double kz);

// Cotangents of pullback_axial: those of the positions and wavenumbers, then
// one real per axial group.
struct AxialGradient {
  basis::ExpansionGradient gradient;
  std::vector<double> axial;
};

struct Expansion;

// The record of one expansion: its inputs, owned and never changed, and the
// couplings rebuilt from them.
class ExpansionResidual {
 public:
  // Validates the bases (destination, then source) and ks and builds the
  // couplings; evaluates nothing.
  static Result<ExpansionResidual> prepare(basis::CwBasis destination, basis::CwBasis source, Wavenumbers ks,
                                           bool singular);

  const basis::CwBasis& destination() const noexcept { return destination_; }
  const basis::CwBasis& source() const noexcept { return source_; }
  const Wavenumbers& ks() const noexcept { return ks_; }
  bool singular() const noexcept { return singular_; }
  const Couplings& couplings() const noexcept { return couplings_; }

  // The translation jet between destination mode `row` and source mode
  // `column`, at ks[p_column]; the errors of the Cartesian translation.
  Result<CartesianTranslation> translation(std::size_t row, std::size_t column) const;

  // The value of every coupling, in coupling order, or the error of the
  // lowest failing coupling.
  Result<std::vector<Complex>> coupling_values() const;
  // The jet of every coupling whose weight pair is not all zero (absent
  // otherwise, evaluating nothing), in coupling order.
  Result<std::vector<std::optional<CartesianTranslation>>> coupling_jets(std::span<const SlotPair> weights) const;

  // The tangent matrix for position tangents (three reals per position),
  // wavenumber tangents and, optionally, one axial tangent per axial group.
  Result<Matrix> pushforward_impl(std::span<const Position> destination, std::span<const Position> source,
                                  const Wavenumbers& dks,
                                  std::optional<std::span<const double>> axial = std::nullopt) const;

  // The cotangents for a destination x source cotangent (any strides).
  Result<basis::ExpansionGradient> pullback(ConstMatrixView cotangent) const;
  // The same with the cotangents of the axial groups.
  Result<AxialGradient> pullback_axial(ConstMatrixView cotangent) const;

  // (16 + 21 nd + 24 pd) + (16 + 21 ns + 24 ps) + 33, or Invalid on overflow.
  static Result<std::uint64_t> state_size(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions);
  // Appends the state to `buffer`.
  void write_state(saved::Bytes& buffer) const;
  Result<saved::Bytes> save_state() const;
  static Result<ExpansionResidual> from_state(std::span<const std::uint8_t> state);

 private:
  friend Result<Expansion> expansion(const basis::CwBasis& destination, const basis::CwBasis& source,
                                     Wavenumbers ks, bool singular);
  friend Result<Expansion> expansion(basis::CwBasis&& destination, basis::CwBasis&& source, Wavenumbers ks,
                                     bool singular);

  // The bases an evaluation reads: the record's own, or during an expansion
  // of bases the caller keeps, the caller's (equal in value).
  struct Bases {
    const basis::CwBasis& destination;
    const basis::CwBasis& source;
  };
  Bases own() const noexcept { return {destination_, source_}; }

  ExpansionResidual(basis::CwBasis destination, basis::CwBasis source, Wavenumbers ks, bool singular,
                    Couplings couplings)
      : destination_(std::move(destination)),
        source_(std::move(source)),
        ks_(ks),
        singular_(singular),
        couplings_(std::move(couplings)) {}

  // The checks of prepare before the couplings, in check order.
  static Status validate(const basis::CwBasis& destination, const basis::CwBasis& source, const Wavenumbers& ks);

  // translation() from the given bases.
  Result<CartesianTranslation> translation(Bases bases, std::size_t row, std::size_t column) const;

  // Builds the couplings of the record (made with none) and returns the
  // expansion matrix, reading `bases`; the error of the lowest failing
  // coupling. Defined in cw/expansion_kernels.cpp.
  Result<Matrix> expand(Bases bases);

  // Evaluates the `count` couplings of one block of `bases`, k = 0 .. count - 1
  // in coupling order with pair_of(k) -> (row, column), from one radial run:
  // put(k, v) with the value (ValueOnly) or the jet, fail(k, error) for each
  // failing coupling; a run computed ahead serves where it fits. Defined in
  // cw/expansion_blocks.hpp, as are the others.
  template <bool ValueOnly, class PairOf, class Put, class Fail>
  void evaluate_block(Bases bases, std::size_t count, PairOf&& pair_of, Put&& put, Fail&& fail,
                      const detail::RunsAhead* ahead = nullptr) const;

  // Evaluates the couplings of block b that wanted(h) selects (one radial
  // run) and hands each to put(b, h, v): v is the value with ValueOnly, else
  // the jet; offers each failing coupling to `failure`.
  template <bool ValueOnly, class Wanted, class Put>
  void evaluate_members(std::size_t b, Wanted&& wanted, Put&& put, numerics::parallel::LowestError& failure,
                        const detail::RunsAhead* ahead) const;

  // evaluate_members for every block; the error of the lowest failing
  // coupling.
  template <bool ValueOnly, class Wanted, class Put>
  Status evaluate(Wanted&& wanted, Put&& put) const;

  // The accumulation of both reverse derivatives; axial gradients when
  // `axial` is set.
  Result<AxialGradient> reverse(ConstMatrixView cotangent, bool axial) const;

  basis::CwBasis destination_;
  basis::CwBasis source_;
  Wavenumbers ks_;
  bool singular_;
  Couplings couplings_;
};

struct Expansion {
  Matrix value;
  ExpansionResidual residual;
};

// The destination x source expansion matrix with its record. Errors in check
// order: basis texts, wavenumbers, couplings, then the translation error of
// the lowest failing coupling. The record copies bases the caller keeps, and
// the evaluation reads the caller's: memory the caller keeps unchanged from
// call to call is not handed between threads again.
Result<Expansion> expansion(const basis::CwBasis& destination, const basis::CwBasis& source, Wavenumbers ks,
                            bool singular);
Result<Expansion> expansion(basis::CwBasis&& destination, basis::CwBasis&& source, Wavenumbers ks, bool singular);

}  // namespace quorix_core::cw::expansion
