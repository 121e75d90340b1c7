// The floating-point mode guard of every Python entry point: the flush-to-zero
// modes are off while native code runs, and the caller's modes come back after.
//
// x86-64: MXCSR bits FTZ (15) and DAZ (6). AArch64: FPCR bits FZ (24) and FIZ (0).
// Other processors: no flush modes, the guard does nothing.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace quorix_native {

namespace fpmode {

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::uint64_t flush_bits = (1u << 15) | (1u << 6);
inline std::uint64_t read_control() noexcept { return _mm_getcsr(); }
inline void write_control(std::uint64_t value) noexcept { _mm_setcsr(static_cast<unsigned>(value)); }
#elif defined(__aarch64__)
inline constexpr std::uint64_t flush_bits = (std::uint64_t{1} << 24) | 1u;
inline std::uint64_t read_control() noexcept {
  std::uint64_t value;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(value));
  return value;
}
inline void write_control(std::uint64_t value) noexcept { __asm__ __volatile__("msr fpcr, %0" : : "r"(value)); }
#else
inline constexpr std::uint64_t flush_bits = 0;
inline std::uint64_t read_control() noexcept { return 0; }
inline void write_control(std::uint64_t) noexcept {}
#endif

}  // namespace fpmode

// On entry clears the flush bits when either is set; on exit sets again exactly
// the bits found on entry. The register is written only when its value changes,
// so a caller with both bits clear never has it written.
class FpModeGuard {
 public:
  FpModeGuard() noexcept {
    const std::uint64_t control = fpmode::read_control();
    saved_ = control & fpmode::flush_bits;
    if (saved_ != 0) fpmode::write_control(control & ~fpmode::flush_bits);
  }
  ~FpModeGuard() {
    if (saved_ == 0) return;
    const std::uint64_t control = fpmode::read_control();
    const std::uint64_t restored = (control & ~fpmode::flush_bits) | saved_;
    if (restored != control) fpmode::write_control(restored);
  }
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace quorix_native
