/*
 * Builds each transverse channel's 2 x 2-block S-matrix of a planar stack, together with the
 * record needed for derivatives. It starts from the bottom interface, then for every interior
 * layer stores kz, the phase and the unpropagated blocks in a Step, propagates, and takes the star
 * product with the interface above. star_product first tries the inline junction and otherwise
 * falls back to compose::add, whose residual keep_general hands to the channel while the step
 * keeps a non-owning pointer. layer_stack validates the inputs, runs the channels in parallel into
 * preallocated slots and packs the records into a LayerStackResidual; the gradient helpers add
 * cotangents index by index.
 */
#include "smatrix/layers/layer_stack.hpp"

#include <cmath>
#include <new>
#include <type_traits>
#include <utility>

#include "numerics/parallel.hpp"

namespace quorix_core::smatrix::layers {

// Step holds only a non-owning pointer to its general junction; the AddResidual itself is owned by
// Channel::general, so steps need no destructor.
static_assert(std::is_trivially_destructible_v<Step>);

namespace {

// The result of one channel as it travels from the parallel worker to its slot: the final S-matrix
// and the cascade record.
struct ChannelStack {
  SMatrixBlocks s;
  Channel channel;
};

// Media j and j + 1 as the (lower, upper) pair of an interface.
interface::MediumWavenumbers media_pair(const std::vector<Pair>& ks, std::size_t j) { return {ks[j], ks[j + 1]}; }

// Block b of R = A^-1 B: rows 2 floor(b / 2) + {0, 1}, columns 2 (b mod 2) + {0, 1}.
Blocks interface_blocks(const interface::Matrix4& r) {
  // r is a 4 x 4 column-major array, so entry (row, col) sits at row + 4 col; for example b = 2
  // takes rows 2, 3 and columns 0, 1, and b = 3 takes rows 2, 3 and columns 2, 3.
  Blocks s;
  for (std::size_t b = 0; b < 4; ++b) {
    const std::size_t row = 2 * (b / 2), col = 2 * (b % 2);
    for (std::size_t j = 0; j < 2; ++j)
      for (std::size_t i = 0; i < 2; ++i) s[b](i, j) = r[(row + i) + 4 * (col + j)];
  }
  return s;
}

// The star product of the propagated stack s with the interface above, into s;
// the general form when the inline one does not cover the junction.
Status star_product(Blocks& s, const Blocks& upper, Step& step, Channel& channel) {
  // On success s already holds the product and step.junction its record, and step.general stays
  // null, which is how save_state tells the two forms apart; on failure s is unchanged, so the
  // conversion below starts from the propagated blocks.
  if (junction_add(s, upper, step.junction)) return {};
  Result<SMatrixBlocks> lower_blocks = to_smatrix(s);
  if (!lower_blocks) return std::move(lower_blocks).error();
  Result<SMatrixBlocks> upper_blocks = to_smatrix(upper);
  if (!upper_blocks) return std::move(upper_blocks).error();
  Result<compose::Add> sum = compose::add(std::move(*lower_blocks), std::move(*upper_blocks));
  if (!sum) return std::move(sum).error();
  // The residual is handed to the channel before s is overwritten; if keeping it fails, its error
  // is returned.
  if (Status st = keep_general(channel, std::move(sum->residual), step); !st) return st;
  from_smatrix(sum->s, s);
  return {};
}

// Relies on the sizes that layer_stack checks: zs has m entries and thickness has m - 2, and
// steps[j - 1] belongs to interior medium j; with m = 2 the loop is empty and only the bottom
// interface remains.
Result<ChannelStack> stack_channel(const std::vector<Pair>& ks, std::span<const Complex> zs, const Transverse& q,
                                   std::span<const double> thickness, std::uint64_t axis, bool fixed_q) {
  Channel channel;
  if (Status st = interface::interface_record(media_pair(ks, 0), {zs[0], zs[1]}, q, axis, fixed_q, channel.interface);
      !st)
    return std::move(st).error();
  Blocks s = interface_blocks(channel.interface.channel_smatrix());
  // The fallible reservation comes first, so an allocation failure becomes a Status, and the
  // resize then fills value-initialised steps whose general pointer is null.
  if (Status st = numerics::memory::try_reserve(channel.steps, thickness.size()); !st) return std::move(st).error();
  channel.steps.resize(thickness.size());
  for (std::size_t j = 1; j + 1 < ks.size(); ++j) {
    Step& step = channel.steps[j - 1];
    const double t = thickness[j - 1];
    step.kz = {normal_wavenumber(ks[j][0], q), normal_wavenumber(ks[j][1], q)};
    step.phase = {layer_phase(step.kz[0], t), layer_phase(step.kz[1], t)};
    // Only S00, S01 and S11 are saved, because propagation leaves S10 untouched.
    step.below = {s[0], s[1], s[3]};
    // Applies p_j = exp(i kz_j t) to s: S00 on its rows, S01 on both sides and S11 on its columns.
    propagate_in_place(s, step.phase);
    Status above = interface::interface_record(media_pair(ks, j), {zs[j], zs[j + 1]}, q, axis, fixed_q, step.interface);
    if (!above) return std::move(above).error();
    if (Status st = star_product(s, interface_blocks(step.interface.channel_smatrix()), step, channel); !st)
      return std::move(st).error();
  }
  Result<SMatrixBlocks> out = to_smatrix(s);
  if (!out) return std::move(out).error();
  return ChannelStack{std::move(*out), std::move(channel)};
}

}  // namespace

// kz^2 = k^2 - q_a^2 - q_b^2 with q real: real part (-q_b^2) + ((-q_a^2) + Re k^2 - Im k^2),
// imaginary part 2 Re k Im k; the root is negated into the upper half plane.
Complex normal_wavenumber(Complex k, const Transverse& q) {
  // For example, k = 2 + i and q = (1, 0) give real = -0 + ((-1 + 4) - 1) = 2 and imaginary = 4,
  // so kz = sqrt(2 + 4i); the fixed order of the sums decides the rounding.
  const double real = -(q[1] * q[1]) + ((-(q[0] * q[0]) + k.re * k.re) - k.im * k.im);
  const double imaginary = 2.0 * k.re * k.im;
  Complex kz = numerics::complex_sqrt(Complex{real, imaginary});
  if (kz.im < 0.0) kz = -kz;
  return kz;
}

// exp of (-t Im kz) + i (t Re kz).
Complex layer_phase(Complex kz, double t) { return numerics::exp(Complex{-t * kz.im, t * kz.re}); }

// The slot is reserved first, so the push_back cannot fail after step.general is set; the pointer
// stays valid when the vector reallocates, because the vector moves only the unique_ptr and not
// the AddResidual it points to.
Status keep_general(Channel& channel, compose::AddResidual residual, Step& step) {
  if (Status st = numerics::memory::try_reserve(channel.general, channel.general.size() + 1); !st) return st;
  std::unique_ptr<compose::AddResidual> kept(new (std::nothrow) compose::AddResidual(std::move(residual)));
  if (!kept) return Error::out_of_memory(1, sizeof(compose::AddResidual));
  step.general = kept.get();
  channel.general.push_back(std::move(kept));
  return {};
}

Result<LayerStack> layer_stack(std::vector<Pair> ks, std::span<const Complex> zs, std::vector<Transverse> q,
                               std::span<const double> thickness, std::uint64_t axis, bool fixed_q) {
  const std::size_t m = ks.size();
  // Requiring m >= 2 also keeps m - 2 from wrapping; a NaN or infinite thickness fails
  // std::isfinite.
  bool valid = m >= 2 && zs.size() == m && thickness.size() == m - 2 && !q.empty();
  for (double t : thickness) valid = valid && std::isfinite(t) && t >= 0.0;
  if (!valid) return Error::invalid(layers_input_text);

  // The map of channel_map.hpp, each channel's S-matrix and record moved straight into their slots.
  LayerStack out;
  // Sized up front so that each callback writes only its own index c.
  out.s.resize(q.size());
  // The records' pages faulted in on the pool, so that the calling thread only clears warm memory.
  Result<std::vector<Channel>> slots = numerics::parallel::try_slots<Channel>(q.size(), true);
  if (!slots) return std::move(slots).error();
  std::vector<Channel>& records = *slots;
  // Captures ks and q by reference, so both are moved into the residual only after all channels
  // have finished.
  auto channel = [&](std::size_t c) { return stack_channel(ks, zs, q[c], thickness, axis, fixed_q); };
  // Any channel's error ends the call; otherwise each finished channel's S-matrix and record are
  // moved into index c.
  Status status = numerics::parallel::each_value(numerics::parallel::Chunks(q.size(), 1), true,
                                                 numerics::parallel::Guard::cleared, channel,
                                                 [&](std::size_t c, ChannelStack&& value) {
                                                   out.s[c] = std::move(value.s);
                                                   records[c] = std::move(value.channel);
                                                 });
  if (!status) return std::move(status).error();
  out.residual = LayerStackResidual(std::move(ks), std::move(q), std::vector<double>(thickness.begin(), thickness.end()),
                                    std::move(records), fixed_q);
  return out;
}

// q is left empty for the caller to size to the channel count; the guard keeps media - 2 from
// wrapping when media < 2.
LayerStackGradient LayerStackGradient::zero(std::size_t media) {
  LayerStackGradient g;
  g.ks.assign(media, Pair{});
  g.zs.assign(media, Complex{});
  g.thickness.assign(media >= 2 ? media - 2 : 0, 0.0);
  return g;
}

// g.ks holds (k_0, k_1) of medium j followed by (k_0, k_1) of medium j + 1, and g.zs holds the
// impedance below then above; j + 1 must be a valid medium index.
void LayerStackGradient::add_interface(std::size_t j, Transverse& slot, const InterfaceGradient& g) {
  ks[j][0] += g.ks[0];
  ks[j][1] += g.ks[1];
  ks[j + 1][0] += g.ks[2];
  ks[j + 1][1] += g.ks[3];
  zs[j] += g.zs[0];
  zs[j + 1] += g.zs[1];
  slot[0] += g.q[0];
  slot[1] += g.q[1];
}

// part must have at least as many ks, zs and thickness entries as this gradient; q is summed only
// over the indices both gradients have.
void LayerStackGradient::merge(const LayerStackGradient& part) {
  for (std::size_t j = 0; j < ks.size(); ++j) {
    ks[j][0] += part.ks[j][0];
    ks[j][1] += part.ks[j][1];
  }
  for (std::size_t j = 0; j < zs.size(); ++j) zs[j] += part.zs[j];
  for (std::size_t c = 0; c < q.size() && c < part.q.size(); ++c) {
    q[c][0] += part.q[c][0];
    q[c][1] += part.q[c][1];
  }
  for (std::size_t j = 0; j < thickness.size(); ++j) thickness[j] += part.thickness[j];
}

}  // namespace quorix_core::smatrix::layers
