#include "threads/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>

namespace quorix_core::threads::worker_pool {

namespace {

// How long a thread polls for work or for completion before it sleeps: long
// enough to bridge the gap between consecutive parallel calls, which saves the
// wake-up latency of a sleeping thread (tens of microseconds).
constexpr std::chrono::microseconds spin_window{200};

// A caller waiting for its job polls longer when the pool has several workers
// and still leaves it a CPU of its own: a job of a few hundred microseconds
// then ends without the caller's wake-up. With every CPU taken by a worker it
// would compete with them; beside one worker it would double the CPU time.
constexpr std::chrono::microseconds caller_spin_window{2000};

// Polls `ready` for up to `window`; true when it became true.
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds window = spin_window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (unsigned k = 1;; ++k) {
    if (ready()) return true;
    cpu_relax();
    if (k % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
  }
}

// A blocking job handed in from outside the pool; it lives on the caller's
// stack. The worker sets `done` while holding the mutex, so the caller, once
// it has seen `done` and taken the mutex, may destroy the job.
struct Job {
  explicit Job(FunctionRef<void()> f) : fn(f) {}

  FunctionRef<void()> fn;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<bool> done{false};
};

// One parallel split of the items 0 .. n-1. Items are claimed in increasing
// order from a shared counter, in ranges that shrink as the work runs out
// (guided scheduling: a claim takes 1/(8 * threads) of what is left, at least
// min_len items), so that uneven items even out with few claims. Helpers hold
// a reference, so a helper that arrives after the owner returned only finds
// the counter exhausted.
struct Region {
  Region(std::size_t count, std::size_t min_length, std::size_t max_length, std::size_t pool_threads,
         FunctionRef<void(std::size_t, std::size_t)> fn)
      : n(count), min_len(std::max<std::size_t>(min_length, 1)), max_len(std::max(max_length, min_len)),
        divisor(8 * pool_threads), body(fn) {}

  const std::size_t n;
  const std::size_t min_len;
  const std::size_t max_len;
  const std::size_t divisor;
  FunctionRef<void(std::size_t, std::size_t)> body;  // only called on a claimed range
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};  // items finished or skipped
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t error_begin = SIZE_MAX;

  // Claims and runs ranges until none is left.
  void work() noexcept {
    std::size_t begin = next.load(std::memory_order_relaxed);
    for (;;) {
      std::size_t end = 0;
      do {
        if (begin >= n) return;
        const std::size_t left = n - begin;
        const std::size_t len = std::min({std::max(left / divisor, min_len), max_len, left});
        end = begin + len;
      } while (!next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          body(begin, end);
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (begin < error_begin) {
            error_begin = begin;
            error = std::current_exception();
          }
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (done.fetch_add(end - begin, std::memory_order_acq_rel) + (end - begin) == n) done.notify_all();
      begin = next.load(std::memory_order_relaxed);
    }
  }

  void wait_all() noexcept {
    if (spin_until([&] { return done.load(std::memory_order_acquire) == n; })) return;
    for (;;) {
      const std::size_t seen = done.load(std::memory_order_acquire);
      if (seen == n) return;
      done.wait(seen, std::memory_order_acquire);
    }
  }
};

struct Task {
  Job* job = nullptr;
  std::shared_ptr<Region> region;
};

struct WorkerContext {
  Shared* shared = nullptr;
  std::size_t index = 0;
};

thread_local WorkerContext current_worker;

}  // namespace

struct Shared {
  explicit Shared(std::size_t count) : threads(count) {}

  const std::size_t threads;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> queue;            // guarded by mutex
  std::size_t sleepers = 0;          // workers waiting on `wake`; guarded by mutex
  std::uint64_t alarms = 0;          // calls to spin without a task yet; guarded by mutex
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
  std::atomic<bool> stop{false};     // written under mutex

  // Queues `copies` references to the task. With `alarm` set every sleeping
  // worker wakes: the one that takes the task, and the others to spin for
  // the tasks that it is about to queue.
  void push(Task task, std::size_t copies, bool alarm = false) {
    bool sleeping = false;
    {
      std::lock_guard lock(mutex);
      for (std::size_t i = 1; i < copies; ++i) queue.push_back(task);
      queue.push_back(std::move(task));
      queued.store(queue.size(), std::memory_order_release);
      sleeping = sleepers > 0;
      if (alarm && sleeping) ++alarms;
    }
    if (!sleeping) return;  // spinning workers see `queued`
    if (copies == 1 && !alarm) {
      wake.notify_one();
    } else {
      wake.notify_all();
    }
  }
};

namespace {

void run_task(Task& task) {
  if (task.job != nullptr) {
    Job& job = *task.job;
    try {
      job.fn();
    } catch (...) {
      job.error = std::current_exception();
    }
    std::lock_guard lock(job.mutex);
    job.done.store(true, std::memory_order_release);
    job.finished.notify_one();
  } else {
    task.region->work();
  }
}

void worker_main(std::shared_ptr<Shared> shared, std::size_t index, const NameCallback& name,
                 const StartCallback& start) {
  current_worker = {shared.get(), index};
  try {
    if (name) {
      std::string text = name(index);
      if (text.size() > 15) text.resize(15);
      pthread_setname_np(pthread_self(), text.c_str());
    }
  } catch (...) {
  }
  try {
    if (start) start();
  } catch (...) {
  }
  for (;;) {
    const bool seen = spin_until([&] {
      return shared->queued.load(std::memory_order_acquire) != 0 || shared->stop.load(std::memory_order_acquire);
    });
    Task task;
    {
      std::unique_lock lock(shared->mutex);
      // Another worker took the task seen while polling: poll again, as after
      // a task of its own, since more work tends to follow at once (the job
      // that took it splits its work over the pool).
      if (seen && shared->queue.empty() && !shared->stop.load()) continue;
      const std::uint64_t alarms = shared->alarms;
      ++shared->sleepers;
      shared->wake.wait(lock, [&] {
        return shared->stop.load() || !shared->queue.empty() || shared->alarms != alarms;
      });
      --shared->sleepers;
      if (shared->queue.empty()) {
        if (shared->stop.load()) break;
        continue;  // alarmed: spin for the tasks that follow
      }
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->queued.store(shared->queue.size(), std::memory_order_release);
    }
    run_task(task);
  }
  current_worker = {};
}

}  // namespace

std::shared_ptr<Pool> Pool::create(std::size_t threads, NameCallback name, StartCallback start) noexcept {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  try {
    auto shared = std::make_shared<Shared>(count);
    std::shared_ptr<Pool> pool(new Pool(shared));
    pool->threads_.reserve(count);
    // The callbacks are shared by all workers and outlive them.
    auto callbacks = std::make_shared<std::pair<NameCallback, StartCallback>>(std::move(name), std::move(start));
    for (std::size_t i = 0; i < count; ++i) {
      pool->threads_.emplace_back([shared, i, callbacks] {
        worker_main(shared, i, callbacks->first, callbacks->second);
      });
    }
    return pool;
  } catch (...) {
    // A thread could not be started: the partly built pool ends the started ones.
    return nullptr;
  }
}

Pool::~Pool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop.store(true);
  }
  shared_->wake.notify_all();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void Pool::run_blocking(FunctionRef<void()> fn) {
  run_blocking(fn, [] {});
}

void Pool::run_blocking(FunctionRef<void()> fn, FunctionRef<void()> beside) {
  if (current_worker.shared == shared_.get()) {
    beside();
    fn();
    return;
  }
  // The job may release the last handle of this pool: nothing of the pool
  // is read once it may run, and the shared state is held until it is done.
  static const std::size_t cpus = std::thread::hardware_concurrency();
  const auto window = threads_.size() >= 2 && threads_.size() < cpus ? caller_spin_window : spin_window;
  const std::shared_ptr<Shared> shared = shared_;
  Job job(fn);
  // The job mostly splits its work over the pool: wake the helpers with it.
  shared->push(Task{&job, nullptr}, 1, true);
  // The job lives on this stack: it ends before an exception leaves.
  std::exception_ptr beside_error;
  try {
    beside();
  } catch (...) {
    beside_error = std::current_exception();
  }
  spin_until([&] { return job.done.load(std::memory_order_acquire); }, window);
  {
    // Also after a successful spin: the worker may still hold the mutex.
    std::unique_lock lock(job.mutex);
    job.finished.wait(lock, [&] { return job.done.load(std::memory_order_acquire); });
  }
  if (beside_error) std::rethrow_exception(beside_error);
  if (job.error) std::rethrow_exception(job.error);
}

std::optional<std::size_t> current_pool_size() noexcept {
  if (current_worker.shared == nullptr) return std::nullopt;
  return current_worker.shared->threads;
}

std::optional<std::size_t> current_worker_index() noexcept {
  if (current_worker.shared == nullptr) return std::nullopt;
  return current_worker.index;
}

namespace {

void split(std::size_t n, std::size_t min_len, std::size_t max_len,
           FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  Shared* shared = current_worker.shared;
  const std::size_t most_tasks = n / std::max<std::size_t>(min_len, 1);
  if (shared == nullptr || shared->threads < 2 || most_tasks < 2) {
    body(0, n);
    return;
  }
  auto region = std::make_shared<Region>(n, min_len, max_len, shared->threads, body);
  shared->push(Task{nullptr, region}, std::min(shared->threads, most_tasks) - 1);
  region->work();
  region->wait_all();
  if (region->error) std::rethrow_exception(region->error);
}

}  // namespace

GlobalBuild build_global(std::size_t threads, NameCallback name, StartCallback start) noexcept {
  static std::mutex mutex;
  // Leaked on purpose: no worker is joined during interpreter shutdown.
  static std::shared_ptr<Pool>* global = nullptr;
  std::lock_guard lock(mutex);
  if (global != nullptr) return GlobalBuild::exists;
  std::shared_ptr<Pool> pool = Pool::create(threads, std::move(name), std::move(start));
  if (!pool) return GlobalBuild::failed;
  auto* held = new (std::nothrow) std::shared_ptr<Pool>(std::move(pool));
  if (held == nullptr) return GlobalBuild::failed;
  global = held;
  return GlobalBuild::built;
}

void for_each_range(std::size_t n, std::size_t min_len, FunctionRef<void(std::size_t, std::size_t)> body) {
  split(n, min_len, SIZE_MAX, body);
}

void for_each_block(std::size_t blocks, FunctionRef<void(std::size_t)> body) {
  split(blocks, 1, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) body(b);
  });
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  for_each_block(2, [&](std::size_t i) {
    if (i == 0) {
      a();
    } else {
      b();
    }
  });
}

}  // namespace quorix_core::threads::worker_pool
