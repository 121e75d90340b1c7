// The S-matrix of a planar interface between two media for one transverse
// wavevector, with the context of its derivatives.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "family.hpp"
#include "smatrix/arguments.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/interface/interface.hpp"

namespace quorix_native::smatrix {

namespace interface = quorix_core::smatrix::interface;
using interface::InterfaceResidual;
using quorix_core::Result;

namespace {

// With two polarizations, the ks tangent is 2 x 2, zs and q are length 2, and every S-matrix block
// is 2 x 2.
inline constexpr std::uint64_t polarizations = 2;

// Names, docstrings and entry points from which family::Context builds the interface record
// function and its context type.
struct InterfaceFamily {
  static constexpr const char* context_name = "InterfaceCoefficientsContext";
  static constexpr py::Text record_doc =
      "interface_coefficients(ks, zs, q, axis, fixed_q)\n--\n\n"
      "Record the S-matrix of a planar interface: `smatrix::interface`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, ks, zs, q)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec()\n--\n\n";
  // The state has a fixed byte count, so _state_spec takes no arguments.
  static Result<std::uint64_t> state_spec() { return InterfaceResidual::state_bytes; }
};

using Interface = family::Context<InterfaceFamily, InterfaceResidual>;

// The arguments are two media with two wavenumbers each, the two zs, a real two-component q, an
// axis index and the fixed_q flag.
py::Ref InterfaceFamily::record(py::Call& call) {
  Fixed<Fixed<Complex, 2>, 2> ks;
  Fixed<Complex, 2> zs;
  Fixed<double, 2> q;
  std::uint64_t axis = 0;
  Flag fixed_q;
  if (!call.parse(ks, zs, q, axis, fixed_q)) return {};
  interface::MediumWavenumbers media{};
  // Row a of the medium table is the wavenumber pair of medium a.
  for (std::size_t a = 0; a < 2; ++a) media[a] = ks.values[a].values;
  // Inputs are captured by reference and axis by value, while fixed_q is reduced to its plain
  // value before the core call.
  auto made = context::detached([&media, &zs, &q, axis, fixed_q = fixed_q.value] {
    return interface::interface(media, zs.values, q.values, axis, fixed_q);
  });
  if (!made) return {};
  py::Ref value = blocks_array(std::move(made->s));
  return Interface::recorded(std::move(value), std::move(made->residual));
}

py::Ref InterfaceFamily::pushforward(py::Call& call) {
  const InterfaceResidual& record = py::payload<InterfaceResidual>(call.self());
  convert::Cotangent ks, zs;
  convert::RealTangent q;
  if (!call.parse(ks, zs, q)) return {};
  interface::InterfaceTangents tangents;
  // Checked in this order: ks, zs, q.
  auto ks_view = convert::finite_tangent(ks, std::array{polarizations, polarizations});
  if (!ks_view) return {};
  const auto ks_rows = ks_view->matrix();
  for (std::size_t a = 0; a < 2; ++a)
    for (std::size_t p = 0; p < 2; ++p) tangents.ks[2 * a + p] = ks_rows(a, p);
  // The zs tangent is a complex vector of length 2.
  auto dzs = convert::vector_tangent(zs, 2);
  if (!dzs) return {};
  tangents.zs = {(*dzs)[0], (*dzs)[1]};
  // The q tangent is real, matching the real q argument.
  auto dq = convert::vector_tangent(q, 2);
  if (!dq) return {};
  tangents.q = {(*dq)[0], (*dq)[1]};
  auto tangent = context::detached([&record, &tangents] { return record.pushforward(tangents); });
  if (!tangent) return {};
  return blocks_array(std::move(*tangent));
}

py::Ref InterfaceFamily::pullback(py::Call& call) {
  const InterfaceResidual& record = py::payload<InterfaceResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent must supply four 2 x 2 blocks, one for each block of the interface S-matrix.
  auto blocks = cotangent_blocks(cotangent, polarizations, polarizations);
  if (!blocks) return {};
  auto gradient = context::detached([&record, blocks = std::move(*blocks)] { return record.pullback(blocks); });
  if (!gradient) return {};
  // The fixed-size gradients are copied into vectors because to_array takes owned storage.
  std::vector<Complex> ks(gradient->ks.begin(), gradient->ks.end());
  std::vector<Complex> zs(gradient->zs.begin(), gradient->zs.end());
  std::vector<double> q(gradient->q.begin(), gradient->q.end());
  py::Ref ks_gradient = convert::to_array(std::move(ks), std::array{polarizations, polarizations});
  if (!ks_gradient) return {};
  py::Ref zs_gradient = convert::to_array(std::move(zs), std::array{polarizations});
  if (!zs_gradient) return {};
  py::Ref q_gradient = convert::to_array(std::move(q), std::array{polarizations});
  if (!q_gradient) return {};
  // Gradients are returned for ks, zs and q only; axis and fixed_q are discrete and get none.
  return py::tuple(std::move(ks_gradient), std::move(zs_gradient), std::move(q_gradient));
}

}  // namespace

PyMethodDef interface_function() { return Interface::record_function(); }

py::ClassBase& interface_context_class() { return Interface::type; }

}  // namespace quorix_native::smatrix
