/*
 * Implements the board that block elimination runs on. create allocates one applied-update count
 * and one busy flag per block. claim picks the next ready task under the mutex and marks its block
 * busy. finish clears that flag, advances the counters and then bumps an atomic count that waiting
 * participants poll. ready reads the shared records without locking, so it is called only from
 * claim with the mutex held.
 */
#include "linalg/schedule.hpp"

#include <new>

#include "numerics/memory.hpp"

namespace quorix_core::linalg {

using numerics::memory::try_vector;

Result<std::unique_ptr<EliminationBoard>> EliminationBoard::create(std::size_t blocks, bool closing) {
  auto applied = try_vector<std::size_t>(blocks, 0);
  if (!applied) return std::move(applied).error();
  auto busy = try_vector<std::uint8_t>(blocks, 0);
  if (!busy) return std::move(busy).error();
  std::unique_ptr<EliminationBoard> board(
      new (std::nothrow) EliminationBoard(std::move(*applied), std::move(*busy), closing));
  if (!board) return Error::out_of_memory(1, sizeof(EliminationBoard));
  return board;
}

EliminationTask EliminationBoard::claim() {
  std::lock_guard lock(mutex_);
  const EliminationTask task = ready();
  if (task.kind == EliminationTask::Panel || task.kind == EliminationTask::Update) busy_[task.block] = 1;
  if (task.kind == EliminationTask::Closing) ++closed_;
  return task;
}

void EliminationBoard::finish(const EliminationTask& task) {
  {
    std::lock_guard lock(mutex_);
    busy_[task.block] = 0;
    if (task.kind == EliminationTask::Panel) ++finished_panels_;
    if (task.kind == EliminationTask::Update) ++applied_[task.block];
  }
  // Incremented after the lock is released; the release pairs with the acquire in finished(), so a
  // waiter that sees the new count also sees this task's writes.
  finished_.fetch_add(1, std::memory_order_release);
}

EliminationTask EliminationBoard::ready() const {
  const std::size_t blocks = applied_.size();
  if (finished_panels_ == blocks) {
    // With 4 blocks, the closing tasks go to blocks 0, 1 and 2 as closed_ climbs; at closed_ = 3
    // the test 4 < 4 fails and Done follows, so the last block gets none.
    if (closing_ && closed_ + 1 < blocks) return {EliminationTask::Closing, 0, closed_};
    return {EliminationTask::Done};
  }
  const std::size_t next = finished_panels_;
  // Panel k needs all k earlier updates on block k, that is applied_[k] == k, and no task running
  // on it.
  if (applied_[next] == next && !busy_[next]) return {EliminationTask::Panel, next, next};
  for (std::size_t j = next; j < blocks; ++j) {
    // Block j's next update is step applied_[j], ready once that panel is finished; scanning
    // upward from the next panel favours the lowest block.
    if (!busy_[j] && applied_[j] < finished_panels_) return {EliminationTask::Update, applied_[j], j};
  }
  return {EliminationTask::Wait};
}

}  // namespace quorix_core::linalg
