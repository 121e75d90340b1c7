#include "smatrix/layers/layer_stack.hpp"

#include <cmath>
#include <utility>

#include "numerics/parallel.hpp"

namespace quorix_core::smatrix::layers {

namespace {

struct ChannelStack {
  SMatrixBlocks s;
  Channel channel;
};

// Media j and j + 1 as the (lower, upper) pair of an interface.
interface::MediumWavenumbers media_pair(const std::vector<Pair>& ks, std::size_t j) { return {ks[j], ks[j + 1]}; }

Result<ChannelStack> stack_channel(const std::vector<Pair>& ks, std::span<const Complex> zs, const Transverse& q,
                                   std::span<const double> thickness, std::uint64_t axis, bool fixed_q) {
  Result<interface::Interface> bottom = interface::interface(media_pair(ks, 0), {zs[0], zs[1]}, q, axis, fixed_q);
  if (!bottom) return std::move(bottom).error();
  SMatrixBlocks s = std::move(bottom->s);
  std::vector<Step> steps;
  steps.reserve(thickness.size());
  for (std::size_t j = 1; j + 1 < ks.size(); ++j) {
    const double t = thickness[j - 1];
    const Pair kz{normal_wavenumber(ks[j][0], q), normal_wavenumber(ks[j][1], q)};
    const Pair phase{layer_phase(kz[0], t), layer_phase(kz[1], t)};
    Propagated propagated = propagate(std::move(s), phase);
    Result<interface::Interface> above = interface::interface(media_pair(ks, j), {zs[j], zs[j + 1]}, q, axis, fixed_q);
    if (!above) return std::move(above).error();
    Result<compose::Add> sum = compose::add(std::move(propagated.s), std::move(above->s));
    if (!sum) return std::move(sum).error();
    s = std::move(sum->s);
    steps.emplace_back(std::move(above->residual), propagated.below, std::move(sum->residual), kz, phase);
  }
  return ChannelStack{std::move(s), Channel{std::move(bottom->residual), std::move(steps)}};
}

}  // namespace

// kz^2 = k^2 - q_a^2 - q_b^2 with q real: real part (-q_b^2) + ((-q_a^2) + Re k^2 - Im k^2),
// imaginary part 2 Re k Im k; the root is negated into the upper half plane.
Complex normal_wavenumber(Complex k, const Transverse& q) {
  const double real = -(q[1] * q[1]) + ((-(q[0] * q[0]) + k.re * k.re) - k.im * k.im);
  const double imaginary = 2.0 * k.re * k.im;
  Complex kz = numerics::complex_sqrt(Complex{real, imaginary});
  if (kz.im < 0.0) kz = -kz;
  return kz;
}

// exp of (-t Im kz) + i (t Re kz).
Complex layer_phase(Complex kz, double t) { return numerics::exp(Complex{-t * kz.im, t * kz.re}); }

Result<LayerStack> layer_stack(std::vector<Pair> ks, std::span<const Complex> zs, std::vector<Transverse> q,
                               std::span<const double> thickness, std::uint64_t axis, bool fixed_q) {
  const std::size_t m = ks.size();
  bool valid = m >= 2 && zs.size() == m && thickness.size() == m - 2 && !q.empty();
  for (double t : thickness) valid = valid && std::isfinite(t) && t >= 0.0;
  if (!valid) return Error::invalid(layers_input_text);

  // The map of channel_map.hpp, each channel's S-matrix and record moved straight into their slots.
  LayerStack out;
  out.s.resize(q.size());
  std::vector<Channel> records(q.size());
  auto channel = [&](std::size_t c) { return stack_channel(ks, zs, q[c], thickness, axis, fixed_q); };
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

LayerStackGradient LayerStackGradient::zero(std::size_t media) {
  LayerStackGradient g;
  g.ks.assign(media, Pair{});
  g.zs.assign(media, Complex{});
  g.thickness.assign(media >= 2 ? media - 2 : 0, 0.0);
  return g;
}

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
