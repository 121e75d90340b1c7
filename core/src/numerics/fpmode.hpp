// Scoped guard that keeps the processor's flush-to-zero modes off, so that
// subnormal numbers survive native work even when the caller flushes them.
//
// x86-64: MXCSR bits FTZ (15, flush results to zero) and DAZ (6, treat
// subnormal inputs as zero). AArch64: FPCR bits FZ (24) and FIZ (0). On other
// processors the guard does nothing.
#pragma once

#include <cstdint>

namespace quorix_core::numerics {

namespace fpmode {

// The flush-to-zero bits of this processor's control register (0 when none).
std::uint64_t flush_bits() noexcept;
// The one bit that flushes subnormal results to zero (x86-64 FTZ, AArch64 FZ;
// 0 elsewhere), as host array compilers set it.
std::uint64_t flush_results_bit() noexcept;
// The floating-point control register of the calling thread.
std::uint64_t read_control() noexcept;
void write_control(std::uint64_t value) noexcept;
// Clears the flush-to-zero bits once, never restoring them (worker start).
void clear_flush_modes() noexcept;

}  // namespace fpmode

// On entry clears the flush-to-zero bits when either is set; on exit (also
// when unwinding) sets again exactly the bits that were set on entry, leaving
// every other bit as found. A guard made with both bits clear does nothing at
// exit. The control register is written only when its value changes.
class FpModeGuard {
 public:
  FpModeGuard() noexcept;
  ~FpModeGuard();
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  std::uint64_t saved_;  // the flush bits as found on entry; other bits 0
};

}  // namespace quorix_core::numerics
