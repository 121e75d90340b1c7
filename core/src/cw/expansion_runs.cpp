// Hankel runs of a singular cylindrical expansion computed while it plans.
#include "cw/expansion_runs.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <span>

#include "cw/cartesian.hpp"
#include "cw/expansion_blocks.hpp"
#include "cw/expansion_plan.hpp"
#include "numerics/integers.hpp"

namespace quorix_core::cw::expansion::detail {

namespace {

// Triples held at most (3 MiB); runs beyond them are left to the blocks.
constexpr std::uint64_t max_triples = std::uint64_t{1} << 16;

}  // namespace

// The first caller to move stage_ from unscanned to scanning does the scan alone and publishes
// ready or none. Every other caller spins while the stage is scanning, leaving early once done is
// set, so no run is computed before the labels and sizes exist.
void RunsAhead::help(const std::atomic<bool>& done) noexcept {
  int expected = unscanned;
  if (stage_.compare_exchange_strong(expected, scanning, std::memory_order_acq_rel)) {
    stage_.store(scan() ? ready : none, std::memory_order_release);
  } else {
    while (stage_.load(std::memory_order_acquire) == scanning && !done.load(std::memory_order_acquire))
      threads::worker_pool::cpu_relax();
  }
  // A scan that found nothing (none), or a wait cut short by done, ends the helper here without
  // touching the runs.
  if (stage_.load(std::memory_order_acquire) != ready) return;
  while (!done.load(std::memory_order_acquire)) {
    // Each run index goes to exactly one helper through fetch_add, so no two helpers write the
    // same run. next_ may climb past capacity_, which find clamps.
    const std::size_t run = next_.fetch_add(1, std::memory_order_relaxed);
    if (run >= capacity_) return;
    compute(run);
  }
}

bool RunsAhead::scan() noexcept {
  try {
    const std::size_t positions = destination_.positions.size();
    position_highest_m_.assign(positions, -1);
    for (const Mode& mode : destination_.modes)
      position_highest_m_[mode.index] = std::max<std::int64_t>(position_highest_m_[mode.index], numerics::order_magnitude(mode.m));
    // One label per k where the two differ in any bit.
    const bool shared_k = same_bits(ks_[0], ks_[1]);
    NumberTable<BlockKey> labels;
    column_label_.resize(source_.modes.size());
    for (std::size_t j = 0; j < source_.modes.size(); ++j) {
      const Mode& mode = source_.modes[j];
      // When the two wavenumbers share their bits, polarization is left out of the key so both
      // polarizations of a column share one label; otherwise it keeps them apart, since it picks
      // the k.
      const auto key = static_cast<std::uint8_t>(shared_k ? 0 : mode.polarization);
      const std::uint64_t label = labels.find_or_insert({0, mode.index, std::bit_cast<std::uint64_t>(mode.kz), key});
      // A new key gets the next label number, e.g. the third distinct key returns 2 while
      // label_column_ holds two entries, so this branch records the first column carrying that
      // label.
      if (label == label_column_.size()) {
        label_column_.push_back(j);
        label_highest_m_.push_back(0);
      }
      label_highest_m_[label] = std::max(label_highest_m_[label], numerics::order_magnitude(mode.m));
      column_label_[j] = static_cast<std::size_t>(label);
    }
    labels_ = label_column_.size();
    if (labels_ == 0 || positions == 0) return false;
    const std::int64_t highest = *std::ranges::max_element(position_highest_m_) +
                                 *std::ranges::max_element(label_highest_m_);
    // A negative sum, e.g. -1 + 0 when no destination position has a mode, leaves no order for any
    // run to hold.
    if (highest < 0) return false;
    stride_ = static_cast<std::size_t>(highest) + 1;
    // Each factor is clamped to max_triples before multiplying, so the product is at most 2^32 and
    // fits in 64 bits.
    const std::uint64_t count =
        std::min<std::uint64_t>(positions, max_triples) * std::min<std::uint64_t>(labels_, max_triples);
    // Runs are capped so their triples stay within max_triples: stride_ 17 gives 65536 / 17 = 3855
    // runs, or fewer when positions times labels is smaller, and never less than one.
    capacity_ = static_cast<std::size_t>(std::min(count, std::max<std::uint64_t>(max_triples / stride_, 1)));
    runs_.resize(capacity_);
    triples_.resize(capacity_ * stride_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void RunsAhead::compute(std::size_t run) noexcept {
  RadialRun& out = runs_[run];
  // Cleared first, so a run that leaves early below is never returned by find.
  out.computed = false;
  // Inverse of find's index: with 3 labels, run 7 is position 2 and label 1.
  const std::size_t position = run / labels_;
  const std::size_t column = label_column_[run % labels_];
  if (position_highest_m_[position] < 0) return;
  // A destination mode at the position with the column's label.
  const Mode& from = source_.modes[column];
  // The argument depends only on the position pair, kz and k, so one order-0 mode with the
  // column's kz and polarization stands for every mode of the pair.
  const Mode to{position, from.kz, 0, from.polarization};
  const Position& r = destination_.positions[position];
  const Position& s = source_.positions[from.index];
  const std::optional<cartesian::BesselGeometry> geometry =
      cartesian::bessel_geometry(to, from, r[0] - s[0], r[1] - s[1], r[2] - s[2], true, ks_[from.polarization]);
  if (!geometry) return;
  out.argument = geometry->argument;
  // The run reaches the sum of the pair's two largest orders.
  out.highest = static_cast<std::uint32_t>(position_highest_m_[position]) + label_highest_m_[run % labels_];
  special::bessel::RadialTriple* triples = triples_.data() + run * stride_;
  const auto [first, end] = special::bessel::outgoing_radial_orders(
      out.argument, std::span<special::bessel::RadialTriple>(triples, std::size_t{out.highest} + 1));
  out.first = first;
  out.end = end;
  out.triples = triples;
  out.computed = true;
}

const RadialRun* RunsAhead::find(std::size_t row, std::size_t column, Complex argument,
                                 std::uint32_t highest) const noexcept {
  if (stage_.load(std::memory_order_acquire) != ready) return nullptr;
  // Only claimed runs can have been written, and next_ may exceed capacity_.
  const std::size_t claimed = std::min(next_.load(std::memory_order_acquire), capacity_);
  const std::uint64_t position = destination_.modes[row].index;
  // labels_ is at least one, so a position at or past claimed can only give a run past it.
  if (position >= claimed) return nullptr;
  const std::uint64_t run = position * labels_ + column_label_[column];
  if (run >= claimed) return nullptr;
  const RadialRun& out = runs_[static_cast<std::size_t>(run)];
  // The argument must match bit for bit, so that any order taken from the run equals what the
  // block would compute itself.
  if (!out.computed || out.highest < highest || !same_bits(out.argument, argument)) return nullptr;
  return &out;
}

}  // namespace quorix_core::cw::expansion::detail
