// The task schedule of the dense linear algebra: pieces claimed in order by
// the threads of the worker pool, and the block elimination shared by the
// blocked LU and the blocked triangular solves. Which thread runs a piece never
// changes what the piece computes.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg/lapack.hpp"
#include "linalg/planning.hpp"
#include "threads.hpp"

namespace quorix_core::linalg {

// Runs piece(i) for i in [0, count), each once, claimed in increasing order
// by at most `threads` participants. Inside the worker pool the other workers
// of the pool help; elsewhere the pieces run in order on the calling thread.
template <class Piece>
void claim_pieces(std::size_t threads, std::size_t count, const Piece& piece) {
  const std::size_t participants = std::min(std::max<std::size_t>(threads, 1), count);
  if (participants < 2) {
    for (std::size_t i = 0; i < count; ++i) piece(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  threads::worker_pool::for_each_block(participants, [&](std::size_t) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      piece(i);
    }
  });
}

// Runs body() inside the worker pool when threads >= 2, else on the calling thread.
template <class Body>
void in_pool_if(std::size_t threads, const Body& body) {
  if (threads >= 2) {
    threads::install([&] { body(); });
  } else {
    body();
  }
}

// ---------------------------------------------------------------------------
// Block elimination: the task structure shared by the blocked LU and the
// blocked triangular solves. There are `count` blocks; step k first finishes
// block k (its "panel"), then updates every later block j with it; block k's
// panel needs the updates of all earlier steps. Optionally, once every panel
// is finished, each block but the last receives a closing task (the row
// interchanges of the LU's later panels).
//
// Each task touches one block, with calls whose shapes depend on the sizes
// only, and every block receives its updates in the order k = 0, 1, ..., so
// the results do not depend on which thread runs which task, nor on how many
// threads there are. The participants claim ready tasks: the next panel
// first, then the update of the lowest block that has one ready, so the next
// panel is finished while later blocks are still being updated (look-ahead),
// and a participant never waits while a task is ready.

struct EliminationTask {
  enum Kind : std::uint8_t { Panel, Update, Closing, Wait, Done };
  Kind kind = Done;
  std::size_t step = 0, block = 0;
};

// Which tasks are ready, claimed and finished.
class EliminationBoard {
 public:
  // Fails with OutOfMemory when the per-block records cannot be allocated.
  static Result<std::unique_ptr<EliminationBoard>> create(std::size_t blocks, bool closing);

  // The next task to run; Wait when none is ready yet, Done when all are claimed.
  EliminationTask claim();
  void finish(const EliminationTask& task);

  // Changes whenever a task finishes: a waiting participant polls it.
  std::size_t finished() const { return finished_.load(std::memory_order_acquire); }

 private:
  EliminationBoard(std::vector<std::size_t> applied, std::vector<std::uint8_t> busy, bool closing)
      : applied_(std::move(applied)), busy_(std::move(busy)), closing_(closing) {}

  EliminationTask ready() const;

  std::mutex mutex_;
  std::vector<std::size_t> applied_;  // updates applied to each block
  std::vector<std::uint8_t> busy_;    // a task on the block is running
  const bool closing_;
  std::size_t finished_panels_ = 0;   // in order
  std::size_t closed_ = 0;            // blocks whose closing task is claimed
  std::atomic<std::size_t> finished_{0};
};

// Runs tasks until every one is claimed. Steps has panel(k), update(k, j)
// and closing(j).
template <class Steps>
void participate(const Steps& steps, EliminationBoard& board) {
  for (;;) {
    const std::size_t seen = board.finished();
    const EliminationTask task = board.claim();
    switch (task.kind) {
      case EliminationTask::Done:
        return;
      case EliminationTask::Wait:
        while (board.finished() == seen) std::this_thread::yield();
        continue;
      case EliminationTask::Panel:
        steps.panel(task.step);
        break;
      case EliminationTask::Update:
        steps.update(task.step, task.block);
        break;
      case EliminationTask::Closing:
        steps.closing(task.block);
        break;
    }
    board.finish(task);
  }
}

// All tasks of steps over `blocks` blocks, with `threads` participants.
template <class Steps>
Status eliminate(const Steps& steps, std::size_t blocks, bool closing, std::size_t threads) {
  auto board = EliminationBoard::create(blocks, closing);
  if (!board) return std::move(board).error();
  EliminationBoard& tasks = **board;
  in_pool_if(threads, [&] {
    if (threads < 2) {
      participate(steps, tasks);
    } else {
      threads::worker_pool::for_each_block(threads, [&](std::size_t) { participate(steps, tasks); });
    }
  });
  return {};
}

// Cuts [0, n) into blocks of one width (the last may be narrower).
struct BlockCut {
  lapack::lapack_int n;
  std::size_t block_width;

  BlockCut(std::size_t order, std::size_t width) : n(lapack::to_int(order)), block_width(width) {}
  std::size_t count() const { return piece_count(static_cast<std::size_t>(n), block_width); }
  lapack::lapack_int first(std::size_t block) const { return lapack::to_int(block * block_width); }
  lapack::lapack_int width(std::size_t block) const { return std::min(lapack::to_int(block_width), n - first(block)); }
};

}  // namespace quorix_core::linalg
