// The Bloch wavenumbers k_j = -i Log(lambda_j) / period and the Bloch modes
// of a periodic stack, from the eigen-decomposition of the transfer matrix of
// one period, with the context of their derivatives.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "family.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/periodic/periodic.hpp"

namespace quorix_native::smatrix {

namespace periodic = quorix_core::smatrix::periodic;
using periodic::BandsResidual;
using quorix_core::Result;

namespace {

// The static hooks handed to family::Context: record builds the module function's value and
// residual, pushforward and pullback become methods of BandsContext, and state_spec reports the
// residual's state size for a given n.
struct BandsFamily {
  static constexpr const char* context_name = "BandsContext";
  static constexpr py::Text record_doc =
      "bands(smats, period)\n--\n\n"
      "Record the Bloch wavenumbers and eigenvectors of a periodic stack: `smatrix::bands`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, smats, period)\n--\n\n">(),
                      py::method<pullback, "pullback($self, wavenumbers, eigenvectors)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  // BandsResidual::state_size decides the size from n and returns a Result, so it can refuse an n.
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return BandsResidual::state_size(n); }
};

using Bands = family::Context<BandsFamily, BandsResidual>;

// The 2n wavenumbers as a new one-axis array.
py::Ref wavenumbers_array(std::vector<Complex>&& values) {
  // One axis whose length is the vector's size; for n-by-n blocks this is the 2n wavenumbers.
  const std::array<std::uint64_t, 1> shape{values.size()};
  return convert::to_array(std::move(values), shape);
}

py::Ref BandsFamily::record(py::Call& call) {
  numpy::Array<Complex, 4> smats;
  double period = 0.0;
  if (!call.parse(smats, period)) return {};
  // Copies the four blocks column-major and ends the borrow of the array; a bad shape raises with
  // the name "smats".
  auto s = blocks(std::move(smats), "smats");
  if (!s) return {};
  // The lambda is mutable so the moved-in blocks can be moved again into periodic::bands.
  auto made = context::detached(
      [smats = std::move(*s), period]() mutable { return periodic::bands(std::move(smats), period); });
  if (!made) return {};
  // The wavenumbers are copied rather than moved because `made` is handed whole to the context
  // below and keeps its own copy; a failed allocation surfaces through context::value.
  auto copy = context::value(convert::owned_vector<Complex>(made->wavenumbers().size()));
  if (!copy) return {};
  std::copy(made->wavenumbers().begin(), made->wavenumbers().end(), copy->begin());
  py::Ref wavenumbers = wavenumbers_array(std::move(*copy));
  if (!wavenumbers) return {};
  py::Ref vectors = convert::matrix(made->vectors());
  if (!vectors) return {};
  // The value is the (wavenumbers, eigenvectors) tuple; the decomposition itself becomes the
  // context's payload for later derivatives.
  return Bands::recorded({std::move(wavenumbers), std::move(vectors)}, std::move(*made));
}

py::Ref BandsFamily::pushforward(py::Call& call) {
  const BandsResidual& record = py::payload<BandsResidual>(call.self());
  convert::Cotangent smats;
  convert::RealTangent period;
  if (!call.parse(smats, period)) return {};
  // Checked in this order: period, smats.
  auto period_tangent = convert::scalar_tangent(period);
  if (!period_tangent) return {};
  const std::uint64_t n = record.periodic().n();
  // The S-matrix tangent must be (2, 2, n, n) with n taken from the recorded stack, with finite
  // entries.
  auto tangent_s = tangent_blocks(smats, n, n);
  if (!tangent_s) return {};
  auto tangent = context::detached([&record, tangent_s = std::move(*tangent_s), dp = *period_tangent] {
    return record.pushforward(tangent_s, dp);
  });
  if (!tangent) return {};
  // `first` holds the wavenumber tangents and `second` the eigenvector tangent matrix.
  py::Ref wavenumbers = wavenumbers_array(std::move(tangent->first));
  if (!wavenumbers) return {};
  py::Ref vectors = convert::owned_matrix(std::move(tangent->second));
  if (!vectors) return {};
  return py::tuple(std::move(wavenumbers), std::move(vectors));
}

py::Ref BandsFamily::pullback(py::Call& call) {
  const BandsResidual& record = py::payload<BandsResidual>(call.self());
  convert::Cotangent wavenumbers, eigenvectors;
  if (!call.parse(wavenumbers, eigenvectors)) return {};
  // order is the number of recorded wavenumbers (2n); the eigenvector cotangent must be order by
  // order.
  const std::size_t order = record.wavenumbers().size();
  auto wavenumber_cotangent = convert::vector_cotangent(wavenumbers, order);
  if (!wavenumber_cotangent) return {};
  auto vector_cotangent = convert::matrix_cotangent(eigenvectors, order, order);
  if (!vector_cotangent) return {};
  auto gradient = context::detached([&record, dk = std::move(*wavenumber_cotangent),
                                     dv = std::move(*vector_cotangent)]() mutable {
    return record.pullback(std::span<const Complex>(dk), std::move(dv));
  });
  if (!gradient) return {};
  // The S-matrix gradient comes back as a (2, 2, n, n) array; the period gradient in `second` is
  // converted by py::to_python.
  py::Ref s = blocks_array(std::move(gradient->first));
  if (!s) return {};
  return py::tuple(std::move(s), py::to_python(gradient->second));
}

}  // namespace

PyMethodDef bands_function() { return Bands::record_function(); }

py::ClassBase& bands_context_class() { return Bands::type; }

}  // namespace quorix_native::smatrix
