// The Python-free part of the ufunc inner-loop frame: overlap test, path
// choice, error reporting, output contents after failures, the panic catch,
// the floating-point mode around a run, label conversions and the set-once
// cell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../../python/src/ufunc/frame.hpp"
#include "../../../python/src/ufunc/loops/labels.hpp"
#include "../../../python/src/ufunc/set_once.hpp"
#include "numerics/fpmode.hpp"
#include "threads/support.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_native::ufunc::ffi {
namespace {

using quorix_core::ErrorKind;
using quorix_core::testing::ScopedRequest;
using quorix_core::threads::worker_pool::on_worker;

// ---------------------------------------------------------------------------
// Overlap test on bare addresses (nothing is dereferenced).

char* at(std::uintptr_t address) { return reinterpret_cast<char*>(address); }

// One row of the overlap table. `bases` lists the input base addresses first and the output base
// last, `steps` gives one byte step per base, and `clear` is the expected answer of
// inputs_clear_of_output.
struct OverlapCase {
  const char* what;
  std::size_t n;
  std::vector<std::uintptr_t> bases;  // inputs, then the output
  std::vector<Step> steps;
  bool clear;
};

// The expectations compare only the ranges spanned by element start addresses. With 10 elements at
// step 16 from 1000, the last input start is 1000 + 9 * 16 = 1144. An output at 1145 is therefore
// clear, but one at 1144 is not. With negative steps, 2000 at step -16 spans 1856..2000, so an
// output from 1840 downward ends at 1696 and stays clear, while one from 1856 touches.
TEST(UfuncOverlap, HullsOfElementStartsDecideTheParallelPath) {
  // 2^63 is the base for the first wide-range row. Those last two rows only come out right if the
  // hull ends are computed without 64-bit wraparound, upwards in one and below zero in the other.
  const std::uintptr_t high = std::uintptr_t{1} << 63;
  const OverlapCase cases[] = {
      {"disjoint", 100, {1000, 100000}, {16, 16}, true},
      {"exact alias", 100, {5000, 5000}, {16, 16}, true},
      {"same base, other step", 100, {5000, 5000}, {32, 16}, false},
      {"same base, both broadcast", 4, {5000, 5000}, {0, 0}, false},
      {"broadcast input inside the output", 100, {5040, 5000}, {0, 16}, false},
      {"broadcast input below the output", 100, {4999, 5000}, {0, 16}, true},
      {"output just above the last input start", 10, {1000, 1145}, {16, 16}, true},
      {"output at the last input start", 10, {1000, 1144}, {16, 16}, false},
      {"shifted view of one buffer", 100, {5016, 5000}, {16, 16}, false},
      {"negative steps, disjoint", 10, {2000, 1840}, {-16, -16}, true},
      {"negative steps, touching", 10, {2000, 1856}, {-16, -16}, false},
      {"negative output over a positive input", 10, {1000, 1200}, {16, -8}, false},
      {"second input overlaps", 100, {1000, 5040, 5000}, {8, 8, 16}, false},
      // Exact arithmetic: 2^63 + 2 * 2^62 = 2^64 would wrap to 0 in 64 bits.
      {"hull beyond 2^64", 3, {high, 0x800}, {Step{1} << 62, 8}, true},
      {"negative hull below 0", 3, {0x100, 1u << 20}, {std::numeric_limits<Step>::min() / 2, 8}, true},
  };
  // Each case is built into a Call from bare addresses. Only the addresses are compared, so no
  // memory needs to exist behind them.
  for (const OverlapCase& c : cases) {
    std::vector<char*> args;
    for (std::uintptr_t b : c.bases) args.push_back(at(b));
    // The first Call field is the number of inputs: every base except the last, which is the
    // output.
    const Call call{c.bases.size() - 1, args.data(), c.steps.data(), c.n};
    EXPECT_EQ(inputs_clear_of_output(call), c.clear) << c.what;
  }
}

// ---------------------------------------------------------------------------
// A test loop dD->D: element (v, z) -> (v re z + 1, im z - v). An order of
// -1000 - k fails with "failed at k"; a NaN order throws; an order of -500
// succeeds slowly.

constexpr double slow_order = -500.0;
// Counts every evaluation of `affine`. It is atomic because pool workers increment it
// concurrently.
std::atomic<int> kernel_calls{0};
// Counts the evaluations that on_worker() reports as running on a pool worker. A nonzero value is
// how the tests tell that the parallel path was taken.
std::atomic<int> worker_calls{0};

// Both counters are global, so each run resets them first; otherwise counts from earlier cases
// would add up.
void reset_counts() {
  kernel_calls = 0;
  worker_calls = 0;
}

// The checks run in this order: NaN throws, -500 sleeps and then succeeds, and -1000 - k fails.
// For example, v = -1007 gives "failed at 7". The counters are bumped before any check, so
// throwing and failing elements are counted too.
Result<Complex> affine(double v, Complex z) {
  ++kernel_calls;
  if (on_worker()) ++worker_calls;
  if (std::isnan(v)) throw std::runtime_error("internal check");
  if (v == slow_order) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (v <= -1000.0) return Error::invalid("failed at " + std::to_string(static_cast<int>(-v - 1000.0)));
  return Complex(v * z.re + 1.0, z.im - v);
}

// The success formula of `affine`, without touching the counters, so expected values can be
// computed freely. For example, v = 2 and z = (3, 1) give (7, -1).
Complex expected(double v, Complex z) { return Complex(v * z.re + 1.0, z.im - v); }

// The path cases show that with these settings 63 elements stay sequential and 64 go to the pool.
constexpr Settings threshold_64{true, 64, true};
// Outputs are pre-filled with this value, so any element that was never written is still equal to
// it.
constexpr Complex untouched{-7.0, -7.0};

// n values of T at a byte step (0: one broadcast value; negative: base at the
// high end), inside a zero-padded byte buffer.
template <class T>
class Strided {
 public:
  // Sizes the buffer to span every element. For n = 4, step -8 and T = double, extent = 24, the
  // buffer holds 32 bytes, and base_ sits at offset 24. Elements then land at 24, 16, 8 and 0.
  Strided(std::size_t n, Step step) : n_(n), step_(step) {
    // A zero step makes every index share one slot.
    const std::size_t stride = step == 0 ? 0 : static_cast<std::size_t>(std::abs(step));
    // The n == 0 test avoids computing (0 - 1) in size_t.
    const std::size_t extent = n == 0 ? 0 : (n - 1) * stride;
    bytes_.assign(extent + sizeof(T), 0);
    // With a negative step the base goes at the high end, so base_ + i * step_ walks down and
    // stays inside the buffer.
    base_ = bytes_.data() + (step < 0 ? extent : 0);
  }
  char* base() { return base_; }
  Step step() const { return step_; }
  // The offset is computed as signed, so negative steps reach lower addresses and a zero step
  // reads the broadcast value for every i.
  T get(std::size_t i) const { return load<T>(base_ + static_cast<Step>(i) * step_); }
  // Complex values go through store_at, and other types are copied byte-wise with memcpy, which
  // does not need an aligned address.
  void set(std::size_t i, const T& value) {
    if constexpr (std::is_same_v<T, Complex>) {
      store_at(base_ + static_cast<Step>(i) * step_, value);
    } else {
      std::memcpy(base_ + static_cast<Step>(i) * step_, &value, sizeof value);
    }
  }
  // For a zero step only element 0 is written, since every index maps to it.
  void fill(const T& value) {
    for (std::size_t i = 0; i < (step_ == 0 ? 1 : n_); ++i) set(i, value);
  }

 private:
  std::size_t n_;
  Step step_;
  // Owns the storage; base_ points into it.
  std::vector<char> bytes_;
  char* base_;
};

// Inputs of the test loop with distinct values per element.
struct AffineCall {
  // Inputs are chosen so the defaults never hit the special orders. v cycles through 0.5 .. 3.5 (i
  // = 14 gives 0.75). z has real part (1 + i) / 8, which is exact through ldexp, and imaginary
  // part -(i % 7). For broadcast steps only element 0 is set.
  AffineCall(std::size_t n, Step v_step, Step z_step, Step out_step)
      : n(n), v(n, v_step), z(n, z_step), out(n, out_step) {
    for (std::size_t i = 0; i < (v_step == 0 ? 1 : n); ++i) v.set(i, 0.5 + 0.25 * static_cast<double>(i % 13));
    for (std::size_t i = 0; i < (z_step == 0 ? 1 : n); ++i) {
      z.set(i, Complex(std::ldexp(1.0 + static_cast<double>(i), -3), -static_cast<double>(i % 7)));
    }
    // The output starts as `untouched` everywhere, so the failure tests can see which elements
    // were written.
    out.fill(untouched);
  }
  // Rebuilds args and steps in the member arrays, so the pointers handed to the Call stay valid
  // for the run. Passing 2 as the input count makes `out` the third argument.
  Status run() {
    args = {v.base(), z.base(), out.base()};
    steps = {v.step(), z.step(), out.step()};
    return run_kernel<&affine, threshold_64, double, Complex>(Call{2, args.data(), steps.data(), n});
  }
  // The same through run() with a proof of no failure.
  template <class Proof>
  Status run_with(Proof&& proof) {
    // Builds the same Call as run(), then drives it through ffi::run directly. This lets the test
    // supply the proof callable, storing each element through store_result.
    args = {v.base(), z.base(), out.base()};
    steps = {v.step(), z.step(), out.step()};
    const Call call{2, args.data(), steps.data(), n};
    auto element = kernel_element<&affine, double, Complex>(call);
    return ffi::run(
        call, threshold_64, element, [&call](std::size_t i, const Complex& value) { store_result(call, i, value); },
        proof);
  }
  // Recomputes element i from the stored inputs. For a broadcast input, get(i) returns the single
  // value whatever i is.
  Complex want(std::size_t i) const { return expected(v.get(i), z.get(i)); }

  std::size_t n;
  Strided<double> v;
  Strided<Complex> z;
  Strided<Complex> out;
  // Members, so their storage outlives every Call built from them.
  std::array<char*, 3> args{};
  std::array<Step, 3> steps{};
};

// One path-choice case. `budget` is given to ScopedRequest for the duration of the case.
struct PathCase {
  const char* what;
  std::size_t n;
  std::size_t budget;
  Step v_step, z_step, out_step;
  int calls;         // kernel evaluations
  bool on_pool;      // evaluated on pool workers
};

// The constant shortcut evaluates once when both inputs are broadcast, however large n is or
// whatever the sign of the output step. Otherwise 63 elements stay on the calling thread, 64 go to
// the pool, and budget 1 keeps even 1000 elements off the pool.
TEST(UfuncFrame, PathChoiceAndResultsOverStridedBroadcastInputs) {
  const PathCase cases[] = {
      {"empty", 0, 4, 8, 16, 16, 0, false},
      {"one element, all broadcast", 1, 4, 0, 0, 16, 1, false},
      {"constant shortcut", 5, 4, 0, 0, 16, 1, false},
      {"shortcut whatever the count", 5000, 4, 0, 0, -16, 1, false},
      {"below the threshold", 63, 4, 8, 16, 16, 63, false},
      {"at the threshold", 64, 4, 8, 16, 16, 64, true},
      {"negative and broadcast steps", 1000, 4, -8, 0, -32, 1000, true},
      {"budget 1", 1000, 1, 8, 16, 16, 1000, false},
      {"budget 2", 1000, 2, 8, -16, 16, 1000, true},
      {"budget 16", 1000, 16, 8, 16, 48, 1000, true},
  };
  for (const PathCase& c : cases) {
    // Scoped to one iteration, so each case runs with its own budget.
    ScopedRequest request(c.budget);
    AffineCall call(c.n, c.v_step, c.z_step, c.out_step);
    reset_counts();
    ASSERT_TRUE(call.run().ok()) << c.what;
    EXPECT_EQ(kernel_calls.load(), c.calls) << c.what;
    EXPECT_EQ(worker_calls.load() > 0, c.on_pool) << c.what;
    // Every output is checked, which also verifies that the shortcut's single value was copied to
    // all n elements.
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(call.out.get(i), call.want(i)) << c.what << " at " << i;
  }
}

// A proof that no element fails is asked for once the parallel path is
// chosen, and not for a zero output step (whose stores keep their order);
// proven or not, every element runs once and the values are the same.
TEST(UfuncFrame, ProofOfNoFailureIsAskedOnTheParallelPathOnly) {
  // `asked` is whether the proof callable is expected to be called exactly once.
  struct Case {
    const char* what;
    std::size_t n;
    std::size_t budget;
    Step v_step, z_step, out_step;
    bool asked;
    bool on_pool;
  };
  // The zero-output-step row runs on the pool yet is never asked for a proof, unlike the other
  // parallel rows.
  const Case cases[] = {
      {"constant shortcut", 5000, 4, 0, 0, 16, false, false},
      {"below the threshold", 63, 4, 8, 16, 16, false, false},
      {"budget 1", 1000, 1, 8, 16, 16, false, false},
      {"parallel", 1000, 4, 8, 16, 16, true, true},
      {"parallel, reversed and strided", 1000, 16, -8, 0, -48, true, true},
      {"zero output step", 1000, 4, 8, 16, 0, false, true},
  };
  // Both proof answers must give identical counts and values.
  for (const bool proven : {false, true}) {
    for (const Case& c : cases) {
      ScopedRequest request(c.budget);
      AffineCall call(c.n, c.v_step, c.z_step, c.out_step);
      int asked = 0;
      reset_counts();
      // Counts how often the proof is requested and answers with the current `proven`.
      ASSERT_TRUE(call.run_with([&] {
        ++asked;
        return proven;
      }).ok()) << c.what;
      EXPECT_EQ(asked, c.asked ? 1 : 0) << c.what;
      // Both inputs broadcast means one evaluation in total; otherwise there is one per element.
      const bool shortcut = c.v_step == 0 && c.z_step == 0;
      EXPECT_EQ(kernel_calls.load(), shortcut ? 1 : static_cast<int>(c.n)) << c.what;
      EXPECT_EQ(worker_calls.load() > 0, c.on_pool) << c.what;
      // Every element stores to the same address. The final contents equal element n - 1's value,
      // which shows the stores landed in index order.
      if (c.out_step == 0) {
        EXPECT_EQ(call.out.get(0), call.want(c.n - 1)) << c.what;
        continue;
      }
      for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(call.out.get(i), call.want(i)) << c.what << " at " << i;
    }
  }
}

TEST(UfuncFrame, OverlappingOutputRunsSequentiallyInIndexOrder) {
  ScopedRequest request(4);
  // A shifted view of one buffer: output element i is complex input element
  // i - 1. Sequentially in index order element i reads buffer[i + 1] before
  // element i + 1 overwrites it.
  const std::size_t n = 1000;
  // Input z starts at buffer + 1 and the output at buffer, so element i reads buffer[i + 1] and
  // writes buffer[i]. With order 2, element i yields (2(i + 1) + 1, 1 - 2); for i = 0 that is (3,
  // -1).
  std::vector<Complex> buffer(n + 1);
  std::vector<double> orders(n);
  for (std::size_t i = 0; i <= n; ++i) buffer[i] = Complex(static_cast<double>(i), 1.0);
  for (std::size_t i = 0; i < n; ++i) orders[i] = 2.0;
  std::array<char*, 3> args{reinterpret_cast<char*>(orders.data()), reinterpret_cast<char*>(buffer.data() + 1),
                            reinterpret_cast<char*>(buffer.data())};
  const std::array<Step, 3> steps{8, 16, 16};
  reset_counts();
  ASSERT_TRUE((run_kernel<&affine, threshold_64, double, Complex>(Call{2, args.data(), steps.data(), n}).ok()));
  // No worker evaluations: the overlap forced the sequential path despite n = 1000 and budget 4.
  EXPECT_EQ(worker_calls.load(), 0);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(buffer[i], expected(2.0, Complex(static_cast<double>(i + 1), 1.0)));

  // A broadcast order stored inside the output's range also forces the
  // sequential path.
  std::vector<Complex> out(n, untouched);
  std::vector<Complex> z(n, Complex(1.0, 2.0));
  // The broadcast order lives inside out[n / 2], so the step-0 input lies within the output's
  // range.
  double* order = &out[n / 2].re;
  *order = 3.0;
  args = {reinterpret_cast<char*>(order), reinterpret_cast<char*>(z.data()), reinterpret_cast<char*>(out.data())};
  const std::array<Step, 3> broadcast_steps{0, 16, 16};
  reset_counts();
  ASSERT_TRUE(
      (run_kernel<&affine, threshold_64, double, Complex>(Call{2, args.data(), broadcast_steps.data(), n}).ok()));
  EXPECT_EQ(worker_calls.load(), 0);
  // Element 0 runs before out[n / 2] is overwritten, so it still sees order 3: (3 * 1 + 1, 2 - 3)
  // = (4, -1).
  EXPECT_EQ(out[0], expected(3.0, Complex(1.0, 2.0)));
}

// Output and z share base and step, so each element reads z[i] before writing the same slot, and
// the parallel path is still taken. The originals are copied first because the run overwrites
// them.
TEST(UfuncFrame, ExactAliasOfOutputAndInputStaysParallel) {
  ScopedRequest request(4);
  const std::size_t n = 500;
  AffineCall call(n, 8, 16, 16);
  std::vector<Complex> originals(n);
  for (std::size_t i = 0; i < n; ++i) originals[i] = call.z.get(i);
  std::array<char*, 3> args{call.v.base(), call.z.base(), call.z.base()};
  const std::array<Step, 3> steps{8, 16, 16};
  reset_counts();
  ASSERT_TRUE((run_kernel<&affine, threshold_64, double, Complex>(Call{2, args.data(), steps.data(), n}).ok()));
  EXPECT_GT(worker_calls.load(), 0);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(call.z.get(i), expected(call.v.get(i), originals[i]));
}

// Makes element k fail with "failed at k".
void fail_at(AffineCall& call, std::size_t k) { call.v.set(k, -1000.0 - static_cast<double>(k)); }

// Budget 1 runs sequentially. Elements 0..7 are evaluated (8 calls), element 9 never is, and the
// error is element 7's. Elements 0..6 keep their values while 7..9 stay `untouched`.
TEST(UfuncFrame, SequentialFailureKeepsTheElementsBeforeIt) {
  ScopedRequest request(1);
  AffineCall call(10, 8, 16, 16);
  fail_at(call, 7);
  fail_at(call, 9);
  reset_counts();
  const Status status = call.run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), Error::invalid("failed at 7"));
  EXPECT_EQ(kernel_calls.load(), 8);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(call.out.get(i), call.want(i));
  for (std::size_t i = 7; i < 10; ++i) EXPECT_EQ(call.out.get(i), untouched);
}

// On the pool, the reported error is the lowest failing index, not the first failure in time. No
// output at all is written, across budgets 2, 4 and 16, each repeated three times.
TEST(UfuncFrame, ParallelFailureReportsTheLowestIndexAndWritesNothing) {
  const std::size_t n = 1000;
  struct FailureCase {
    std::vector<std::size_t> failing;
    std::size_t reported;
  };
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  // Rows pair the failing indices with the index expected in the error. For example, {900, 5}
  // reports 5, and failing everything reports 0.
  const FailureCase cases[] = {{{900, 5}, 5}, {{n - 1}, n - 1}, {all, 0}, {{3, 7}, 3}};
  for (const std::size_t budget : {2, 4, 16}) {
    ScopedRequest request(budget);
    for (const FailureCase& c : cases) {
      for (int repeat = 0; repeat < 3; ++repeat) {
        AffineCall call(n, 8, 16, 16);
        // Slow elements before the first failure let later pieces fail first.
        for (std::size_t k = 0; k < std::min<std::size_t>(c.reported, 3); ++k) call.v.set(k, slow_order);
        for (std::size_t k : c.failing) fail_at(call, k);
        reset_counts();
        const Status status = call.run();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), Error::invalid("failed at " + std::to_string(c.reported))) << budget;
        // Confirms the parallel path was actually taken.
        EXPECT_GT(worker_calls.load(), 0);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(call.out.get(i), untouched) << i;
      }
    }
  }
}

// Running out of memory for the parallel slots is reported for all n values,
// before any element runs, so it takes precedence over every element's error.
// The arguments are bare addresses: nothing is evaluated or written.
TEST(UfuncFrame, ParallelOutOfMemoryPrecedesEveryElement) {
  // The texts imply 16 bytes per element. 2^59 elements need 2^63 bytes. 2^61 elements would need
  // 2^65, which exceeds the 64-bit range and is reported as more than 2^64 - 1. 2^56 elements need
  // 2^60 bytes, an in-range size that the allocator refuses.
  ScopedRequest request(4);
  struct Case {
    std::size_t n;
    const char* text;
  };
  const Case cases[] = {
      {std::size_t{1} << 59, "cannot allocate 9223372036854775808 bytes"},
      {std::size_t{1} << 61, "cannot allocate more than 18446744073709551615 bytes"},
#if !defined(__SANITIZE_ADDRESS__)
      // Within the address range, refused by the allocator.
      {std::size_t{1} << 56, "cannot allocate 1152921504606846976 bytes"},
#endif
  };
  for (const Case& c : cases) {
    // The output runs downwards from below both inputs: the parallel path.
    std::array<char*, 3> args{at(0x1000), at(0x2000), at(0x800)};
    const std::array<Step, 3> steps{8, 16, -16};
    reset_counts();
    const Status status =
        run_kernel<&affine, threshold_64, double, Complex>(Call{2, args.data(), steps.data(), c.n});
    ASSERT_FALSE(status.ok()) << c.n;
    // The kind distinguishes this failure from element errors, which use Error::invalid.
    EXPECT_EQ(status.error().kind(), ErrorKind::OutOfMemory) << c.n;
    EXPECT_EQ(status.error().text(), c.text);
    EXPECT_EQ(kernel_calls.load(), 0) << c.n;
  }
}

// The single shortcut evaluation fails, so nothing is copied to any of the five outputs.
TEST(UfuncFrame, FailingConstantShortcutWritesNothing) {
  AffineCall call(5, 0, 0, 16);
  fail_at(call, 0);
  reset_counts();
  const Status status = call.run();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), Error::invalid("failed at 0"));
  EXPECT_EQ(kernel_calls.load(), 1);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(call.out.get(i), untouched);
}

// The throw from a NaN order reaches contain_panics as the special-function panic error.
// Sequentially, elements 0..3 keep their values. On the pool, the panic is reported instead of
// element 700's failure, and nothing is written.
TEST(UfuncFrame, EscapingExceptionBecomesThePanicErrorOnEveryPath) {
  const Error panic = Error::special_function(panic_message);
  {
    ScopedRequest request(1);
    AffineCall call(10, 8, 16, 16);
    call.v.set(4, std::nan(""));
    const Status status = contain_panics([&] { return call.run(); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), panic);
    // The error text is the "special-function evaluation failed: " prefix followed by
    // panic_message.
    EXPECT_EQ(status.error().text(), "special-function evaluation failed: native special-function loop panicked");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(call.out.get(i), call.want(i));
    for (std::size_t i = 4; i < 10; ++i) EXPECT_EQ(call.out.get(i), untouched);
  }
  {
    ScopedRequest request(4);
    AffineCall call(1000, 8, 16, 16);
    call.v.set(500, std::nan(""));
    fail_at(call, 700);
    const Status status = contain_panics([&] { return call.run(); });
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), panic);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(call.out.get(i), untouched);
  }
}

// Every row agrees with floor(first / (4 * second)), raised to at least 1. For example, 1000 / 32
// gives 31, and 1024 / 2048 would give 0, so it becomes 1.
TEST(UfuncFrame, MinimumPieceLength) {
  EXPECT_EQ(min_piece_length(1024, 8), 32u);
  EXPECT_EQ(min_piece_length(1000, 8), 31u);
  EXPECT_EQ(min_piece_length(1024, 512), 1u);
  EXPECT_EQ(min_piece_length(1000, 1), 250u);
  EXPECT_EQ(min_piece_length(63, 8), 1u);
  EXPECT_EQ(min_piece_length(0, 4), 1u);
}

// For every budget and count, including 0, drive returns one value per index in index order and
// calls the element function exactly once per index.
TEST(UfuncFrame, DriverReturnsValuesInIndexOrderOnAnyPool) {
  for (const std::size_t budget : {1, 3, 16}) {
    ScopedRequest request(budget);
    for (const std::size_t n : {0, 1, 7, 1000}) {
      std::atomic<std::size_t> calls{0};
      auto element = [&](std::size_t i) -> Result<double> {
        ++calls;
        return static_cast<double>(i) * 0.5;
      };
      // drive is run inside threads::install, with the budget set by the enclosing ScopedRequest.
      auto values = quorix_core::threads::install([&] { return drive(n, element); });
      ASSERT_TRUE(values.ok());
      ASSERT_EQ(values->size(), n);
      EXPECT_EQ(calls.load(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*values)[i], static_cast<double>(i) * 0.5);
    }
  }
}

// ---------------------------------------------------------------------------
// Typed inputs and vector results.

Result<Vector3> spread(std::int64_t l, double x, Complex z) {
  // Mixes all three input types into the three components, so each can be checked separately. The
  // label 2^40 checks that 64-bit labels pass through unchanged.
  const double s = static_cast<double>(l);
  return Vector3{Complex(s, x), z, Complex(s * x, -z.im)};
}

Result<double> real_part(Complex z) { return z.re; }

TEST(UfuncFrame, VectorResultsGoAlongTheCoreAxis) {
  // Keeps this run on the calling thread.
  constexpr Settings never_parallel{true, sequential_only, false};
  const std::size_t n = 4;
  const std::vector<std::int64_t> labels{1, -2, 3, 1ll << 40};
  const std::vector<double> xs{0.5, 1.5};  // broadcast
  std::vector<Complex> zs{{1, 2}, {3, 4}, {5, 6}, {7, 8}};
  // Output element i at base - i * 48 bytes, components 16 bytes apart (a
  // reversed view of an n x 3 complex array).
  std::vector<Complex> out(3 * n, untouched);
  std::array<char*, 4> args{reinterpret_cast<char*>(const_cast<std::int64_t*>(labels.data())),
                            reinterpret_cast<char*>(const_cast<double*>(xs.data())),
                            reinterpret_cast<char*>(zs.data()), reinterpret_cast<char*>(&out[3 * (n - 1)])};
  // One step per input (the x step of 0 broadcasts 0.5), then the output step -48 between
  // elements, then 16 between the three components.
  const std::array<Step, 5> steps{8, 0, 16, -48, 16};
  ASSERT_TRUE(
      (run_kernel<&spread, never_parallel, std::int64_t, double, Complex>(Call{3, args.data(), steps.data(), n}).ok()));
  for (std::size_t i = 0; i < n; ++i) {
    // The output base is the last row and walks backwards, so element i is at row n - 1 - i.
    const Complex* element = &out[3 * (n - 1 - i)];
    const double s = static_cast<double>(labels[i]);
    EXPECT_EQ(element[0], Complex(s, 0.5));
    EXPECT_EQ(element[1], zs[i]);
    EXPECT_EQ(element[2], Complex(s * 0.5, -zs[i].im));
  }

  std::vector<double> reals(n, -1.0);
  // A one-input loop whose output is a single double per element, so its output step is 8.
  std::array<char*, 2> real_args{reinterpret_cast<char*>(zs.data()), reinterpret_cast<char*>(reals.data())};
  const std::array<Step, 2> real_steps{16, 8};
  ASSERT_TRUE((run_kernel<&real_part, threshold_64, Complex>(Call{1, real_args.data(), real_steps.data(), n}).ok()));
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(reals[i], zs[i].re);
}

// A negative dimension yields a Call with n = 0, so nothing is read through the null arguments.
TEST(UfuncFrame, NegativeCountRunsNothing) {
  const Step dimensions[] = {-3};
  char* args[] = {nullptr, nullptr};
  const Step steps[] = {8, 8};
  EXPECT_EQ(make_call(1, args, dimensions, steps).n, 0u);
}

// ---------------------------------------------------------------------------
// Floating-point mode around a run.

TEST(UfuncFrame, GuardedRunClearsFlushModesAndRestoresThemAfterFinishing) {
  namespace fpmode = quorix_core::numerics::fpmode;
  // The bits of the floating-point control word that select flush-to-zero modes; a zero value
  // means there are none to test.
  const std::uint64_t flush = fpmode::flush_bits();
  if (flush == 0) GTEST_SKIP() << "no flush-to-zero modes on this processor";
  const std::uint64_t before = fpmode::read_control();
  // Sets the flush modes before the run, so the test can see them cleared inside and restored
  // afterwards.
  fpmode::write_control(before | flush);
  std::uint64_t in_body = flush;
  std::uint64_t in_finish = flush;
  bool finished_with_panic = false;
  // The body throws. Both the body and the finish callback must see the flush bits cleared, and
  // the finish callback receives the panic error rather than the exception.
  run_guarded(
      [&]() -> Status {
        in_body = fpmode::read_control() & flush;
        throw std::logic_error("internal check");
      },
      [&](Status&& outcome) {
        in_finish = fpmode::read_control() & flush;
        finished_with_panic = !outcome.ok() && outcome.error() == Error::special_function(panic_message);
      });
  // Read before restoring `before`. The write that follows puts the caller's mode back whatever
  // the assertions find.
  const std::uint64_t after = fpmode::read_control();
  fpmode::write_control(before);
  EXPECT_EQ(in_body, 0u);
  EXPECT_EQ(in_finish, 0u);
  EXPECT_TRUE(finished_with_panic);
  EXPECT_EQ(after & flush, flush);
}

}  // namespace
}  // namespace quorix_native::ufunc::ffi

// ---------------------------------------------------------------------------
// Label conversions.

namespace quorix_native::ufunc::loops {
namespace {

// The labels are only checked for fitting their storage. l and m must fit int32, and pol must be
// 0..255. Nothing compares m with l: {int32_max, int32_min, 255} is accepted. A failure comes from
// range alone, as in pol 256 or -1.
TEST(UfuncLabels, IntegerWaveModeChecksRepresentabilityOnly) {
  const std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
  const std::int64_t int32_min = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int64_t l, m, pol;
    bool ok;
  };
  const Case cases[] = {
      {1, 0, 0, true},           {int32_max, int32_min, 255, true}, {int32_max + 1, 0, 0, false},
      {int32_min, 0, 1, true},   {int32_min - 1, 0, 0, false},      {0, int32_max + 1, 0, false},
      {2, 5, 256, false},        {2, 1, -1, false},                 {-3, 1, 1, true},
  };
  for (const Case& c : cases) {
    const auto mode = integer_wave_mode(c.l, c.m, c.pol);
    ASSERT_EQ(mode.ok(), c.ok) << c.l << " " << c.m << " " << c.pol;
    if (!c.ok) {
      EXPECT_EQ(mode.error(), quorix_core::Error::invalid("invalid integer wave labels"));
      continue;
    }
    EXPECT_EQ(mode->l, static_cast<std::uint32_t>(static_cast<std::int32_t>(c.l)));
    EXPECT_EQ(mode->m, static_cast<std::int32_t>(c.m));
    EXPECT_EQ(mode->polarization, static_cast<std::uint8_t>(c.pol));
  }
  // l is kept as the uint32 bit pattern of its int32 value: -3 becomes 2^32 - 3.
  EXPECT_EQ(integer_wave_mode(-3, 1, 1)->l, 4294967293u);
  EXPECT_FALSE(integer_degree_order(0, int32_max + 1).ok());
  // Here l stays signed: int32_min comes back unchanged.
  EXPECT_EQ(integer_degree_order(int32_min, 7)->l, int32_min);
}

// Only exact integers within [-260, 260] pass. -0.0 becomes 0, while 260.5, 261, a tiny negative
// value, NaN and both infinities are rejected with the same error.
TEST(UfuncLabels, FloatLabelsAreIntegersUpTo260) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {
      {260.0, true, 260}, {-260.0, true, -260}, {-0.0, true, 0},   {7.0, true, 7},      {260.5, false, 0},
      {261.0, false, 0},  {0.5, false, 0},      {std::nan(""), false, 0}, {inf, false, 0}, {-inf, false, 0},
      {-1e-300, false, 0},
  };
  for (const Case& c : cases) {
    const auto label = float_label(c.x);
    ASSERT_EQ(label.ok(), c.ok) << c.x;
    if (c.ok) {
      EXPECT_EQ(*label, c.value);
    } else {
      EXPECT_EQ(label.error(), quorix_core::Error::invalid("special-function labels must be integers in [-260, 260]"));
    }
  }
}

}  // namespace
}  // namespace quorix_native::ufunc::loops

// ---------------------------------------------------------------------------
// Set-once cell.

namespace quorix_native::ufunc {
namespace {

// The first set returns true and fixes the value; later sets return false and leave 3. Among eight
// racing threads exactly one set wins.
TEST(UfuncSetOnce, FirstFillWinsAndStaysReadable) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(3));
  EXPECT_FALSE(cell.set(4));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 3);

  SetOnce<int> contested;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread reads after its own set attempt, so even a losing thread must already see the
      // winner's value through get().
      if (contested.set(t)) ++winners;
      const int* seen = contested.get();
      EXPECT_NE(seen, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace quorix_native::ufunc
