// The S-matrix of free propagation of plane modes over a displacement, with
// the context of its derivatives.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "family.hpp"
#include "smatrix/arguments.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/interface/propagation.hpp"

namespace quorix_native::smatrix {

namespace interface = quorix_core::smatrix::interface;
using interface::PropagationResidual;
using quorix_core::Result;

namespace {

// The three Cartesian components of each wavevector and of the displacement. It fixes the second
// extent of the vectors tangent and of the vectors gradient, and the length of the distance
// tangent and of the distance gradient.
inline constexpr std::uint64_t components = 3;

// This family is paired with PropagationResidual in family::Context. `record` builds the S-matrix
// and hands its residual to a new context. `pushforward` and `pullback` later read that residual
// back through py::payload on `self`.
struct PropagationFamily {
  static constexpr const char* context_name = "PropagationMatrixContext";
  static constexpr py::Text record_doc =
      "propagation_matrix(vectors, distance)\n--\n\n"
      "Record the S-matrix of propagation over a distance: `smatrix::propagation`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, vectors, distance)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  // The state size for n wavevectors is taken from PropagationResidual::state_size rather than
  // computed here.
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return PropagationResidual::state_size(n); }
};

using Propagation = family::Context<PropagationFamily, PropagationResidual>;

// Parses (vectors, distance) and runs the core propagation through context::detached. It turns the
// blocks of S into an array and returns it recorded together with the residual. A failed parse or
// a core error returns an empty reference.
py::Ref PropagationFamily::record(py::Call& call) {
  ComplexTriples vectors;
  Fixed<double, 3> distance;
  if (!call.parse(vectors, distance)) return {};
  // The wavevectors are moved into the work, so the core owns them. The distance is captured by
  // reference and read as its three values.
  auto propagated = context::detached([vectors = std::move(vectors.values), &distance]() mutable {
    return interface::propagation(std::move(vectors), distance.values);
  });
  if (!propagated) return {};
  py::Ref value = blocks_array(std::move(propagated->s));
  return Propagation::recorded(std::move(value), std::move(propagated->residual));
}

py::Ref PropagationFamily::pushforward(py::Call& call) {
  // The residual written by `record`. Its wavevector count, not anything in the call, sets the
  // shapes that the tangents must have.
  const PropagationResidual& record = py::payload<PropagationResidual>(call.self());
  convert::Cotangent vectors;
  convert::RealTangent distance;
  if (!call.parse(vectors, distance)) return {};
  // For example, with 4 recorded wavevectors the vectors tangent must have shape (4, 3) and the
  // distance tangent must hold 3 values.
  const std::uint64_t n = record.wavevectors().size();
  auto vectors_view = convert::finite_tangent(vectors, std::array{n, components});
  if (!vectors_view) return {};
  // Copies the checked view into the core's wavevector type: element (i, c) of the view becomes
  // dvectors[i][c].
  std::vector<interface::Wavevector> dvectors(n);
  const auto rows = vectors_view->matrix();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < components; ++c) dvectors[i][c] = rows(i, c);
  auto ddistance = convert::vector_tangent(distance, components);
  if (!ddistance) return {};
  // The three checked distance values become the displacement's x, y and z, in that order.
  const interface::Displacement displacement{(*ddistance)[0], (*ddistance)[1], (*ddistance)[2]};
  auto tangent = context::detached(
      [&record, &dvectors, &displacement] { return record.pushforward(dvectors, displacement); });
  if (!tangent) return {};
  return blocks_array(std::move(*tangent));
}

// Takes one cotangent for the blocks of the n x n S-matrix. It returns the gradients of both
// record arguments, in the order they are passed to `record`.
py::Ref PropagationFamily::pullback(py::Call& call) {
  const PropagationResidual& record = py::payload<PropagationResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::uint64_t n = record.wavevectors().size();
  // Checked against the block layout of an n x n S-matrix, with n being the recorded wavevector
  // count.
  auto blocks = cotangent_blocks(cotangent, n, n);
  if (!blocks) return {};
  auto gradient = context::detached([&record, blocks = std::move(*blocks)] { return record.pullback(blocks); });
  if (!gradient) return {};
  // A flat row-major n x 3 buffer: gradient (i, c) lands at index i * 3 + c. For example, i = 2, c
  // = 1 gives index 7.
  auto rows = context::value(convert::owned_vector<Complex>(n * components));
  if (!rows) return {};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < components; ++c) (*rows)[i * components + c] = gradient->wavevectors[i][c];
  std::vector<double> displacement(gradient->displacement.begin(), gradient->displacement.end());
  py::Ref vectors_gradient = convert::to_array(std::move(*rows), std::array{n, components});
  if (!vectors_gradient) return {};
  py::Ref distance_gradient = convert::to_array(std::move(displacement), std::array{components});
  if (!distance_gradient) return {};
  // (vectors gradient of shape (n, 3), distance gradient of shape (3,)).
  return py::tuple(std::move(vectors_gradient), std::move(distance_gradient));
}

}  // namespace

// The Python-level record function of this family.
PyMethodDef propagation_function() { return Propagation::record_function(); }

// The context class that the record function returns instances of.
py::ClassBase& propagation_context_class() { return Propagation::type; }

}  // namespace quorix_native::smatrix
