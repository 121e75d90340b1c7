// S-matrices of a planar stack of homogeneous media, one transverse plane-wave
// channel at a time, with the record of the cascade for derivatives.
//
// Media are numbered from the bottom (0) to the top (m - 1); interior medium
// j = 1 .. m - 2 has thickness[j - 1]. Per channel q the stack is built
// upwards: the bottom interface, then for every interior layer the
// propagation through it and the star product with the interface above:
//   S = I(0, 1);  S = add(propagate(S, p(j)), I(j, j + 1)),  j = 1 .. m - 2,
// with p_j = exp(i kz_j t), kz_j = sqrt(k_j^2 - |q|^2), Im kz_j >= 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "smatrix/blocks.hpp"
#include "smatrix/compose.hpp"
#include "smatrix/interface/interface.hpp"
#include "smatrix/layers/junction.hpp"
#include "smatrix/layers/propagate.hpp"

namespace quorix_core::smatrix::layers {

using interface::InterfaceGradient;
using interface::InterfaceResidual;
using interface::Transverse;

inline constexpr const char* layers_input_text =
    "layers require at least two media, matching impedances, nonempty transverse channels and nonnegative "
    "interior thicknesses";
inline constexpr const char* tangents_text = "invalid layer-stack tangents";
inline constexpr const char* cotangent_text = "invalid compact layer-stack cotangent";

// Bytes of an InterfaceResidual state, and of one step: kz and phases (64),
// the kept blocks (3 x 64), the AddResidual state of dimension 2 (649) and the
// interface above (634).
inline constexpr std::uint64_t interface_state_bytes = InterfaceResidual::state_bytes;
inline constexpr std::uint64_t step_state_bytes = 64 + 3 * 64 + 649 + interface_state_bytes;

// The record of one interior layer of one channel. The star product of the
// propagated stack (lower) with the interface (upper) is kept inline, or in
// general form when the inline one does not cover it (see junction.hpp).
// Trivially destructible: a channel's steps are released in one piece.
struct Step {
  InterfaceResidual interface;                     // between the layer's medium j and medium j + 1
  std::array<Block, 3> below;                      // S00, S01, S11 of the stack below, before propagation
  Junction junction;                               // the star product, unless `general` is set
  const compose::AddResidual* general = nullptr;   // the star product in general form, owned by the channel
  Pair kz;                                         // normal wavenumbers in medium j
  Pair phase;                                      // exp(i kz t)
};

struct Channel {
  InterfaceResidual interface;  // between media 0 and 1
  std::vector<Step> steps;      // interior layers from the bottom up
  std::vector<std::unique_ptr<compose::AddResidual>> general;  // the general junctions of the steps
};

// Cotangents of the stack's inputs; a complex input's is sum conj(dS/dx) Sbar,
// a real input's its real part.
struct LayerStackGradient {
  std::vector<Pair> ks;
  std::vector<Complex> zs;
  std::vector<Transverse> q;
  std::vector<double> thickness;

  // m zero pairs, m zeros, no q and m - 2 zero thicknesses.
  static LayerStackGradient zero(std::size_t media);
  // The cotangents of the interface between media j and j + 1; its q part goes to `slot`.
  void add_interface(std::size_t j, Transverse& slot, const InterfaceGradient& g);
  // Elementwise sum of every field.
  void merge(const LayerStackGradient& part);
};

class LayerStackResidual {
 public:
  LayerStackResidual() = default;
  LayerStackResidual(std::vector<Pair> ks, std::vector<Transverse> q, std::vector<double> thickness,
                     std::vector<Channel> channels, bool fixed_q)
      : ks_(std::move(ks)), q_(std::move(q)), thickness_(std::move(thickness)), channels_(std::move(channels)),
        fixed_q_(fixed_q) {}

  const std::vector<Pair>& ks() const noexcept { return ks_; }
  const std::vector<Transverse>& q() const noexcept { return q_; }
  const std::vector<double>& thickness() const noexcept { return thickness_; }
  const std::vector<Channel>& channels() const noexcept { return channels_; }
  bool fixed_q() const noexcept { return fixed_q_; }
  std::size_t media() const noexcept { return ks_.size(); }

  // Channel S-matrix tangents along ks (m pairs), zs (m), q (n pairs) and the
  // interior thicknesses (m - 2), in channel order.
  Result<std::vector<SMatrixBlocks>> pushforward(std::span<const Pair> dks, std::span<const Complex> dzs,
                                                 std::span<const Transverse> dq,
                                                 std::span<const double> dthickness) const;
  // The cotangents of the inputs for one 2 x 2 block cotangent per channel.
  Result<LayerStackGradient> pullback(std::span<const SMatrixBlocks> cotangent) const;

  // 17 + 32 m + 16 n + 8 (m - 2) + n (634 + 1539 (m - 2)) for m >= 2 media and n >= 1 channels.
  static Result<std::uint64_t> state_size(std::uint64_t m, std::uint64_t n);
  Result<std::vector<std::uint8_t>> save_state() const;
  static Result<LayerStackResidual> from_state(std::span<const std::uint8_t> state);

 private:
  std::vector<Pair> ks_;
  std::vector<Transverse> q_;
  std::vector<double> thickness_;
  std::vector<Channel> channels_;
  bool fixed_q_ = false;
};

struct LayerStack {
  std::vector<SMatrixBlocks> s;  // one per channel, in channel order
  LayerStackResidual residual;
};

// ks[j] = (k_0, k_1) of medium j, zs[j] its impedance, q one transverse vector
// per channel; `axis` is the normal (checked by the interfaces).
Result<LayerStack> layer_stack(std::vector<Pair> ks, std::span<const Complex> zs, std::vector<Transverse> q,
                               std::span<const double> thickness, std::uint64_t axis, bool fixed_q);

// The normal wavenumber sqrt(k^2 - |q|^2) with Im >= 0, and the phase exp(i kz t).
Complex normal_wavenumber(Complex k, const Transverse& q);
Complex layer_phase(Complex kz, double t);

// Gives `residual` to the channel as the general junction of `step`.
Status keep_general(Channel& channel, compose::AddResidual residual, Step& step);

// One pullback item: a channel, its record and cotangent, and its own q slot.
struct PullbackItem {
  std::size_t channel = 0;
  const Channel* record = nullptr;
  const SMatrixBlocks* cotangent = nullptr;
  Transverse* slot = nullptr;
};

// The backward pass of one channel's cascade: adds the cotangents of the
// channel's inputs to `acc` (media and thicknesses) and to the item's slot (q).
Status channel_backward_pass(LayerStackGradient& acc, const LayerStackResidual& shared, const PullbackItem& item);
// A run of consecutive items folded from the zero gradient, in order.
Result<LayerStackGradient> channel_pullback_run(std::span<const PullbackItem> items,
                                                const LayerStackResidual& shared);

}  // namespace quorix_core::smatrix::layers
