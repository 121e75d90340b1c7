#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "numerics/fpmode.hpp"
#include "numerics/parallel.hpp"
#include "threads.hpp"
#include "threads/support.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_core::threads {
namespace {

using quorix_core::testing::ScopedRequest;

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST(WorkerPool, WorkersAreNamedByIndex) {
  PoolHandle p = build(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->num_threads(), 3u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::set<std::string> names;
  do {
    names = thread_names();
    if (names.count("quorix-0") && names.count("quorix-1") && names.count("quorix-2")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(names.count("quorix-0"));
  EXPECT_TRUE(names.count("quorix-1"));
  EXPECT_TRUE(names.count("quorix-2"));
}

TEST(WorkerPool, InstallRunsOnAWorkerAndCarriesResultsAndExceptions) {
  PoolHandle p = build(3);
  ASSERT_NE(p, nullptr);
  const auto caller = std::this_thread::get_id();
  const int value = p->install([&] {
    EXPECT_NE(std::this_thread::get_id(), caller);
    EXPECT_EQ(worker_pool::current_pool_size(), std::optional<std::size_t>(3));
    return 42;
  });
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(worker_pool::on_worker());
  EXPECT_THROW(p->install([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
  // An exception inside a parallel split on the workers reaches the caller too.
  EXPECT_THROW(p->install([] {
    worker_pool::for_each_block(64, [](std::size_t b) {
      if (b == 40) throw std::runtime_error("block 40");
    });
  }),
               std::runtime_error);
  EXPECT_EQ(p->install([] { return 7; }), 7);  // the pool still works
}

TEST(WorkerPool, NestedSplitsOnBusyWorkersComplete) {
  PoolHandle p = build(4);
  ASSERT_NE(p, nullptr);
  // Several outside threads each keep the pool busy with nested splits.
  std::vector<std::thread> callers;
  std::atomic<long> total{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      const long sum = p->install([&] {
        std::atomic<long> s{0};
        worker_pool::for_each_block(16, [&](std::size_t outer) {
          worker_pool::for_each_block(16, [&](std::size_t inner) { s += static_cast<long>(outer * 16 + inner); });
        });
        return s.load();
      });
      total += sum;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total.load(), 4L * (255 * 256 / 2));
}

TEST(WorkerPool, EveryBlockRunsExactlyOnce) {
  PoolHandle p = build(5);
  ASSERT_NE(p, nullptr);
  for (std::size_t blocks : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(blocks);
    p->install([&] { worker_pool::for_each_block(blocks, [&](std::size_t b) { hits[b]++; }); });
    for (std::size_t b = 0; b < blocks; ++b) EXPECT_EQ(hits[b].load(), 1) << b;
  }
  int a = 0;
  int b = 0;
  p->install([&] { worker_pool::join([&] { a = 1; }, [&] { b = 2; }); });
  EXPECT_EQ(a + b, 3);
}

TEST(WorkerPool, BlocksOffAnyPoolRunInOrderOnTheCaller) {
  std::vector<std::size_t> order;
  worker_pool::for_each_block(5, [&](std::size_t b) { order.push_back(b); });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(WorkerPool, OutsideJobsAfterTheWorkersFellAsleepStillSplit) {
  // A job from outside wakes every sleeping worker; those that find no task
  // spin again, and later jobs, splits and the pool's end still work.
  PoolHandle p = build(4);
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the spin window: all asleep
    std::vector<std::atomic<int>> hits(64);
    p->install([&] { worker_pool::for_each_block(hits.size(), [&](std::size_t b) { hits[b]++; }); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
    EXPECT_EQ(p->install([] { return 7; }), 7);
  }
}

TEST(WorkerPool, ReleasingTheLastHandleEndsTheWorkers) {
  auto count_named = [] {
    std::size_t n = 0;
    for (const std::string& name : thread_names()) n += name.rfind("quorix-", 0) == 0 ? 1 : 0;
    return n;
  };
  const std::size_t before = count_named();
  {
    PoolHandle p = build(3);
    ASSERT_NE(p, nullptr);
    p->install([] {});
  }
  // Joined threads leave /proc shortly after the join returns (the kernel
  // clears the thread id before it unlists the task): allow a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (count_named() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LE(count_named(), before);
}

TEST(WorkerPool, LastHandleReleasedOnOneOfItsOwnWorkers) {
  PoolHandle p = build(3);
  ASSERT_NE(p, nullptr);
  worker_pool::Pool* raw = p.get();
  // The pool ends while the job that released it is still running on a worker:
  // that worker detaches itself instead of joining itself.
  raw->install([&] {
    worker_pool::for_each_block(8, [](std::size_t) {});
    p.reset();
  });
  EXPECT_EQ(p, nullptr);
  PoolHandle next = build(2);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->install([] { return 5; }), 5);
}

TEST(WorkerPool, WorkersStartWithFlushToZeroCleared) {
  if (numerics::fpmode::flush_bits() == 0) GTEST_SKIP() << "no flush-to-zero modes";
  const std::uint64_t saved = numerics::fpmode::read_control();
  numerics::fpmode::write_control(saved | numerics::fpmode::flush_bits());
  PoolHandle p = build(2);  // new threads inherit the creator's modes
  numerics::fpmode::write_control(saved);
  ASSERT_NE(p, nullptr);
  const std::uint64_t on_worker = p->install([] { return numerics::fpmode::read_control(); });
  EXPECT_EQ(on_worker & numerics::fpmode::flush_bits(), 0u);
}

TEST(ThreadPools, BuildHalvesTheCountOnFailure) {
  std::vector<std::size_t> asked;
  PoolHandle none = detail::build_with(6, [&](std::size_t k) -> PoolHandle {
    asked.push_back(k);
    return nullptr;
  });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(asked, (std::vector<std::size_t>{6, 3, 1}));

  asked.clear();
  PoolHandle some = detail::build_with(8, [&](std::size_t k) -> PoolHandle {
    asked.push_back(k);
    return k <= 2 ? worker_pool::Pool::create(k, {}, {}) : nullptr;
  });
  ASSERT_NE(some, nullptr);
  EXPECT_EQ(some->num_threads(), 2u);
  EXPECT_EQ(asked, (std::vector<std::size_t>{8, 4, 2}));

  PoolHandle one = build(0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->num_threads(), 1u);
}

TEST(ThreadPools, CacheKeepsTheTwoMostRecentCounts) {
  PoolHandle two, three;
  {
    ScopedRequest request(2);
    two = pool();
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->num_threads(), 2u);
    EXPECT_EQ(pool(), two);
    EXPECT_EQ(info().pool_threads, std::optional<std::size_t>(2));
  }
  {
    ScopedRequest request(3);
    three = pool();
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(three->num_threads(), 3u);
  }
  {
    ScopedRequest request(2);
    EXPECT_EQ(pool(), two);  // switching back reuses the cached pool
  }
  {
    ScopedRequest request(5);
    EXPECT_EQ(pool()->num_threads(), 5u);  // evicts the pool of 3
  }
  {
    ScopedRequest request(3);
    PoolHandle again = pool();
    EXPECT_NE(again, three);
    EXPECT_EQ(again->num_threads(), 3u);
  }
  EXPECT_EQ(three->install([] { return 1; }), 1);  // an evicted pool keeps running for its holders
}

TEST(ThreadPools, PlanCountOnAWorkerIsItsPoolSize) {
  ScopedRequest request(7);
  PoolHandle p = build(3);
  ASSERT_NE(p, nullptr);
  p->install([] {
    EXPECT_EQ(current_num_threads(), 3u);
    EXPECT_EQ(quorix_rs_num_threads(), 7u);
  });
  EXPECT_EQ(current_num_threads(), 7u);
}

TEST(ThreadPools, InstallRunsOnThePoolOrInline) {
  ScopedRequest request(3);
  EXPECT_EQ(install([] { return worker_pool::current_pool_size(); }), std::optional<std::size_t>(3));
  // Nested install on a worker runs inline on the same thread.
  install([] {
    const auto me = std::this_thread::get_id();
    install([&] { EXPECT_EQ(std::this_thread::get_id(), me); });
  });
  EXPECT_THROW(install([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
}

// beside() runs on the calling thread while the job runs on the pool (the job
// may wait for it); nested on a worker both run inline, beside() first. An
// exception of beside() reaches the caller only after the job is done.
TEST(ThreadPools, InstallBesideRunsTheStepOnTheCallerWhileTheJobWaits) {
  ScopedRequest request(3);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> stepped{false};
  std::thread::id job_thread, step_thread;
  install_beside(
      [&] {
        job_thread = std::this_thread::get_id();
        while (!stepped.load(std::memory_order_acquire)) worker_pool::cpu_relax();
      },
      [&] {
        step_thread = std::this_thread::get_id();
        stepped.store(true, std::memory_order_release);
      });
  EXPECT_EQ(step_thread, caller);
  EXPECT_NE(job_thread, caller);
  install([&] {
    const auto me = std::this_thread::get_id();
    std::vector<int> order;
    install_beside([&] { order.push_back(2); }, [&] { order.push_back(1); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(std::this_thread::get_id(), me);
  });
  std::atomic<bool> job_done{false};
  EXPECT_THROW(install_beside(
                   [&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     job_done.store(true);
                   },
                   [] { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_TRUE(job_done.load());
}

TEST(ThreadPools, DenseParallelismRule) {
  ScopedRequest request(8);
  const std::uint64_t big = std::uint64_t{1} << 40;
  const struct {
    std::uint64_t rows, cols, inner;
    std::size_t threads;
  } cases[] = {
      {255, 256, 1, 1},            // 65280 multiply-adds
      {256, 256, 1, 1},            // one thread's worth
      {512, 256, 1, 2},            //
      {512, 512, 1, 4},            //
      {1, 1000000, 1000000, 1},    // one row
      {1000000, 1, 1000000, 1},    // one column
      {0, 1000000, 1000000, 1},    //
      {big, big, big, 8},          // saturating work, capped by the budget
      {1024, 1024, 1024, 8},       //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dense_parallelism(c.rows, c.cols, c.inner).thread_count(), c.threads)
        << c.rows << " " << c.cols << " " << c.inner;
  }
  EXPECT_TRUE(dense_parallelism(255, 256, 1).is_sequential());

  // A sequential kernel runs on the caller; a parallel one on a worker.
  const auto caller = std::this_thread::get_id();
  dense(255, 256, 1, [&](Parallelism p) {
    EXPECT_TRUE(p.is_sequential());
    EXPECT_EQ(std::this_thread::get_id(), caller);
  });
  const std::size_t used = dense(512, 512, 1, [&](Parallelism p) {
    EXPECT_TRUE(worker_pool::on_worker());
    return p.thread_count();
  });
  EXPECT_EQ(used, 4u);
}

// A forked child gets a slot of its own and runs parallel work on new
// threads; the parent's slot is never touched there.
TEST(ThreadPools, ForkedChildBuildsItsOwnPool) {
  ScopedRequest request(4);
  auto run_parallel = [] {
    auto r = numerics::parallel::try_map(10000, true, [](std::size_t i) -> Result<std::size_t> {
      if (!worker_pool::on_worker()) return Error::invalid("not on a worker");
      return i;
    });
    return r.ok() && r->size() == 10000 && (*r)[9999] == 9999;
  };
  ASSERT_TRUE(run_parallel());
  const std::size_t parent_generation = GENERATION.load();
  const pid_t parent = getpid();
  PoolHandle parent_pool = pool();

  for (const bool announced : {false, true}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // a hang fails the test instead of blocking it
      if (announced) GENERATION.fetch_add(1);  // what after_fork does
      bool ok = run_parallel();
      ok = ok && GENERATION.load() == parent_generation + 1;
      ok = ok && SLOTS[parent_generation].pid == parent;
      ok = ok && SLOTS[parent_generation + 1].pid == getpid();
      ok = ok && info().forked && info().pool_threads == std::optional<std::size_t>(4);
      ok = ok && pool() != parent_pool;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
  EXPECT_EQ(GENERATION.load(), parent_generation);
  EXPECT_EQ(pool(), parent_pool);
  EXPECT_TRUE(run_parallel());
}

}  // namespace
}  // namespace quorix_core::threads
