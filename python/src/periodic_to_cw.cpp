// The periodic spherical-to-cylindrical conversion from Python: the module
// function `periodic_to_cw` and its `PeriodicToCwContext`, whose derivatives
// also cover the cylindrical modes' kz and the period. Its saved state is the
// record's own, with no family byte. Listed in the expansion group.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "expansion.hpp"
#include "family.hpp"
#include "sw/periodic_to_cw.hpp"

namespace quorix_native::expansion {

namespace periodic = quorix_core::sw::periodic_to_cw;
using periodic::PeriodicToCwResidual;
using quorix_core::Matrix;
using quorix_core::Result;
using quorix_core::basis::Wavenumbers;

namespace {

// Gathers, as static members, the names, docstrings, entry points and state size that
// family::Context is instantiated with below as Periodic.
struct PeriodicFamily {
  static constexpr const char* context_name = "PeriodicToCwContext";
  static constexpr py::Text record_doc =
      "periodic_to_cw(destination, source, destination_positions, source_positions, ks, period, helicity)\n--\n\n"
      "Record the expansion of z-periodic spherical in cylindrical waves: `sw::periodic_to_cw_matrix`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  // The signatures in these docstrings list the arguments in the order each method's call.parse
  // reads them.
  static auto derivatives() {
    return std::array{
        py::method<pushforward, "pushforward($self, destination_positions, source_positions, ks, kz, period)\n--\n\n">(),
        py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc =
      "_state_spec(destination_modes, destination_positions, source_modes, source_positions)\n--\n\n";
  // Forwards the four counts to the residual's own size rule, so that this layer and the saved
  // record agree on the byte count. The Result may carry an error instead of a size.
  static Result<std::uint64_t> state_spec(std::uint64_t destination_modes, std::uint64_t destination_positions,
                                          std::uint64_t source_modes, std::uint64_t source_positions) {
    return PeriodicToCwResidual::state_size(destination_modes, destination_positions, source_modes,
                                            source_positions);
  }
};

using Periodic = family::Context<PeriodicFamily, PeriodicToCwResidual>;

py::Ref PeriodicFamily::record(py::Call& call) {
  convert::CwModes destination;
  convert::SwModes source;
  convert::Positions destination_positions, source_positions;
  Wavenumbers ks{};
  double period = 0.0;
  bool helicity = false;
  // Python passes period before helicity, but the core call below takes helicity before period.
  if (!call.parse(destination, source, destination_positions, source_positions, ks, period, helicity)) return {};
  // The lambda owns its bases and scalars by value, so nothing held by the Python call is reached
  // while detached.
  auto evaluated = context::detached([d = convert::basis_of(std::move(destination), std::move(destination_positions)),
                                      s = convert::basis_of(std::move(source), std::move(source_positions)), ks,
                                      helicity, period]() mutable {
    return periodic::periodic_to_cw_matrix(std::move(d), std::move(s), ks, helicity, period);
  });
  if (!evaluated) return {};
  // The value becomes the returned matrix array, and the residual is kept in the new context for
  // the two derivative methods.
  return Periodic::recorded(convert::owned_matrix(std::move(evaluated->value)), std::move(evaluated->residual));
}

py::Ref PeriodicFamily::pushforward(py::Call& call) {
  // The saved residual fixes the sizes that every tangent below is read against.
  const PeriodicToCwResidual& record = py::payload<PeriodicToCwResidual>(call.self());
  convert::RealTangent destination, source, kz;
  convert::Cotangent ks;
  double period = 0.0;
  if (!call.parse(destination, source, ks, kz, period)) return {};
  auto dd = position_tangent(destination);
  if (!dd) return {};
  auto ds = position_tangent(source);
  if (!ds) return {};
  auto dks = wavenumber_tangent(ks);
  if (!dks) return {};
  // The kz tangent is read with its length set to the destination's mode count, one kz per
  // cylindrical mode. For example, 12 destination modes give a length of 12.
  auto dkz = convert::vector_tangent(kz, record.destination().modes.size());
  if (!dkz) return {};
  auto tangent = context::detached(
      [&]() -> Result<Matrix> { return record.pushforward(*dd, *ds, *dks, *dkz, period); });
  if (!tangent) return {};
  return convert::owned_matrix(std::move(*tangent));
}

py::Ref PeriodicFamily::pullback(py::Call& call) {
  const PeriodicToCwResidual& record = py::payload<PeriodicToCwResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent is read against the value's shape: destination modes by source modes.
  auto matrix =
      convert::matrix_cotangent(cotangent, record.destination().modes.size(), record.source().modes.size());
  if (!matrix) return {};
  // std::as_const selects the read-only view of the matrix for the pullback.
  auto gradient = context::detached([&] { return record.pullback(std::as_const(*matrix).view()); });
  if (!gradient) return {};
  // expansion_gradient yields a tuple of three arrays. They are unpacked below so that the result
  // is one flat five-tuple, ending with the kz gradient and the period's gradient.
  py::Ref arrays = expansion_gradient(gradient->expansion);
  if (!arrays) return {};
  // The kz gradient is a one-axis array whose length is the count of axial entries.
  const std::uint64_t rows = gradient->axial.size();
  py::Ref kz = convert::to_array(std::move(gradient->axial), std::array{rows});
  if (!kz) return {};
  // The period's gradient is a single scalar, returned as a Python number rather than an array.
  py::Ref period = py::to_python(gradient->period);
  if (!period) return {};
  return py::tuple(py::Ref::borrow(PyTuple_GET_ITEM(arrays.get(), 0)),
                   py::Ref::borrow(PyTuple_GET_ITEM(arrays.get(), 1)),
                   py::Ref::borrow(PyTuple_GET_ITEM(arrays.get(), 2)), std::move(kz), std::move(period));
}

}  // namespace

// The module function and the class both come from the one Periodic instance, so they share its
// names and docstrings.
PyMethodDef periodic_to_cw_function() { return Periodic::record_function(); }

py::ClassBase* periodic_to_cw_class() { return &Periodic::type; }

}  // namespace quorix_native::expansion
