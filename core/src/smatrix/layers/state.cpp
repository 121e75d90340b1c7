// Saved state of a LayerStackResidual, little-endian:
//   m (u64), n (u64), fixed_q (byte), ks (m pairs of complex), q (n pairs of
//   f64), thickness (m - 2 f64), then per channel the bottom interface state
//   (634) and m - 2 steps of 1539 bytes: kz_0, kz_1, phase_0, phase_1, the
//   kept blocks S00, S01, S11 (column-major), the AddResidual state (649) and
//   the interface state of the interface above (634).
#include <cmath>
#include <new>
#include <utility>

#include "saved.hpp"
#include "smatrix/layers/layer_stack.hpp"

namespace quorix_core::smatrix::layers {

namespace codec = quorix_core::saved;

namespace {

// Two u64 counts (16 bytes) and the fixed_q byte.
constexpr std::uint64_t header_bytes = 17;
constexpr std::uint64_t pair_bytes = 2 * codec::complex_bytes;
constexpr std::uint64_t transverse_bytes = 2 * codec::real_bytes;

void append(codec::Bytes& out, const std::vector<std::uint8_t>& part) { out.insert(out.end(), part.begin(), part.end()); }

Status write_interface(codec::Bytes& out, const InterfaceResidual& record) {
  Result<std::vector<std::uint8_t>> bytes = record.save_state();
  if (!bytes) return std::move(bytes).error();
  append(out, *bytes);
  return {};
}

Result<InterfaceResidual> read_interface(codec::Reader& reader) {
  // Every interface state has the same fixed length, so the reader takes exactly that many bytes.
  Result<std::span<const std::uint8_t>> bytes = reader.raw(interface_state_bytes);
  if (!bytes) return std::move(bytes).error();
  return InterfaceResidual::from_state(*bytes);
}

// Reads in the order save_state writes: kz_0, kz_1, phase_0 and phase_1, then three column-major
// blocks of four complexes, the AddResidual state for dimension 2, and last the interface above.
Result<Step> read_step(codec::Reader& reader, Channel& channel) {
  Complex values[4];
  for (Complex& v : values) {
    Result<Complex> z = codec::read_complex(reader);
    if (!z) return std::move(z).error();
    v = *z;
  }
  std::array<Block, 3> below;
  for (Block& block : below)
    for (Complex& v : block.entries) {
      Result<Complex> z = codec::read_complex(reader);
      if (!z) return std::move(z).error();
      v = *z;
    }
  Result<std::uint64_t> add_bytes = compose::AddResidual::state_size(2);
  if (!add_bytes) return std::move(add_bytes).error();
  Result<std::span<const std::uint8_t>> add_state = reader.raw(*add_bytes);
  if (!add_state) return std::move(add_state).error();
  Result<compose::AddResidual> add = compose::AddResidual::from_state(*add_state);
  if (!add) return std::move(add).error();
  // Beyond its byte length, the decoded residual itself must report dimension 2.
  if (add->n() != 2) return codec::invalid();
  Result<InterfaceResidual> above = read_interface(reader);
  if (!above) return std::move(above).error();
  Step step;
  step.interface = *above;
  step.below = below;
  // A residual that fits the inline form goes into step.junction; any other is owned by the
  // channel, and keep_general points step.general at it. That pointer stays valid when the step is
  // copied into channel.steps.
  if (!junction_from_residual(*add, step.junction))
    if (Status st = keep_general(channel, std::move(*add), step); !st) return std::move(st).error();
  step.kz = {values[0], values[1]};
  step.phase = {values[2], values[3]};
  return step;
}

}  // namespace

// For example, m = 3 and n = 1 give 17 + 32·3 + 16 + 8 + (634 + 1539) = 2310 bytes, using the
// layout counts in the header comment.
Result<std::uint64_t> LayerStackResidual::state_size(std::uint64_t m, std::uint64_t n) {
  if (m < 2 || n < 1) return codec::invalid();
  std::uint64_t steps_bytes = 0;
  std::uint64_t channel_bytes = 0;
  // m - 2 cannot wrap after the check above, and an overflowing product or sum is rejected rather
  // than wrapped.
  if (__builtin_mul_overflow(m - 2, step_state_bytes, &steps_bytes) ||
      __builtin_add_overflow(steps_bytes, interface_state_bytes, &channel_bytes)) {
    return codec::invalid();
  }
  return codec::StateSize()
      .add(header_bytes)
      .add(m, pair_bytes)
      .add(n, transverse_bytes)
      .add(m - 2, codec::real_bytes)
      .add(n, channel_bytes)
      .total();
}

// The write order must match from_state and read_step exactly; the size is computed first so the
// buffer is reserved once.
Result<std::vector<std::uint8_t>> LayerStackResidual::save_state() const {
  Result<std::uint64_t> size = state_size(ks_.size(), channels_.size());
  if (!size) return std::move(size).error();
  Result<codec::Bytes> out = codec::reserve_state(*size);
  if (!out) return std::move(out).error();
  codec::write_usize(*out, ks_.size());
  codec::write_usize(*out, channels_.size());
  codec::write_byte(*out, fixed_q_ ? 1 : 0);
  for (const Pair& pair : ks_) codec::write_complexes(*out, pair);
  for (const Transverse& v : q_) {
    codec::write_f64(*out, v[0]);
    codec::write_f64(*out, v[1]);
  }
  for (double t : thickness_) codec::write_f64(*out, t);
  for (const Channel& channel : channels_) {
    if (Status st = write_interface(*out, channel.interface); !st) return std::move(st).error();
    for (const Step& step : channel.steps) {
      codec::write_complexes(*out, step.kz);
      codec::write_complexes(*out, step.phase);
      for (const Block& block : step.below) codec::write_matrix(*out, block.view());
      // A general step writes its own AddResidual state, and an inline one writes the same layout
      // through write_junction, so readers see one format.
      if (step.general) {
        Result<std::vector<std::uint8_t>> add = step.general->save_state();
        if (!add) return std::move(add).error();
        append(*out, *add);
      } else {
        write_junction(*out, step.junction);
      }
      if (Status st = write_interface(*out, step.interface); !st) return std::move(st).error();
    }
  }
  return out;
}

Result<LayerStackResidual> LayerStackResidual::from_state(std::span<const std::uint8_t> state) {
  // Guarantees bytes for the two usize reads, which are dereferenced without a check.
  if (state.size() < 16) return codec::invalid();
  codec::Reader reader(state);
  const std::uint64_t m = *reader.usize();
  const std::uint64_t n = *reader.usize();
  Result<std::uint64_t> size = state_size(m, n);
  if (!size) return std::move(size).error();
  // The length must match exactly, so a huge m or n is rejected before any vector is sized from
  // it.
  if (*size != state.size()) return codec::invalid();
  Result<bool> fixed_q = codec::read_flag(reader);
  if (!fixed_q) return std::move(fixed_q).error();

  // The exact length bounds m and n by the bytes at hand before anything is allocated.
  std::vector<Pair> ks(m);
  for (Pair& pair : ks)
    for (Complex& k : pair) {
      Result<Complex> z = codec::read_complex(reader);
      if (!z) return std::move(z).error();
      k = *z;
    }
  std::vector<Transverse> q(n);
  for (Transverse& v : q)
    for (double& x : v) {
      Result<double> r = codec::read_f64(reader);
      if (!r) return std::move(r).error();
      x = *r;
    }
  std::vector<double> thickness(m - 2);
  for (double& t : thickness) {
    Result<double> r = codec::read_f64(reader);
    // The negated comparison also rejects NaN thicknesses.
    if (!r || !(*r >= 0.0)) return codec::invalid();
    t = *r;
  }
  std::vector<Channel> channels;
  channels.reserve(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    Result<InterfaceResidual> bottom = read_interface(reader);
    if (!bottom) return std::move(bottom).error();
    Channel channel{std::move(*bottom), {}, {}};
    channel.steps.reserve(m - 2);
    // Runs m - 2 times, one step for each interior layer, matching the reserve above.
    for (std::uint64_t j = 2; j < m; ++j) {
      Result<Step> step = read_step(reader, channel);
      if (!step) return std::move(step).error();
      channel.steps.push_back(std::move(*step));
    }
    channels.push_back(std::move(channel));
  }
  // Fails if any bytes remain unread.
  if (Status done = reader.finish(); !done) return std::move(done).error();
  return LayerStackResidual(std::move(ks), std::move(q), std::move(thickness), std::move(channels), *fixed_q);
}

}  // namespace quorix_core::smatrix::layers
