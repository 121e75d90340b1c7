/*
 * Tests FpModeGuard, which clears the flush bits of the thread's floating-point control register
 * for a scope and puts back on exit only those it cleared, leaving the other bits as the scope
 * left them. It also tests clear_flush_modes, which clears the flush bits without restoring them.
 * The fixture skips processors where flush_bits is zero. Otherwise it saves the register and
 * clears the flush bits before each test, then writes the saved value back afterward, so a test
 * that sets flush modes cannot leak them into later tests.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <stdexcept>

#include "numerics/fpmode.hpp"

namespace quorix_core::numerics {
namespace {

using fpmode::flush_bits;
using fpmode::read_control;
using fpmode::write_control;

// Restores the thread's control register after a test that changes it.
class FpModeGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (flush_bits() == 0) GTEST_SKIP() << "no flush-to-zero modes on this processor";
    saved_ = read_control();
    // Each test starts with every flush bit clear and sets exactly the state it needs.
    write_control(saved_ & ~flush_bits());
  }
  void TearDown() override {
    // The same check as SetUp keeps a skipped test from writing saved_, which is still zero then.
    if (flush_bits() != 0) write_control(saved_);
  }

  std::uint64_t saved_ = 0;
};

// Each flush bit separately, on this processor.
std::uint64_t low_bit(std::uint64_t bits) { return bits & (~bits + 1); }

TEST_F(FpModeGuardTest, ClearsAndRestoresOnlyTheSavedBits) {
  // x & (~x + 1) keeps only the lowest set bit, so 0b1010 gives 0b0010; second holds the remaining
  // flush bits and is zero on a processor with only one.
  const std::uint64_t first = low_bit(flush_bits());
  const std::uint64_t second = flush_bits() & ~first;
  for (const std::uint64_t set : {first, second, flush_bits()}) {
    const std::uint64_t entry = read_control() | set;
    write_control(entry);
    {
      FpModeGuard guard;
      EXPECT_EQ(read_control() & flush_bits(), 0u);
      EXPECT_EQ(read_control(), entry & ~flush_bits());  // other bits untouched
    }
    EXPECT_EQ(read_control(), entry);
    write_control(entry & ~flush_bits());
  }
}

TEST_F(FpModeGuardTest, SubnormalsSurviveInsideTheGuard) {
  write_control(read_control() | flush_bits());
  // volatile keeps the compiler from folding DBL_MIN / 2 at build time, so the division runs under
  // the live register; the result is subnormal and would become zero if a flush bit were still
  // set.
  volatile double tiny = DBL_MIN;
  {
    FpModeGuard guard;
    volatile double half = tiny / 2.0;
    EXPECT_GT(half, 0.0);
  }
}

// The guard finds no flush bit set on entry, so it has nothing to restore and the bit the scope
// set stays.
TEST_F(FpModeGuardTest, GuardEnteredWithBitsClearNeverSetsThem) {
  const std::uint64_t first = low_bit(flush_bits());
  {
    FpModeGuard guard;
    write_control(read_control() | first);  // the scope sets a bit
  }
  EXPECT_EQ(read_control() & flush_bits(), first);  // left as found
}

TEST_F(FpModeGuardTest, NestedGuardIsANoOpAndUnwindingRestores) {
  const std::uint64_t entry = read_control() | flush_bits();
  write_control(entry);
  try {
    FpModeGuard outer;
    {
      // The inner guard finds the bits already clear and restores nothing; the outer guard's
      // destructor runs while the exception unwinds and brings back entry.
      FpModeGuard inner;
    }
    EXPECT_EQ(read_control() & flush_bits(), 0u);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_control(), entry);
}

TEST_F(FpModeGuardTest, OtherBitsChangedInTheScopeAreKept) {
  // Rounding control (x86-64 MXCSR bits 13-14, AArch64 FPCR bits 22-23): a
  // change made inside the scope survives the restore of the flush bits.
#if defined(__x86_64__)
  const std::uint64_t rounding = std::uint64_t{3} << 13;
#elif defined(__aarch64__)
  const std::uint64_t rounding = std::uint64_t{3} << 22;
#else
  // Elsewhere no rounding bits are changed, and the check reduces to the plain restore.
  const std::uint64_t rounding = 0;
#endif
  const std::uint64_t entry = read_control() | flush_bits();
  write_control(entry);
  {
    FpModeGuard guard;
    write_control(read_control() | rounding);
  }
  EXPECT_EQ(read_control(), entry | rounding);
}

TEST_F(FpModeGuardTest, ClearFlushModesNeverRestores) {
  write_control(read_control() | flush_bits());
  // The test's own TearDown then restores the saved register.
  fpmode::clear_flush_modes();
  EXPECT_EQ(read_control() & flush_bits(), 0u);
}

}  // namespace
}  // namespace quorix_core::numerics
