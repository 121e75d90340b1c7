#include "threads/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

namespace quorix_core::threads::worker_pool {

namespace {

// Blocks per worker: enough that uneven blocks even out, few enough that the
// shared counter is not contended.
constexpr std::size_t blocks_per_thread = 32;
// Polls of a finishing region before its owner sleeps.
constexpr int owner_spins = 2000;

// A blocking job handed in from outside the pool; it lives on the caller's
// stack, which waits until `done` is set under the mutex.
struct Job {
  explicit Job(FunctionRef<void()> f) : fn(f) {}

  FunctionRef<void()> fn;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// One for_each_block call. Helpers hold a reference, so a helper that arrives
// after the owner returned only finds the counter exhausted.
struct Region {
  Region(std::size_t count, FunctionRef<void(std::size_t)> fn) : blocks(count), body(fn) {}

  const std::size_t blocks;
  FunctionRef<void(std::size_t)> body;  // only called after claiming a block
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t error_block = SIZE_MAX;

  // Claims and runs blocks until none is left.
  void work() noexcept {
    for (;;) {
      const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
      if (b >= blocks) return;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          body(b);
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (b < error_block) {
            error_block = b;
            error = std::current_exception();
          }
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks) done.notify_all();
    }
  }

  void wait_all() noexcept {
    for (int spin = 0; spin < owner_spins; ++spin) {
      if (done.load(std::memory_order_acquire) == blocks) return;
    }
    for (;;) {
      const std::size_t seen = done.load(std::memory_order_acquire);
      if (seen == blocks) return;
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
  std::deque<Task> queue;
  bool stop = false;

  void push(Task task, std::size_t copies) {
    {
      std::lock_guard lock(mutex);
      for (std::size_t i = 1; i < copies; ++i) queue.push_back(task);
      queue.push_back(std::move(task));
    }
    if (copies == 1) {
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
    // Notify under the lock: the caller may destroy the job as soon as it sees `done`.
    std::lock_guard lock(job.mutex);
    job.done = true;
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
    Task task;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
      if (shared->queue.empty()) break;
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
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
    shared_->stop = true;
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
  if (current_worker.shared == shared_.get()) {
    fn();
    return;
  }
  Job job(fn);
  shared_->push(Task{&job, nullptr}, 1);
  {
    std::unique_lock lock(job.mutex);
    job.finished.wait(lock, [&] { return job.done; });
  }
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

void for_each_block(std::size_t blocks, FunctionRef<void(std::size_t)> body) {
  if (blocks == 0) return;
  Shared* shared = current_worker.shared;
  const std::size_t helpers = shared == nullptr ? 0 : std::min(shared->threads, blocks) - 1;
  if (helpers == 0) {
    for (std::size_t b = 0; b < blocks; ++b) body(b);
    return;
  }
  auto region = std::make_shared<Region>(blocks, body);
  shared->push(Task{nullptr, region}, helpers);
  region->work();
  region->wait_all();
  if (region->error) std::rethrow_exception(region->error);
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

std::size_t block_length(std::size_t n, std::size_t min_len, std::size_t threads) noexcept {
  const std::size_t pieces = std::max<std::size_t>(threads, 1) * blocks_per_thread;
  const std::size_t even = n / pieces + (n % pieces != 0 ? 1 : 0);
  return std::max({even, min_len, std::size_t{1}});
}

}  // namespace quorix_core::threads::worker_pool
