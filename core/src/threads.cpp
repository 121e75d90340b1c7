/*
 * Plans how many worker threads the library uses and caches worker pools per process. The budget
 * is formed once from the environment and the CPU affinity, and a nonzero REQUESTED count
 * overrides it. pool() returns the pool filed under the current count, or builds one. Slots are
 * indexed by GENERATION and claimed by the first pid to use them. A forked child that finds its
 * parent's pid moves to the next slot, so it never uses pools whose threads stayed in the parent.
 */
#include "threads.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "text.hpp"

namespace quorix_core::threads {

namespace {

// Storage that is constant-initialised and never destroyed: pools cached here
// must outlive every static destructor (and are never shut down in a forked child).
template <class T>
union Immortal {
  // Constant initialisation makes the storage exist before any dynamic initialiser runs. The empty
  // destructor means the stored value is never destroyed.
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

constinit Immortal<std::array<Slot, slot_count>> slot_storage;

std::optional<std::string> read_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// --- Pools -------------------------------------------------------------------

std::size_t requested_or_default() {
  const std::size_t requested = REQUESTED.load(std::memory_order_acquire);
  return requested != 0 ? requested : default_budget().threads;
}

// requested_or_default() for the noexcept thread counts: 1 where the default
// budget cannot be formed.
std::size_t requested_or_default_noexcept() noexcept {
  // Forming the default budget can throw, for example on allocation. The noexcept callers then
  // plan with one thread.
  try {
    return requested_or_default();
  } catch (...) {
    return 1;
  }
}

PoolHandle create_pool(std::size_t threads) {
  return worker_pool::Pool::create(
      threads, [](std::size_t i) { return "quorix-" + std::to_string(i); },
      [] { numerics::fpmode::clear_flush_modes(); });
}

// Sets the slot to this process once; returns the process that owns it.
pid_t claim(Slot& slot, pid_t pid) {
  // Only a slot still at 0 can be taken. The exchange succeeds for one caller, and every other
  // caller gets the winner's pid back in owner.
  pid_t owner = slot.pid.load(std::memory_order_acquire);
  if (owner != 0) return owner;
  if (slot.pid.compare_exchange_strong(owner, pid, std::memory_order_acq_rel, std::memory_order_acquire)) return pid;
  return owner;  // another thread set it first
}

bool files(const std::optional<FiledPool>& entry, std::size_t count) {
  return entry.has_value() && entry->asked == count;
}

// Brings a pool filed under `count` from `previous` to `current`.
void promote(Pools& pools, std::size_t count) {
  if (files(pools.previous, count)) std::swap(pools.current, pools.previous);
}

}  // namespace

std::array<Slot, slot_count>& SLOTS = slot_storage.value;

void RwLock::lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
void RwLock::unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }
void RwLock::lock() noexcept { pthread_rwlock_wrlock(&lock_); }
void RwLock::unlock() noexcept { pthread_rwlock_unlock(&lock_); }

std::string BudgetSource::text() const {
  switch (kind) {
    case SetNumThreads:
      return "set_num_threads";
    case Environment:
      return variable;
    case AvailableParallelism:
      break;
  }
  return "available_parallelism";
}

namespace detail {

std::string oversubscription_diagnostic(const std::string& name, std::size_t threads, std::size_t available) {
  return name + " requests " + std::to_string(threads) + " threads but this process may use " +
         std::to_string(available) + " CPUs; oversubscription slows dense linear algebra";
}

// Tries the three variables in order and stops at the first that gives a positive count. Values
// that are unset, not UTF-8, empty after trimming or zero are skipped silently. Values that do not
// parse add a diagnostic and are skipped. For the OpenMP variable only the text before the first
// comma counts, so " 4,2" reads as 4. With no usable variable, every available processor is used.
Budget budget_from_environment(std::size_t available, VariableLookup lookup) {
  Budget result;
  result.available = std::max<std::size_t>(available, 1);
  const char* const variables[] = {rs_threads_variable, pool_threads_variable, omp_threads_variable};
  for (const char* name : variables) {
    const std::optional<std::string> raw = lookup(name);
    if (!raw) continue;
    const std::optional<std::u32string> value = text::decode_utf8(*raw);
    if (!value) continue;
    std::u32string text = text::trim(*value);
    const bool omp = std::string_view(name) == omp_threads_variable;
    if (omp) {
      const std::size_t comma = text.find(U',');
      if (comma != std::u32string::npos) text = text::trim(std::u32string_view(text).substr(0, comma));
    }
    if (text.empty()) continue;
    const std::optional<std::uint64_t> number = text::parse_unsigned(text);
    if (!number) {
      result.diagnostics.push_back(std::string("ignored ") + name + "=" + text::quoted(*value) +
                                   ": expected a positive integer");
      continue;
    }
    if (*number == 0) continue;
    const std::size_t threads = static_cast<std::size_t>(std::min<std::uint64_t>(*number, max_threads));
    if (threads > result.available) {
      result.diagnostics.push_back(oversubscription_diagnostic(name, threads, result.available));
    } else if (omp && threads < result.available) {
      result.diagnostics.push_back("OMP_NUM_THREADS limits quorix-rs to " + std::to_string(threads) + " of " +
                                   std::to_string(result.available) +
                                   " CPUs; set QUORIX_RS_NUM_THREADS or call set_num_threads to override");
    }
    result.source = {BudgetSource::Environment, name};
    result.threads = threads;
    return result;
  }
  result.source = {BudgetSource::AvailableParallelism, {}};
  result.threads = result.available;
  return result;
}

std::size_t available_processors() noexcept {
  // The CPU mask starts with room for 1024 CPUs and doubles up to 2^20 while sched_getaffinity
  // reports EINVAL for a mask that is too small. A failed allocation gives 1, and any other error
  // falls back to the online count.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// Halves the count on each failure, so 6 tries 6, 3, then 1. A count of 0 is treated as 1.
PoolHandle build_with(std::size_t n, PoolFactory factory) {
  std::size_t k = n == 0 ? 1 : n;
  for (;;) {
    if (PoolHandle built = factory(k)) return built;
    if (k == 1) return nullptr;
    k /= 2;
  }
}

}  // namespace detail

// Racing callers may each form a candidate, but only the first one is published. The others delete
// theirs and return the published budget, so all callers share one set of diagnostics.
const Budget& default_budget() {
  if (const Budget* formed = DEFAULT.load(std::memory_order_acquire)) return *formed;
  auto* candidate =
      new Budget(detail::budget_from_environment(detail::available_processors(),
                                           [](const char* name) { return read_environment(name); }));
  const Budget* expected = nullptr;
  if (DEFAULT.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *candidate;
  }
  delete candidate;  // another thread stored its budget first
  return *expected;
}

// A request replaces the source and the thread count but keeps available and the environment's
// diagnostics, and adds an oversubscription note when it exceeds the processors.
Budget budget() {
  const Budget& fixed = default_budget();
  const std::size_t requested = REQUESTED.load(std::memory_order_acquire);
  if (requested == 0) return fixed;
  Budget result;
  result.source = {BudgetSource::SetNumThreads, {}};
  result.threads = requested;
  result.available = fixed.available;
  result.diagnostics = fixed.diagnostics;
  if (requested > fixed.available) {
    result.diagnostics.push_back(detail::oversubscription_diagnostic("set_num_threads", requested, fixed.available));
  }
  return result;
}

std::size_t current_num_threads() noexcept {
  if (const auto size = worker_pool::current_pool_size()) return *size;
  return requested_or_default_noexcept();
}

// forked is set once the generation has passed the first slot or the slot belongs to another pid.
// The pool size is read under the shared lock only from this process's own slot.
ThreadInfo info() {
  ThreadInfo result;
  const pid_t pid = getpid();
  const std::size_t g = GENERATION.load(std::memory_order_acquire);
  if (g >= slot_count) {
    result.forked = true;
  } else {
    Slot& slot = SLOTS[g];
    const pid_t owner = slot.pid.load(std::memory_order_acquire);
    if (owner == 0) {
      result.forked = g > 0;  // the slot stays unset
    } else if (owner == pid) {
      slot.lock.lock_shared();
      if (slot.pools.current) result.pool_threads = slot.pools.current->pool->num_threads();
      slot.lock.unlock_shared();
      result.forked = g > 0;
    } else {
      result.forked = true;
    }
  }
  result.budget = budget();
  return result;
}

// Work is rows × cols × inner, saturating on overflow. Small work or a single row or column runs
// sequentially. Otherwise one thread is used per dense_work_per_thread of work, capped at the
// planned count, so work of 3 × dense_work_per_thread with 8 planned threads gives 3.
Parallelism dense_parallelism(std::uint64_t rows, std::uint64_t cols, std::uint64_t inner) noexcept {
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(rows, cols, &work) || __builtin_mul_overflow(work, inner, &work)) {
    work = std::numeric_limits<std::uint64_t>::max();
  }
  if (work < dense_work_per_thread || rows == 1 || cols == 1) return Parallelism::sequential();
  const std::uint64_t by_work = work / dense_work_per_thread;
  const std::size_t planned = current_num_threads();
  return Parallelism::threads(static_cast<std::size_t>(std::min<std::uint64_t>(by_work, planned)));
}

PoolHandle build(std::size_t n) {
  return detail::build_with(n, [](std::size_t threads) { return create_pool(threads); });
}

PoolHandle pool() {
  const std::size_t count = requested_or_default();
  const pid_t pid = getpid();
  for (;;) {
    std::size_t g = GENERATION.load(std::memory_order_acquire);
    if (g >= slot_count) return build(count);
    Slot& slot = SLOTS[g];
    if (claim(slot, pid) != pid) {
      // The slot belongs to the parent of this forked process: move on.
      GENERATION.compare_exchange_strong(g, g + 1, std::memory_order_acq_rel, std::memory_order_acquire);
      continue;
    }
    {
      slot.lock.lock_shared();
      PoolHandle found = files(slot.pools.current, count) ? slot.pools.current->pool : nullptr;
      slot.lock.unlock_shared();
      if (found) return found;
    }
    {
      slot.lock.lock();
      promote(slot.pools, count);
      PoolHandle found = files(slot.pools.current, count) ? slot.pools.current->pool : nullptr;
      slot.lock.unlock();
      if (found) return found;
    }
    // The pool is built with no lock held, so other threads can still find their pools meanwhile.
    PoolHandle built = build(count);
    if (!built) return nullptr;
    PoolHandle result;
    std::optional<FiledPool> evicted;  // released after the lock
    slot.lock.lock();
    promote(slot.pools, count);
    // Another thread may have filed a pool for this count during the build. That pool is returned,
    // and this one is released on return.
    if (files(slot.pools.current, count)) {
      result = slot.pools.current->pool;  // another thread built one meanwhile; ours is released
    } else {
      // The slot keeps at most two pools. The old previous moves to evicted and is destroyed after
      // the unlock, so its threads are never torn down under the lock.
      evicted = std::move(slot.pools.previous);
      slot.pools.previous = std::move(slot.pools.current);
      slot.pools.current = FiledPool{built, count};
      result = std::move(built);
    }
    slot.lock.unlock();
    return result;
  }
}

}  // namespace quorix_core::threads

// C entry point that reports the requested or default count and ignores any current pool.
extern "C" std::size_t quorix_rs_num_threads() noexcept {
  return quorix_core::threads::requested_or_default_noexcept();
}
