// A two-pass job of the cylindrical expansion (its matrix, its pullback) in
// one region of the worker pool: the caller plans while the workers compute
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

// What follows the plan: nothing, everything on one part, or the two passes
// on every part.
enum class AfterPlan { nothing, alone, shared };

// The job in steps: plan() -> AfterPlan on the calling thread (as
// threads::install_beside runs it) while the parts of the job help `ahead`
// (when given); then alone() on one part, or the pieces of first_cut (filled
// by the plan) on every part as first_pass(list, begin, end), between() ->
// bool on the part that runs the first pass's last index, and when it
// returns true the pieces of second_cut (filled by between) as
// second_pass(list, begin, end). No part reads the runs while another
// computes them. A part waits only for a step that a running thread has
// taken, so the job ends on any number of threads; a part that throws
// abandons the job, and no part waits any more.
template <std::size_t FirstLists, std::size_t SecondLists>
class Region {
 public:
  Region(std::size_t workers, RunsAhead* ahead, const std::array<std::vector<std::size_t>, FirstLists>& first_cut,
         std::array<std::size_t, FirstLists> first_steps,
         const std::array<std::vector<std::size_t>, SecondLists>& second_cut,
         std::array<std::size_t, SecondLists> second_steps)
      : workers_(workers),
        ahead_(ahead),
        first_cut_(first_cut),
        first_steps_(first_steps),
        second_cut_(second_cut),
        second_steps_(second_steps) {}

  // The plan, once; the parts wait for it.
  template <class Plan>
  void plan(Plan&& plan) {
    Raise raise{planned_};
    after_ = plan();
    if (after_ == AfterPlan::shared) {
      first_.emplace(first_cut_, first_steps_);
      // One index at least, or nobody would end the first pass.
      if (first_->parts() < 2 || first_->indices() == 0) after_ = AfterPlan::alone;
    }
  }

  // The parts (called on a worker of the pool).
  template <class Alone, class FirstPass, class Between, class SecondPass>
  void run(Alone&& alone, FirstPass&& first_pass, Between&& between, SecondPass&& second_pass) {
    threads::worker_pool::for_each_block(workers_, [&](std::size_t part) {
      try {
        if (ahead_ != nullptr) {
          // A part that finds the plan done does not start on the runs.
          helping_.fetch_add(1, std::memory_order_seq_cst);
          if (!planned_.load(std::memory_order_seq_cst)) ahead_->help(planned_);
          helping_.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (!wait_for([&] { return planned_.load(std::memory_order_acquire); })) return;
        if (after_ != AfterPlan::shared && !(after_ == AfterPlan::alone && part == 0)) return;
        if (!wait_for([&] { return helping_.load(std::memory_order_seq_cst) == 0; })) return;
        if (after_ == AfterPlan::alone) return alone();
        const std::size_t own = own_part(first_->parts());
        const std::size_t ran = first_->claim(own, first_pass);
        if (ran != 0 && finished_.fetch_add(ran, std::memory_order_acq_rel) + ran == first_->indices()) {
          Raise raise{between_done_};
          go_ = between();
          if (go_) second_.emplace(second_cut_, second_steps_);
        }
        if (!wait_for([&] { return between_done_.load(std::memory_order_acquire); }) || !go_) return;
        second_->claim(own, second_pass);
      } catch (...) {
        abandoned_.store(true, std::memory_order_release);
        throw;
      }
    });
  }

 private:
  // Raised when a step is done, also when it throws.
  struct Raise {
    std::atomic<bool>& flag;
    ~Raise() { flag.store(true, std::memory_order_seq_cst); }
  };

  template <class Ready>
  bool wait_for(Ready&& ready) const {
    while (!ready()) {
      if (abandoned_.load(std::memory_order_acquire)) return false;
      threads::worker_pool::cpu_relax();
    }
    return true;
  }

  std::size_t workers_;
  RunsAhead* ahead_;
  const std::array<std::vector<std::size_t>, FirstLists>& first_cut_;
  std::array<std::size_t, FirstLists> first_steps_;
  const std::array<std::vector<std::size_t>, SecondLists>& second_cut_;
  std::array<std::size_t, SecondLists> second_steps_;
  std::atomic<bool> planned_{false};
  std::atomic<bool> between_done_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<std::size_t> helping_{0};   // parts inside the runs ahead
  std::atomic<std::size_t> finished_{0};  // indices of the first pass run
  AfterPlan after_ = AfterPlan::nothing;
  bool go_ = false;
  std::optional<PartCursors<FirstLists>> first_;
  std::optional<PartCursors<SecondLists>> second_;
};

}  // namespace quorix_core::cw::expansion::detail
