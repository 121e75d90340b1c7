// Forward and reverse derivatives of the layer-stack cascade, read from the
// per-channel records; nothing of the forward pass is recomputed.
//
// Layer phases p = exp(i kz t) with kz^2 = k^2 - |q|^2:
//   dkz = (k dk - q.dq) conj(kz) / |kz|^2,  dp = i p (kz dt + dkz t).
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "smatrix/layers/channel_map.hpp"
#include "smatrix/layers/layer_stack.hpp"

namespace quorix_core::smatrix::layers {

namespace {

using interface::InterfaceTangents;
using numerics::conj;
using numerics::is_finite;
using numerics::norm_sqr;
using numerics::times_i;

InterfaceTangents interface_tangents(std::span<const Pair> dks, std::span<const Complex> dzs, std::size_t j,
                                     const Transverse& dq) {
  return {{dks[j][0], dks[j][1], dks[j + 1][0], dks[j + 1][1]}, {dzs[j], dzs[j + 1]}, dq};
}

bool tangents_valid(std::span<const Pair> dks, std::span<const Complex> dzs, std::span<const Transverse> dq,
                    std::span<const double> dthickness) {
  for (const Pair& pair : dks)
    if (!is_finite(pair[0]) || !is_finite(pair[1])) return false;
  for (Complex z : dzs)
    if (!is_finite(z)) return false;
  for (const Transverse& v : dq)
    if (!std::isfinite(v[0]) || !std::isfinite(v[1])) return false;
  for (double t : dthickness)
    if (!std::isfinite(t)) return false;
  return true;
}

// The tangent of a step's star product.
Result<SMatrixBlocks> step_pushforward(const Step& step, const SMatrixBlocks& lower, const SMatrixBlocks& upper) {
  if (step.general) return step.general->pushforward(lower, upper);
  Blocks dl, du, out;
  from_smatrix(lower, dl);
  from_smatrix(upper, du);
  if (Status st = junction_pushforward(step.junction, dl, du, out); !st) return std::move(st).error();
  return to_smatrix(out);
}

// Blocks of `side` as the inline ones, allocated only when not 2 x 2 already.
Status assign_blocks(SMatrixBlocks& side, const Blocks& values) {
  for (std::size_t b = 0; b < 4; ++b) {
    Matrix& block = side[b];
    if (block.rows() != 2 || block.cols() != 2) {
      Result<Matrix> fresh = numerics::memory::zeros(2, 2);
      if (!fresh) return std::move(fresh).error();
      block = std::move(*fresh);
    }
    for (std::size_t k = 0; k < 4; ++k) block.data()[k] = values[b].entries[k];
  }
  return {};
}

// The cotangents of both sides of a step's star product into `split`, whose blocks are reused.
Status step_pullback(const Step& step, const SMatrixBlocks& cotangent, compose::AddGradient& split) {
  if (step.general) return step.general->pullback_into(cotangent, split);
  Blocks c, lower, upper;
  from_smatrix(cotangent, c);
  if (Status st = junction_pullback(step.junction, c, lower, upper); !st) return st;
  if (Status st = assign_blocks(split.lower, lower); !st) return st;
  return assign_blocks(split.upper, upper);
}

// One medium's side of an interface in the backward pass, with its port-matrix weights.
struct PortSide {
  const InterfaceResidual* record = nullptr;
  std::size_t side = 0;    // 0 lower, 1 upper medium of the interface
  std::size_t medium = 0;  // its index in the stack
  interface::PortMatrix<Complex> weights{};
};

// Whether two sides describe the same port matrix (bit for bit the same inputs).
bool same_port(const PortSide& a, const PortSide& b) {
  const InterfaceResidual &x = *a.record, &y = *b.record;
  return std::memcmp(&x.ks()[a.side], &y.ks()[b.side], sizeof(Pair)) == 0 &&
         std::memcmp(&x.zs()[a.side], &y.zs()[b.side], sizeof(Complex)) == 0 &&
         std::memcmp(&x.q(), &y.q(), sizeof(Transverse)) == 0 && x.axis() == y.axis() && x.free_q() == y.free_q();
}

// The cotangents of a port matrix's inputs for its weights, added to the medium and the q slot.
// `frame` is that of the channel's q, used for a normal along z and the same q.
Status pull_port(LayerStackGradient& acc, Transverse& slot, const PortSide& p,
                 const pw::polarization::TransverseFrame* frame, const Transverse& q) {
  const InterfaceResidual& r = *p.record;
  if (r.axis() != 2 || std::memcmp(&r.q(), &q, sizeof(Transverse)) != 0) frame = nullptr;
  interface::PortGradient g{};
  if (Status st = interface::port_boundary_pullback(r.ks()[p.side], r.q(), r.axis(), r.zs()[p.side], r.free_q(),
                                                    p.weights, g, frame);
      !st)
    return st;
  acc.ks[p.medium][0] += g.k[0];
  acc.ks[p.medium][1] += g.k[1];
  acc.zs[p.medium] += g.z;
  slot[0] += g.q[0].re;
  slot[1] += g.q[1].re;
  return {};
}

}  // namespace

Result<std::vector<SMatrixBlocks>> LayerStackResidual::pushforward(std::span<const Pair> dks,
                                                                   std::span<const Complex> dzs,
                                                                   std::span<const Transverse> dq,
                                                                   std::span<const double> dthickness) const {
  const std::size_t m = ks_.size();
  if (dks.size() != m || dzs.size() != m || dq.size() != q_.size() || dthickness.size() != thickness_.size() ||
      !tangents_valid(dks, dzs, dq, dthickness)) {
    return Error::invalid(tangents_text);
  }

  auto channel_tangent = [&](std::size_t c) -> Result<SMatrixBlocks> {
    const Channel& channel = channels_[c];
    const Transverse& q = q_[c];
    const Transverse d_q = fixed_q_ ? Transverse{0.0, 0.0} : dq[c];
    Result<SMatrixBlocks> ds = channel.interface.pushforward(interface_tangents(dks, dzs, 0, d_q));
    if (!ds) return ds;
    for (std::size_t j = 1; j + 1 < m; ++j) {
      const Step& step = channel.steps[j - 1];
      const double t = thickness_[j - 1];
      const double dt = dthickness[j - 1];
      Pair dphase{};
      for (std::size_t p = 0; p < 2; ++p) {
        const Complex kz = step.kz[p];
        const Complex dkz = ((ks_[j][p] * dks[j][p] - Complex{q[0] * d_q[0] + q[1] * d_q[1]}) * conj(kz)) / norm_sqr(kz);
        dphase[p] = times_i(step.phase[p]) * (kz * dt + dkz * t);
      }
      SMatrixBlocks& below = *ds;
      SMatrixBlocks propagated;
      Result<Matrix> d00 = phase_rows_tangent(dphase, step.below[0], step.phase, below[0]);
      if (!d00) return std::move(d00).error();
      Result<Matrix> d01 = phase_sandwich_tangent(dphase, step.phase, step.below[1], below[1]);
      if (!d01) return std::move(d01).error();
      Result<Matrix> d11 = phase_columns_tangent(below[3], step.phase, step.below[2], dphase);
      if (!d11) return std::move(d11).error();
      propagated[0] = std::move(*d00);
      propagated[1] = std::move(*d01);
      propagated[2] = std::move(below[2]);
      propagated[3] = std::move(*d11);
      Result<SMatrixBlocks> di = step.interface.pushforward(interface_tangents(dks, dzs, j, d_q));
      if (!di) return di;
      ds = step_pushforward(step, propagated, *di);
      if (!ds) return ds;
    }
    return ds;
  };
  return map_channels(channels_.size(), channel_tangent);
}

Status channel_backward_pass(LayerStackGradient& acc, const LayerStackResidual& shared, const PullbackItem& item) {
  const Channel& channel = *item.record;
  const Transverse& q = shared.q()[item.channel];
  Transverse& slot = *item.slot;
  const SMatrixBlocks* g = item.cotangent;
  // The cotangent of the stack under the current step, and the split of the
  // step's star product; their blocks are reused from step to step.
  SMatrixBlocks below;
  compose::AddGradient split;
  // A medium between two interfaces has one port matrix: its weights from the
  // interface above wait for those from the interface below, and the sum is
  // pulled back once.
  std::optional<pw::polarization::TransverseFrame> frame;
  if (channel.interface.axis() == 2) frame.emplace(pw::polarization::TransverseFrame::create(q[0], q[1]));
  const pw::polarization::TransverseFrame* shared_frame = frame ? &*frame : nullptr;
  PortSide pending;
  std::array<interface::PortMatrix<Complex>, 2> weights{};
  const auto pull_upper = [&](const InterfaceResidual& record, std::size_t medium) -> Status {
    const PortSide upper{&record, 1, medium, weights[1]};
    if (same_port(pending, upper)) {
      for (std::size_t i = 0; i < 16; ++i) pending.weights[i] += upper.weights[i];
      return pull_port(acc, slot, pending, shared_frame, q);
    }
    if (Status st = pull_port(acc, slot, pending, shared_frame, q); !st) return st;
    return pull_port(acc, slot, upper, shared_frame, q);
  };
  for (std::size_t l = channel.steps.size(); l-- > 0;) {
    const Step& step = channel.steps[l];
    const std::size_t j = l + 1;  // the layer's medium
    if (Status st = step_pullback(step, *g, split); !st) return st;
    if (Status st = step.interface.port_weights(split.upper, weights); !st) return st;
    if (l + 1 == channel.steps.size()) {
      if (Status st = pull_port(acc, slot, PortSide{&step.interface, 1, j + 1, weights[1]}, shared_frame, q); !st)
        return st;
    } else if (Status st = pull_upper(step.interface, j + 1); !st) {
      return st;
    }
    pending = PortSide{&step.interface, 0, j, weights[0]};

    // Cotangents of the phases: sum conj(dS'/dp_k) G' over the propagated blocks.
    const SMatrixBlocks& gl = split.lower;
    const Pair& p = step.phase;
    const Block& s00 = step.below[0];
    const Block& s01 = step.below[1];
    const Block& s11 = step.below[2];
    Pair gp{};
    for (std::size_t k = 0; k < 2; ++k) {
      Complex sum{};
      for (std::size_t c = 0; c < 2; ++c) sum += gl[0](k, c) * conj(s00(k, c));
      for (std::size_t c = 0; c < 2; ++c) sum += gl[1](k, c) * conj(s01(k, c) * p[c]);
      for (std::size_t r = 0; r < 2; ++r) sum += gl[1](r, k) * conj(p[r] * s01(r, k));
      for (std::size_t r = 0; r < 2; ++r) sum += gl[3](r, k) * conj(s11(r, k));
      gp[k] = sum;
    }

    // The cotangent of the stack below: the adjoint builders on the lower blocks themselves.
    const Pair conj_p{conj(p[0]), conj(p[1])};
    SMatrixBlocks& next = split.lower;
    phase_rows_in_place(conj_p, next[0]);
    phase_sandwich_in_place(conj_p, next[1]);
    phase_columns_in_place(next[3], conj_p);

    // Through p = exp(i kz t) and kz^2 = k^2 - |q|^2.
    const double t = shared.thickness()[l];
    for (std::size_t h = 0; h < 2; ++h) {
      const Complex kz = step.kz[h];
      const Complex k = shared.ks()[j][h];
      acc.thickness[l] += (conj(times_i(kz * p[h])) * gp[h]).re;
      const Complex gkz = conj(times_i(p[h] * t)) * gp[h];
      acc.ks[j][h] += ((gkz * conj(k)) * kz) / norm_sqr(kz);
      if (!shared.fixed_q()) {
        const double along = (kz * gkz).re / norm_sqr(kz);
        slot[0] -= q[0] * along;
        slot[1] -= q[1] * along;
      }
    }
    std::swap(below, next);
    g = &below;
  }
  if (channel.steps.empty()) {
    Result<InterfaceGradient> bottom = channel.interface.pullback(*g);
    if (!bottom) return std::move(bottom).error();
    acc.add_interface(0, slot, *bottom);
    return {};
  }
  if (Status st = channel.interface.port_weights(*g, weights); !st) return st;
  if (Status st = pull_upper(channel.interface, 1); !st) return st;
  return pull_port(acc, slot, PortSide{&channel.interface, 0, 0, weights[0]}, shared_frame, q);
}

Result<LayerStackGradient> channel_pullback_run(std::span<const PullbackItem> items, const LayerStackResidual& shared) {
  LayerStackGradient acc = LayerStackGradient::zero(shared.media());
  for (const PullbackItem& item : items)
    if (Status st = channel_backward_pass(acc, shared, item); !st) return std::move(st).error();
  return acc;
}

Result<LayerStackGradient> LayerStackResidual::pullback(std::span<const SMatrixBlocks> cotangent) const {
  const std::size_t n = channels_.size();
  if (cotangent.size() != n) return Error::invalid(cotangent_text);
  for (const SMatrixBlocks& c : cotangent) {
    Result<std::uint64_t> size = dimension(c);
    if (!size || *size != 2) return Error::invalid(cotangent_text);
  }

  std::vector<Transverse> slots(n, Transverse{0.0, 0.0});
  std::vector<PullbackItem> items(n);
  for (std::size_t c = 0; c < n; ++c) items[c] = {c, &channels_[c], &cotangent[c], &slots[c]};
  const std::size_t m = ks_.size();
  Result<LayerStackGradient> merged = numerics::parallel::try_fold_ordered(
      items, true, [m] { return LayerStackGradient::zero(m); },
      [this](LayerStackGradient& acc, std::size_t, const PullbackItem& item) {
        return channel_backward_pass(acc, *this, item);
      },
      [](LayerStackGradient& acc, LayerStackGradient&& part) -> Status {
        acc.merge(part);
        return {};
      });
  if (!merged) return merged;
  merged->q = std::move(slots);
  return merged;
}

}  // namespace quorix_core::smatrix::layers
