// Thread budget and the process-wide, fork-aware worker pools.
//
// Running parallel work: plan with current_num_threads() (go parallel only when
// it is >= 2 and the work reaches your threshold), then call the drivers of
// numerics/parallel.hpp or numerics/broadcast.hpp, which enter the pool through
// install(f) themselves; a closure that splits its own work runs inside
// install(f) and uses worker_pool::for_each_range / for_each_block / join.
// Dense kernels take their thread count from dense(rows, cols, inner, kernel).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "numerics/fpmode.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::threads {

// Largest thread count a request or a variable can set.
inline constexpr std::size_t max_threads = 65535;
// Number of pool-cache slots, one per fork generation.
inline constexpr std::size_t slot_count = 64;
// Dense products below this many multiply-adds per thread stay sequential.
inline constexpr std::uint64_t dense_work_per_thread = 65536;

// The thread-count variables, in the order they are examined.
inline constexpr const char* rs_threads_variable = "QUORIX_RS_NUM_THREADS";
inline constexpr const char* pool_threads_variable = "QUORIX_POOL_NUM_THREADS";
inline constexpr const char* omp_threads_variable = "OMP_NUM_THREADS";

struct BudgetSource {
  enum Kind : std::uint8_t { SetNumThreads, Environment, AvailableParallelism };

  Kind kind = AvailableParallelism;
  std::string variable;  // the variable's name for Environment, else empty

  // "set_num_threads", the variable's name, or "available_parallelism".
  std::string text() const;
  bool operator==(const BudgetSource&) const = default;
};

struct Budget {
  BudgetSource source;
  std::size_t threads = 1;    // the thread count to plan with, >= 1
  std::size_t available = 1;  // processors available to the process, >= 1
  std::vector<std::string> diagnostics;
};

struct ThreadInfo {
  Budget budget;
  std::optional<std::size_t> pool_threads;
  bool forked = false;
};

using PoolHandle = std::shared_ptr<worker_pool::Pool>;

// A pool filed under the thread count that was asked for when it was built.
struct FiledPool {
  PoolHandle pool;
  std::size_t asked = 0;
};

// The two most recently used pools of one process.
struct Pools {
  std::optional<FiledPool> current;
  std::optional<FiledPool> previous;
};

// Reader-writer lock over a statically initialised pthread lock (no destructor
// runs at exit).
class RwLock {
 public:
  constexpr RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock_shared() noexcept;
  void unlock_shared() noexcept;
  void lock() noexcept;
  void unlock() noexcept;

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Set once, by the first pool() that selects it, to the calling process's id
// (one compare-and-swap, so a fork can never leave it half set); its Pools
// start empty.
struct Slot {
  std::atomic<pid_t> pid{0};  // 0: unset
  RwLock lock;
  Pools pools;
};

// Requested thread count (0: none), written by set_num_threads; release/acquire.
inline std::atomic<std::size_t> REQUESTED{0};
// Fork generation = index of the slot in use; only grows.
inline std::atomic<std::size_t> GENERATION{0};
// The pool-cache slots, indexed by generation; never destroyed.
extern std::array<Slot, slot_count>& SLOTS;
// The default budget, set once and never freed.
inline std::atomic<const Budget*> DEFAULT{nullptr};

// Stores a thread request in REQUESTED: count capped at 65535, 0 for none.
inline void request(std::size_t count) noexcept {
  REQUESTED.store(count < max_threads ? count : max_threads, std::memory_order_release);
}
// Moves this process to the next pool slot (run in a forked child).
inline void after_fork() noexcept { GENERATION.fetch_add(1, std::memory_order_acq_rel); }

// DEFAULT, formed on first use from the processors and the environment.
const Budget& default_budget();
// The budget in force (REQUESTED overrides DEFAULT's count).
Budget budget();
// The thread count to plan with: the pool size on a worker, else REQUESTED,
// else DEFAULT's count.
std::size_t current_num_threads() noexcept;
// Snapshot for thread_info; claims no slot and builds no pool.
ThreadInfo info();
// The cached pool of the current thread count for this process, or nothing
// when no pool can be built.
PoolHandle pool();
// A new, uncached pool of n threads (1 for n = 0), halving the count on
// failure down to 1; nothing when even 1 thread cannot be started.
PoolHandle build(std::size_t n);

// Runs f inside the pool and returns its result: inline on a worker, as a
// blocking job in pool() elsewhere, or on the calling thread under an
// FpModeGuard when no pool can be built. Exceptions of f reach the caller.
template <class F>
std::invoke_result_t<F&> install(F&& f) {
  if (worker_pool::on_worker()) return f();
  if (PoolHandle handle = pool()) return handle->install(f);
  numerics::FpModeGuard guard;
  return f();
}

// Runs f inside the pool as install does, and beside() on the calling thread
// (under an FpModeGuard, as the workers run) once f is handed to the pool: a
// serial step that f may wait for, done while the workers start. On a worker
// or without a pool, beside() and then f run inline.
template <class F, class B>
void install_beside(F&& f, B&& beside) {
  if (worker_pool::on_worker()) {
    beside();
    f();
    return;
  }
  if (PoolHandle handle = pool()) {
    handle->install_beside(f, [&] {
      numerics::FpModeGuard guard;
      beside();
    });
    return;
  }
  numerics::FpModeGuard guard;
  beside();
  f();
}

// How a dense kernel runs: sequentially, or with a thread count of at least 2.
class Parallelism {
 public:
  static constexpr Parallelism sequential() noexcept { return Parallelism(1); }
  static constexpr Parallelism threads(std::size_t count) noexcept { return Parallelism(count < 2 ? 1 : count); }
  constexpr bool is_sequential() const noexcept { return count_ < 2; }
  // 1 when sequential.
  constexpr std::size_t thread_count() const noexcept { return count_; }
  bool operator==(const Parallelism&) const = default;

 private:
  constexpr explicit Parallelism(std::size_t count) : count_(count) {}
  std::size_t count_;
};

// The parallelism of a dense product of rows x inner by inner x cols:
// sequential below 65536 multiply-adds or with one row or column, else
// min(work / 65536, current_num_threads()) threads when that is >= 2.
Parallelism dense_parallelism(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) noexcept;

// Runs kernel(parallelism) by the rule above; a parallel kernel runs on a
// worker: inline on a worker thread, else inside pool(), else on the calling
// thread under an FpModeGuard.
template <class K>
std::invoke_result_t<K&, Parallelism> dense(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner,
                                            K&& kernel) {
  const Parallelism p = dense_parallelism(rows, cols, inner);
  if (p.is_sequential() || worker_pool::on_worker()) return kernel(p);
  if (PoolHandle handle = pool()) return handle->install([&] { return kernel(p); });
  numerics::FpModeGuard guard;
  return kernel(p);
}

namespace detail {

// Reads a variable: its raw bytes, or nothing when unset.
using VariableLookup = worker_pool::FunctionRef<std::optional<std::string>(const char*)>;
// The budget formed from `available` processors and the three variables
// (values that are not UTF-8 are skipped).
Budget budget_from_environment(std::size_t available, VariableLookup lookup);
// Processors in the affinity mask of the process, at least 1.
std::size_t available_processors() noexcept;
// build(n) with the pool factory replaced (tests of the halving retry).
using PoolFactory = worker_pool::FunctionRef<PoolHandle(std::size_t)>;
PoolHandle build_with(std::size_t n, PoolFactory factory);
// "{} requests {} threads but this process may use {} CPUs; ..."
std::string oversubscription_diagnostic(const std::string& name, std::size_t threads, std::size_t available);

}  // namespace detail

}  // namespace quorix_core::threads

// REQUESTED when non-zero, else DEFAULT's thread count; never throws.
extern "C" __attribute__((visibility("default"))) std::size_t quorix_rs_num_threads() noexcept;
