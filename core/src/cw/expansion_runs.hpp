// Hankel runs of a singular expansion computed ahead: while the caller does
// serial work (the expansion's plan, the set-up of a pullback's gather), the
// workers evaluate the radial runs that the blocks will need. A block's run
// depends only on its radial argument k_rho rho (position pair, kz and k),
// and every order of a run equals the radial function alone bit for bit, so
// a block may take any run at its argument that reaches its highest order; a
// block without one computes its own. Internal to the cylindrical expansion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cw/expansion.hpp"
#include "special/bessel_radial.hpp"
#include "threads.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::cw::expansion::detail {

// Z_a(argument), a = 0 .. highest, where [first, end) came from one Hankel
// run (the others are left to the radial function).
struct RadialRun {
  Complex argument;
  std::uint32_t highest = 0;
  std::uint32_t first = 0;
  std::uint32_t end = 0;
  bool computed = false;
  const special::bessel::RadialTriple* triples = nullptr;
};

// The runs of (destination position, source label) pairs, a source label
// being the source position, kz bits and k of a column; each run reaches the
// largest order difference that the pair's modes can have.
class RunsAhead {
 public:
  RunsAhead(const basis::CwBasis& destination, const basis::CwBasis& source, const Wavenumbers& ks) noexcept
      : destination_(destination), source_(source), ks_(ks) {}

  // Run by each waiting worker until `done` is set: the first to arrive
  // scans the mode lists, then all compute runs, one claimed at a time.
  void help(const std::atomic<bool>& done) noexcept;

  // The run computed for the block whose first pair is (row, column), when
  // it has this argument and reaches `highest`. Only once every helper has
  // returned.
  const RadialRun* find(std::size_t row, std::size_t column, Complex argument, std::uint32_t highest) const noexcept;

 private:
  enum Stage : int { unscanned, scanning, ready, none };

  // Labels the columns, sizes the runs; false when there are none or no memory.
  bool scan() noexcept;
  void compute(std::size_t run) noexcept;

  const basis::CwBasis& destination_;
  const basis::CwBasis& source_;
  Wavenumbers ks_;
  std::atomic<int> stage_{unscanned};
  std::atomic<std::size_t> next_{0};  // runs claimed
  std::size_t labels_ = 0;
  std::size_t capacity_ = 0;  // runs that may be claimed
  std::vector<std::size_t> column_label_;
  std::vector<std::size_t> label_column_;  // a column of each label
  std::vector<std::uint32_t> label_highest_m_;  // largest |m| of each label's columns
  std::vector<std::int64_t> position_highest_m_;  // of each destination position's modes, -1 for none
  UnclearedList<RadialRun> runs_;  // destination position * labels_ + label, written when claimed
  UnclearedList<special::bessel::RadialTriple> triples_;  // run r's from r * stride_
  std::size_t stride_ = 0;
};

}  // namespace quorix_core::cw::expansion::detail
