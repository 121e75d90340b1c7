// Saved states of the transfer-matrix and band records, little-endian, no header:
//   PeriodicResidual: u64 n, M (n x 2n), S10 (n x n), the solve for (n, 2n);
//   BandsResidual: u64 n, period, 2n wavenumbers, the periodic state, the
//   eigen state of order 2n.
#include <cmath>
#include <utility>

#include "saved.hpp"
#include "smatrix/periodic/periodic.hpp"

namespace quorix_core::smatrix::periodic {

namespace codec = quorix_core::saved;

namespace {

// The n x n element count, or nothing when 2n or n^2 overflow.
bool squares(std::uint64_t n, std::uint64_t& n2) {
  // Rejects n = 0, any n of 2^62 or more, and any n whose square overflows; for n = 2^32, n * n
  // wraps, so the answer is false.
  return n != 0 && n < (std::uint64_t{1} << 62) && !__builtin_mul_overflow(n, n, &n2);
}

// The next `size` bytes as a state span.
Result<std::span<const std::uint8_t>> next_state(codec::Reader& reader, Result<std::uint64_t> size) {
  // An error from computing the size is passed through before any bytes are taken.
  if (!size) return std::move(size).error();
  return reader.raw(*size);
}

}  // namespace

Result<std::uint64_t> PeriodicResidual::state_size(std::uint64_t n) {
  std::uint64_t n2 = 0;
  if (!squares(n, n2)) return codec::invalid();
  Result<std::uint64_t> solve = linalg::SolveResidual::state_size(n, 2 * n);
  if (!solve) return solve;
  // 8 bytes for n, then 48 bytes per n^2: 32 for the 2n^2 entries of M and 16 for the n^2 entries
  // of S10, at 16 bytes per complex entry. For n = 2 this is 8 + 192, before the solve's bytes.
  return codec::StateSize().add(8).add(n2, 48).add(*solve).total();
}

Result<std::vector<std::uint8_t>> PeriodicResidual::save_state() const {
  // The size is computed first so the buffer is reserved once; the writes below follow the order
  // that state_size counts and from_state reads.
  Result<std::uint64_t> size = state_size(n());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  // The solve's bytes are produced before anything is written, so a failure there returns before
  // the buffer is filled.
  Result<std::vector<std::uint8_t>> solve = solve_.save_state();
  if (!solve) return std::move(solve).error();
  codec::write_usize(*out, n());
  codec::write_matrix(*out, top_rows_);
  codec::write_matrix(*out, s10_);
  out->insert(out->end(), solve->begin(), solve->end());
  return out;
}

Result<PeriodicResidual> PeriodicResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  Result<std::uint64_t> n = reader.usize();
  if (!n) return codec::invalid();
  Result<std::uint64_t> size = state_size(*n);
  if (!size) return std::move(size).error();
  // The whole span must have exactly the size implied by n, and this is checked before any matrix
  // is read.
  if (*size != state.size()) return codec::invalid();
  Result<Matrix> top = codec::read_matrix(reader, *n, 2 * *n);
  if (!top) return std::move(top).error();
  Result<Matrix> s10 = codec::read_matrix(reader, *n, *n);
  if (!s10) return std::move(s10).error();
  // The solve's slice is sized again from (n, 2n) and handed to the solve's own parser.
  Result<std::span<const std::uint8_t>> bytes = next_state(reader, linalg::SolveResidual::state_size(*n, 2 * *n));
  if (!bytes) return std::move(bytes).error();
  Result<linalg::SolveResidual> solve = linalg::SolveResidual::from_state(*bytes);
  if (!solve) return std::move(solve).error();
  // The restored solution must be n x 2n to match M.
  if (solve->x().rows() != *n || solve->x().cols() != 2 * *n) return codec::invalid();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return PeriodicResidual(std::move(*top), std::move(*s10), std::move(*solve));
}

Result<std::uint64_t> BandsResidual::state_size(std::uint64_t n) {
  std::uint64_t n2 = 0;
  // n is checked here as well, before the nested sizes are asked for.
  if (!squares(n, n2)) return codec::invalid();
  Result<std::uint64_t> transfer = PeriodicResidual::state_size(n);
  if (!transfer) return transfer;
  Result<std::uint64_t> eig = linalg::EigResidual::state_size(2 * n);
  if (!eig) return eig;
  // 16 bytes for n and the period, 32 per n for the 2n complex wavenumbers, then both nested
  // states. The eigen record has order 2n because T is 2n x 2n.
  return codec::StateSize().add(16).add(n, 32).add(*transfer).add(*eig).total();
}

Result<std::vector<std::uint8_t>> BandsResidual::save_state() const {
  // n is taken from the periodic record, so the saved n and that record always agree.
  const std::uint64_t n = periodic_.n();
  Result<std::uint64_t> size = state_size(n);
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  Result<std::vector<std::uint8_t>> transfer = periodic_.save_state();
  if (!transfer) return std::move(transfer).error();
  Result<std::vector<std::uint8_t>> eig = eig_.save_state();
  if (!eig) return std::move(eig).error();
  // Write order is n, period, wavenumbers, periodic state, eigen state, the same order from_state
  // reads.
  codec::write_usize(*out, n);
  codec::write_f64(*out, period_);
  codec::write_complexes(*out, wavenumbers_);
  out->insert(out->end(), transfer->begin(), transfer->end());
  out->insert(out->end(), eig->begin(), eig->end());
  return out;
}

Result<BandsResidual> BandsResidual::from_state(std::span<const std::uint8_t> state) {
  codec::Reader reader(state);
  Result<std::uint64_t> n = reader.usize();
  if (!n) return codec::invalid();
  Result<std::uint64_t> size = state_size(*n);
  if (!size) return std::move(size).error();
  // An exact match with the size implied by n is required before the period or any nested state is
  // read.
  if (*size != state.size()) return codec::invalid();
  Result<double> period = reader.f64();
  // The period must be finite and positive, so zero, negative, infinite and NaN values are
  // rejected.
  if (!period || !std::isfinite(*period) || !(*period > 0.0)) return codec::invalid();
  // The 2n wavenumbers are read one by one into a preallocated vector; any failed read becomes an
  // invalid-state error.
  Result<std::vector<Complex>> wavenumbers = numerics::memory::filled(2 * *n);
  if (!wavenumbers) return std::move(wavenumbers).error();
  for (Complex& k : *wavenumbers) {
    Result<Complex> read = codec::read_complex(reader);
    if (!read) return codec::invalid();
    k = *read;
  }
  // Each nested slice is cut to the size its type reports for this n and parsed on its own.
  Result<std::span<const std::uint8_t>> transfer_bytes = next_state(reader, PeriodicResidual::state_size(*n));
  if (!transfer_bytes) return std::move(transfer_bytes).error();
  Result<PeriodicResidual> transfer = PeriodicResidual::from_state(*transfer_bytes);
  if (!transfer) return std::move(transfer).error();
  Result<std::span<const std::uint8_t>> eig_bytes = next_state(reader, linalg::EigResidual::state_size(2 * *n));
  if (!eig_bytes) return std::move(eig_bytes).error();
  Result<linalg::EigResidual> eig = linalg::EigResidual::from_state(*eig_bytes);
  if (!eig) return std::move(eig).error();
  // Both nested records must agree with the outer n: the periodic one must have size n and the
  // eigen one order 2n.
  if (transfer->n() != *n || eig->order() != 2 * *n) return codec::invalid();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return BandsResidual(std::move(*transfer), std::move(*eig), std::move(*wavenumbers), *period);
}

}  // namespace quorix_core::smatrix::periodic
