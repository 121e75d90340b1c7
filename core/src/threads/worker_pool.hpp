// A small fork-join worker pool: pools of any size coexist, a job from an
// outside thread blocks until a worker has run it (its result or exception is
// carried back), and code running on a worker splits work into ranges that the
// other workers of its pool claim from a shared counter (dynamic balancing).
// Workers end when the last handle of their pool is released.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorix_core::threads::worker_pool {

// Non-owning reference to a callable object (not a plain function: wrap it in
// a lambda); the callable must outlive the reference.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// Names worker i; the name is cut to the 15 bytes a thread name can hold.
using NameCallback = std::function<std::string(std::size_t)>;
// Run once by every worker when it starts, before any job.
using StartCallback = std::function<void()>;

struct Shared;

class Pool {
 public:
  // A pool of max(threads, 1) workers, or nullptr when a thread cannot be started.
  static std::shared_ptr<Pool> create(std::size_t threads, NameCallback name, StartCallback start) noexcept;

  // Ends the workers (joins them; a worker releasing its own pool detaches itself).
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t num_threads() const noexcept { return threads_.size(); }

  // Runs f on a worker of this pool and blocks until it is done; returns its
  // result or rethrows its exception. Called on a worker of this pool, runs f inline.
  template <class F>
  std::invoke_result_t<F&> install(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      run_blocking([&] { f(); });
    } else {
      std::optional<R> out;
      run_blocking([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

  // As install, and runs beside() on the calling thread once f is handed to
  // the pool: a serial step that f may wait for. Returns once both are done;
  // an exception of beside() is rethrown after f is done. Called on a worker
  // of this pool, runs beside() and then f inline.
  template <class F>
  void install_beside(F&& f, FunctionRef<void()> beside) {
    run_blocking([&] { f(); }, beside);
  }

 private:
  explicit Pool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void run_blocking(FunctionRef<void()> job);
  void run_blocking(FunctionRef<void()> job, FunctionRef<void()> beside);

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

// The process-global default pool: built at most once per process, by the
// first successful build_global, and never used by the module's own parallel
// work (it exists so that a probe can show that nothing started it).
enum class GlobalBuild { built, exists, failed };
GlobalBuild build_global(std::size_t threads, NameCallback name, StartCallback start) noexcept;

// The size of the pool whose worker the calling thread is, or nothing.
std::optional<std::size_t> current_pool_size() noexcept;
// The calling worker's index in its pool, or nothing.
std::optional<std::size_t> current_worker_index() noexcept;
inline bool on_worker() noexcept { return current_pool_size().has_value(); }

// A pause in a polling loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Calls body(begin, end) on consecutive ranges that cover the items
// 0 .. n-1 exactly once, each range at least max(min_len, 1) items long
// except possibly the last. On a worker the other workers of its pool help:
// ranges are claimed in increasing order from a shared counter and shrink as
// the work runs out. Off any pool (or with a pool of 1) body(0, n) runs on the
// calling thread. When a body throws, ranges not yet claimed are skipped and,
// after the claimed ones finish, the exception of the lowest throwing range is
// rethrown on the calling thread.
void for_each_range(std::size_t n, std::size_t min_len, FunctionRef<void(std::size_t, std::size_t)> body);

// Calls body(b) for the blocks b = 0 .. blocks-1, claimed one at a time (for
// few, costly blocks), by the rules of for_each_range.
void for_each_block(std::size_t blocks, FunctionRef<void(std::size_t)> body);

// Runs a and b, possibly at the same time; returns when both are done.
void join(FunctionRef<void()> a, FunctionRef<void()> b);

}  // namespace quorix_core::threads::worker_pool
