/*
 * Reads and writes the calling thread's floating-point control register to turn the flush-to-zero
 * modes off, using per-processor bit masks and register access; on other processors every
 * operation does nothing. FpModeGuard clears the bits it finds set and, at destruction, restores
 * only those bits, while clear_flush_modes clears them once and never restores them.
 */
#include "numerics/fpmode.hpp"

namespace quorix_core::numerics {

namespace fpmode {

#if defined(__x86_64__)
// MXCSR: flush-to-zero (bit 15) and denormals-are-zero (bit 6).
static constexpr std::uint64_t flush_mask = (std::uint64_t{1} << 15) | (std::uint64_t{1} << 6);
static constexpr std::uint64_t results_bit = std::uint64_t{1} << 15;

std::uint64_t read_control() noexcept {
  std::uint32_t csr = 0;
  asm volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}

void write_control(std::uint64_t value) noexcept {
  // MXCSR holds 32 bits, so only the low half of value is written.
  std::uint32_t csr = static_cast<std::uint32_t>(value);
  asm volatile("ldmxcsr %0" : : "m"(csr));
}
#elif defined(__aarch64__)
// FPCR: flush-to-zero (FZ, bit 24) and flush inputs to zero (FIZ, bit 0).
static constexpr std::uint64_t flush_mask = (std::uint64_t{1} << 24) | std::uint64_t{1};
static constexpr std::uint64_t results_bit = std::uint64_t{1} << 24;

std::uint64_t read_control() noexcept {
  std::uint64_t fpcr = 0;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  return fpcr;
}

void write_control(std::uint64_t value) noexcept { asm volatile("msr fpcr, %0" : : "r"(value)); }
#else
static constexpr std::uint64_t flush_mask = 0;
static constexpr std::uint64_t results_bit = 0;

std::uint64_t read_control() noexcept { return 0; }
void write_control(std::uint64_t) noexcept {}
#endif

std::uint64_t flush_bits() noexcept { return flush_mask; }
std::uint64_t flush_results_bit() noexcept { return results_bit; }

void clear_flush_modes() noexcept {
  const std::uint64_t control = read_control();
  // The register is written only when a bit is set, so an already clear register is left
  // untouched.
  if ((control & flush_mask) != 0) write_control(control & ~flush_mask);
}

}  // namespace fpmode

FpModeGuard::FpModeGuard() noexcept {
  const std::uint64_t control = fpmode::read_control();
  saved_ = control & fpmode::flush_bits();
  if (saved_ != 0) fpmode::write_control(control & ~fpmode::flush_bits());
}

FpModeGuard::~FpModeGuard() {
  if (saved_ == 0) return;
  const std::uint64_t control = fpmode::read_control();
  // Example on x86-64: with only FTZ (0x8000) saved and control at 0x1F80, restored is 0x9F80, and
  // every other bit keeps its current value.
  const std::uint64_t restored = (control & ~fpmode::flush_bits()) | saved_;
  if (restored != control) fpmode::write_control(restored);
}

}  // namespace quorix_core::numerics
