// The Fresnel blocks of a planar interface for one plane-wave channel, from
// the wavenumbers, the normal wavevector components (free inputs, never
// recomputed from the wavenumbers) and the impedances, with the context of
// their derivatives.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "family.hpp"
#include "smatrix/arguments.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/interface/fresnel.hpp"

namespace quorix_native::smatrix {

namespace interface = quorix_core::smatrix::interface;
using interface::FresnelInputs;
using interface::FresnelResidual;
using quorix_core::Result;

namespace {

// The two sides of the interface: the outer index of ks, kzs and zs.
inline constexpr std::uint64_t media = 2;
// The two polarizations: the inner index of ks and kzs, and each block's size.
inline constexpr std::uint64_t polarizations = 2;

// Medium by polarization, as the core's pairs.
std::array<std::array<Complex, 2>, 2> pairs(const Fixed<Fixed<Complex, 2>, 2>& values) {
  // Removes the Fixed wrappers: values[a].values[p] becomes entry [a][p].
  return {values.values[0].values, values.values[1].values};
}

// A (2, 2) tangent of finite entries as pairs, else "tangent must be finite with shape [2, 2]".
py::Maybe<std::array<std::array<Complex, 2>, 2>> pair_tangent(convert::Cotangent& tangent) {
  // The tangent must be (2, 2) with finite entries, indexed as medium by polarization.
  auto view = convert::finite_tangent(tangent, std::array{media, polarizations});
  if (!view) return {};
  const auto rows = view->matrix();
  std::array<std::array<Complex, 2>, 2> out{};
  for (std::size_t a = 0; a < media; ++a)
    for (std::size_t p = 0; p < polarizations; ++p) out[a][p] = rows(a, p);
  return out;
}

// The hooks that family::Context turns into fresnel and FresnelContext.
struct FresnelFamily {
  static constexpr const char* context_name = "FresnelContext";
  static constexpr py::Text record_doc =
      "fresnel(ks, kzs, zs)\n--\n\nRecord the Fresnel blocks of a chiral interface: `smatrix::fresnel`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, ks, kzs, zs)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec()\n--\n\n";
  // No argument is taken: one channel has fixed sizes, so the residual's state is a constant byte
  // count.
  static Result<std::uint64_t> state_spec() { return FresnelResidual::state_bytes; }
};

using Fresnel = family::Context<FresnelFamily, FresnelResidual>;

py::Ref FresnelFamily::record(py::Call& call) {
  Fixed<Fixed<Complex, 2>, 2> ks, kzs;
  Fixed<Complex, 2> zs;
  if (!call.parse(ks, kzs, zs)) return {};
  // Each input is a fixed-size parse, so their shapes are settled before the core runs.
  const FresnelInputs inputs{pairs(ks), pairs(kzs), zs.values};
  // inputs is captured by reference; the lambda's result is returned here, so it runs while inputs
  // is alive.
  auto made = context::detached([&inputs] { return interface::fresnel(inputs); });
  if (!made) return {};
  // The blocks become a (2, 2, rows, cols) array, the value of the call.
  py::Ref value = blocks_array(std::move(made->s));
  return Fresnel::recorded(std::move(value), std::move(made->residual));
}

py::Ref FresnelFamily::pushforward(py::Call& call) {
  const FresnelResidual& record = py::payload<FresnelResidual>(call.self());
  convert::Cotangent ks, kzs, zs;
  if (!call.parse(ks, kzs, zs)) return {};
  // Checked in this order: ks, kzs, zs.
  auto dks = pair_tangent(ks);
  if (!dks) return {};
  auto dkzs = pair_tangent(kzs);
  if (!dkzs) return {};
  // The impedance tangent is one finite entry per medium.
  auto zs_view = convert::finite_tangent(zs, std::array{media});
  if (!zs_view) return {};
  // strides[0] counts elements, so the second impedance tangent sits one stride past the first.
  const std::array<Complex, 2> dzs{zs_view->data[0], zs_view->data[zs_view->strides[0]]};
  const interface::FresnelTangents tangents{*dks, *dkzs, dzs};
  auto tangent = context::detached([&record, &tangents] { return record.pushforward(tangents); });
  if (!tangent) return {};
  return blocks_array(std::move(*tangent));
}

py::Ref FresnelFamily::pullback(py::Call& call) {
  const FresnelResidual& record = py::payload<FresnelResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must be (2, 2, 2, 2) with finite entries: four 2 x 2 blocks over the
  // polarizations.
  auto blocks = cotangent_blocks(cotangent, polarizations, polarizations);
  if (!blocks) return {};
  auto gradient = context::detached([&record, blocks = std::move(*blocks)] { return record.pullback(blocks); });
  if (!gradient) return {};
  // Ten gradients: ks and kzs each in the order [0][0], [0][1], [1][0], [1][1], then zs.
  std::vector<Complex> ks(gradient->begin(), gradient->begin() + 4);
  // Entries 4 to 7 are the kzs gradients; with ten entries, 8 and 9 are the two impedances.
  std::vector<Complex> kzs(gradient->begin() + 4, gradient->begin() + 8);
  std::vector<Complex> zs(gradient->begin() + 8, gradient->end());
  // Both wavenumber gradients return as (2, 2) arrays, matching the shape of their inputs.
  py::Ref ks_gradient = convert::to_array(std::move(ks), std::array{media, polarizations});
  if (!ks_gradient) return {};
  py::Ref kzs_gradient = convert::to_array(std::move(kzs), std::array{media, polarizations});
  if (!kzs_gradient) return {};
  py::Ref zs_gradient = convert::to_array(std::move(zs), std::array{media});
  if (!zs_gradient) return {};
  // The tuple follows the order of the record's arguments: ks, kzs, zs.
  return py::tuple(std::move(ks_gradient), std::move(kzs_gradient), std::move(zs_gradient));
}

}  // namespace

// Exposes the record as the module function fresnel; FresnelContext is its class.
PyMethodDef fresnel_function() { return Fresnel::record_function(); }

py::ClassBase& fresnel_context_class() { return Fresnel::type; }

}  // namespace quorix_native::smatrix
