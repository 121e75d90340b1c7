// A two-pass job of the cylindrical expansion (its matrix, its pullback) in
// one region of the worker pool: one part plans while the others compute
// Hankel runs ahead, every part runs the first pass, the part that runs its
// last index does the serial step between the passes while the others wait,
// and every part runs the second pass. No step waits for the pool to hand out
// its parts. Internal to the cylindrical expansion.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "cw/expansion_plan.hpp"
#include "cw/expansion_runs.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::cw::expansion::detail {

// What follows the plan: nothing, everything on the planning part, or the
// two passes on every part.
enum class AfterPlan { nothing, alone, shared };

// Runs the job on `workers` parts (called on a worker of the pool):
//   plan() -> AfterPlan on part 0, while the other parts help `ahead` (when
//     given) until the plan is done;
//   alone() on part 0, or the pieces of first_cut (filled by plan) on every
//     part as first_pass(list, begin, end), then between() -> bool on the part
//     that runs the first pass's last index, and when it returns true the
//     pieces of second_cut (filled by between) as second_pass(list, begin, end).
// No part reads the runs while another computes them. A part waits only for
// a step that a running part has taken, so the job ends on any number of
// threads; a part that throws abandons the region, and no part waits any more.
template <std::size_t FirstLists, std::size_t SecondLists, class Plan, class Alone, class FirstPass, class Between,
          class SecondPass>
void run_region(std::size_t workers, RunsAhead* ahead, Plan&& plan, Alone&& alone,
                const std::array<std::vector<std::size_t>, FirstLists>& first_cut,
                std::array<std::size_t, FirstLists> first_steps, FirstPass&& first_pass, Between&& between,
                const std::array<std::vector<std::size_t>, SecondLists>& second_cut,
                std::array<std::size_t, SecondLists> second_steps, SecondPass&& second_pass) {
  // Raised when a step is done, also when it throws.
  struct Raise {
    std::atomic<bool>& flag;
    ~Raise() { flag.store(true, std::memory_order_seq_cst); }
  };
  std::atomic<bool> planned{false};
  std::atomic<bool> between_done{false};
  std::atomic<bool> abandoned{false};
  std::atomic<std::size_t> helping{0};   // parts inside the runs ahead
  std::atomic<std::size_t> finished{0};  // indices of the first pass run
  AfterPlan after = AfterPlan::nothing;
  bool go = false;
  std::optional<PartCursors<FirstLists>> first;
  std::optional<PartCursors<SecondLists>> second;
  auto wait_for = [&](auto&& ready) {
    while (!ready()) {
      if (abandoned.load(std::memory_order_acquire)) return false;
      threads::worker_pool::cpu_relax();
    }
    return true;
  };
  threads::worker_pool::for_each_block(workers, [&](std::size_t part) {
    try {
      if (part == 0) {
        Raise raise{planned};
        after = plan();
        if (after == AfterPlan::shared) {
          first.emplace(first_cut, first_steps);
          // One index at least, or nobody would end the first pass.
          if (first->parts() < 2 || first->indices() == 0) after = AfterPlan::alone;
        }
      } else if (ahead != nullptr) {
        // A part that finds the plan done does not start on the runs.
        helping.fetch_add(1, std::memory_order_seq_cst);
        if (!planned.load(std::memory_order_seq_cst)) ahead->help(planned);
        helping.fetch_sub(1, std::memory_order_seq_cst);
      }
      if (!wait_for([&] { return planned.load(std::memory_order_acquire); })) return;
      if (after != AfterPlan::shared && !(after == AfterPlan::alone && part == 0)) return;
      if (!wait_for([&] { return helping.load(std::memory_order_seq_cst) == 0; })) return;
      if (after == AfterPlan::alone) return alone();
      const std::size_t own = own_part(first->parts());
      const std::size_t ran = first->claim(own, first_pass);
      if (ran != 0 && finished.fetch_add(ran, std::memory_order_acq_rel) + ran == first->indices()) {
        Raise raise{between_done};
        go = between();
        if (go) second.emplace(second_cut, second_steps);
      }
      if (!wait_for([&] { return between_done.load(std::memory_order_acquire); }) || !go) return;
      second->claim(own, second_pass);
    } catch (...) {
      abandoned.store(true, std::memory_order_release);
      throw;
    }
  });
}

}  // namespace quorix_core::cw::expansion::detail
