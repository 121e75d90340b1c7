// Transmitted and reflected powers of illuminations of an S-matrix, with the
// context of their derivatives.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "family.hpp"
#include "smatrix/arguments.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/tr/powers.hpp"

namespace quorix_native::smatrix {

namespace tr = quorix_core::smatrix::tr;
using quorix_core::Result;
using tr::TrResidual;

namespace {

// The arguments that the two functions share, in signature order; the
// arrays stay borrowed until the end of the call.
struct TrArguments {
  numpy::Array<Complex, 4> matrices;
  numpy::Array<Complex, 2> incident;
  // Two ports with two values each. tr_inputs copies them into ports.ks[p][h].
  Fixed<Fixed<Complex, 2>, 2> ks;
  Fixed<Complex, 2> zs;
  RealPairs q;
  PlaneModes modes;
  std::uint64_t axis = 0;
  bool helicity = false;
  // Passed on as ports.direction, and also used by tr_blocks to choose which two blocks of
  // `matrices` the core reads.
  std::uint64_t direction = 0;
};

// What the core reads: the two lent blocks (views of `matrices`, or copies),
// the owned incident matrix and the port description.
struct TrInputs {
  // The two blocks that tr_blocks picked for `direction`, lent one by one.
  std::array<convert::LentMatrix, 2> blocks;
  Matrix incident;
  tr::TrPorts ports;

  // Views over the two lent blocks. They stay valid only while this TrInputs and the borrowed
  // matrices are alive.
  tr::TrBlocks views() const { return convert::views(blocks[0], blocks[1]); }
};

// Turns parsed arguments into core inputs: a view of the 4-D matrices, the two lent blocks, an
// owned copy of the incident matrix, and the port description. It moves `incident`, `q` and
// `modes` out of `arguments`, so each TrArguments feeds a single call. Any failing step returns
// empty.
py::Maybe<TrInputs> tr_inputs(TrArguments& arguments) {
  auto matrices = convert::array_view(arguments.matrices);
  if (!matrices) return {};
  auto pair = tr_blocks(*matrices, arguments.direction);
  if (!pair) return {};
  TrInputs inputs;
  for (std::size_t b = 0; b < 2; ++b) {
    // Each block is lent in turn. A failure on either block returns empty, dropping what was
    // already lent.
    auto lent = context::value(convert::LentMatrix::lend((*pair)[b]));
    if (!lent) return {};
    inputs.blocks[b] = std::move(*lent);
  }
  auto incident = convert::from_array(std::move(arguments.incident), "incident");
  if (!incident) return {};
  inputs.incident = std::move(*incident);
  auto& ports = inputs.ports;
  ports.q = std::move(arguments.q.values);
  ports.modes = std::move(arguments.modes.values);
  // The nested pair is copied element by element. pushforward flattens the same (p, h) pair to
  // index 2p + h.
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t h = 0; h < 2; ++h) ports.ks[p][h] = arguments.ks.values[p].values[h];
  ports.zs = arguments.zs.values;
  ports.axis = arguments.axis;
  ports.direction = arguments.direction;
  ports.helicity = arguments.helicity;
  return inputs;
}

// The 2 x columns powers, column-major, as a Fortran-ordered array.
py::Ref powers_array(std::vector<double>&& powers, std::uint64_t columns) {
  // The trailing flag marks Fortran order, so powers[2j + i] is row i, column j. For example, 3
  // columns take 6 values, and entry (1, 2) sits at index 5.
  return convert::to_array(std::move(powers), std::array{std::uint64_t(2), columns}, true);
}

// Paired with TrResidual in family::Context. `record` returns powers and a context, `pushforward`
// and `pullback` read the stored residual, and tr_value below shares the argument handling without
// a context.
struct TrFamily {
  static constexpr const char* context_name = "SMatrixTrContext";
  static constexpr py::Text record_doc =
      "smatrix_tr(matrices, incident, ks, zs, q, modes, axis, helicity, direction, fixed_q)\n--\n\n"
      "Record the transmitted and reflected powers of illuminations: `smatrix::tr`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, matrices, incident, ks, zs, q)\n--\n\n">(),
                      py::method<pullback,
                                 "pullback($self, cotangent)\n--\n\nThe powers are real, so only the real part of "
                                 "a complex cotangent\nenters the real pairing.">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n, columns, groups)\n--\n\n";
  // The state size depends on the mode count, the column count and the number of q groups, as
  // TrResidual::state_size computes it.
  static Result<std::uint64_t> state_spec(std::uint64_t n, std::uint64_t columns, std::uint64_t groups) {
    return TrResidual::state_size(n, columns, groups);
  }
};

using Tr = family::Context<TrFamily, TrResidual>;

// Parses the nine shared arguments plus fixed_q, which only the recorded path takes and passes on
// to tr::tr.
py::Ref TrFamily::record(py::Call& call) {
  TrArguments arguments;
  Flag fixed_q;
  if (!call.parse(arguments.matrices, arguments.incident, arguments.ks, arguments.zs, arguments.q, arguments.modes,
                  arguments.axis, arguments.helicity, arguments.direction, fixed_q))
    return {};
  auto inputs = tr_inputs(arguments);
  if (!inputs) return {};
  // `arguments.matrices` stays borrowed while the core reads the lent blocks.
  auto residual = context::detached([&inputs, fixed_q = fixed_q.value] {
    // The incident matrix and ports are moved into the core. The lent blocks stay in `inputs`,
    // because the views point into them.
    return tr::tr(inputs->views(), std::move(inputs->incident), std::move(inputs->ports), fixed_q);
  });
  if (!residual) return {};
  // The residual is moved into the context afterwards, so the returned array gets its own copy of
  // the powers.
  auto powers = context::value(convert::owned_vector<double>(residual->powers().size()));
  if (!powers) return {};
  std::copy(residual->powers().begin(), residual->powers().end(), powers->begin());
  py::Ref value = powers_array(std::move(*powers), residual->c());
  return Tr::recorded(std::move(value), std::move(*residual));
}

// The same computation with no residual and no context. fixed_q is not parsed, and the inputs are
// passed without moving.
py::Ref tr_value(py::Call& call) {
  TrArguments arguments;
  if (!call.parse(arguments.matrices, arguments.incident, arguments.ks, arguments.zs, arguments.q, arguments.modes,
                  arguments.axis, arguments.helicity, arguments.direction))
    return {};
  auto inputs = tr_inputs(arguments);
  if (!inputs) return {};
  // The incident matrix's column count gives the second extent of the returned powers.
  const std::uint64_t columns = inputs->incident.cols();
  auto powers = context::detached([&inputs] { return tr::tr_value(inputs->views(), inputs->incident, inputs->ports); });
  if (!powers) return {};
  return powers_array(std::move(*powers), columns);
}

// Every tangent's shape comes from the record: q is (groups, 2), matrices are n x n blocks,
// incident is (n, columns), ks is (2, 2) and zs has 2 values. The result is a powers tangent of
// shape (2, columns).
py::Ref TrFamily::pushforward(py::Call& call) {
  const TrResidual& record = py::payload<TrResidual>(call.self());
  convert::Cotangent matrices, incident, ks, zs;
  convert::RealTangent q;
  if (!call.parse(matrices, incident, ks, zs, q)) return {};
  const std::uint64_t n = record.n(), columns = record.c();
  tr::TrTangents tangents;
  // Checked in this order: q, matrices, incident, ks, zs.
  auto q_view = convert::finite_tangent(q, std::array{record.groups(), std::uint64_t(2)});
  if (!q_view) return {};
  // Reads the (groups, 2) view into owned rows.
  auto q_rows = context::value(convert::read_rows<double, 2>(q_view->matrix(), "q tangent"));
  if (!q_rows) return {};
  tangents.q = std::move(*q_rows);
  auto blocks = tangent_blocks(matrices, n, n);
  if (!blocks) return {};
  tangents.matrices = std::move(*blocks);
  auto incident_view = convert::finite_tangent(incident, std::array{n, columns});
  if (!incident_view) return {};
  auto incident_copy = context::value(convert::matrix_from_view(incident_view->matrix()));
  if (!incident_copy) return {};
  tangents.incident = std::move(*incident_copy);
  auto ks_view = convert::finite_tangent(ks, std::array{std::uint64_t(2), std::uint64_t(2)});
  if (!ks_view) return {};
  // Flattens ks to index 2p + h. For example, port 1, value 0 goes to index 2.
  for (std::size_t p = 0; p < 2; ++p)
    for (std::size_t h = 0; h < 2; ++h) tangents.ks[2 * p + h] = ks_view->matrix()(p, h);
  auto zs_values = convert::vector_tangent(zs, 2);
  if (!zs_values) return {};
  tangents.zs = {(*zs_values)[0], (*zs_values)[1]};
  // The tangents are moved into the work, and the record is read by reference.
  auto tangent = context::detached([&record, tangents = std::move(tangents)] { return record.pushforward(tangents); });
  if (!tangent) return {};
  return powers_array(std::move(*tangent), columns);
}

// Accepts only a real cotangent of shape (2, columns). A wrong shape or any non-finite value is
// reported by cotangent_error with the expected shape.
py::Ref TrFamily::pullback(py::Call& call) {
  const TrResidual& record = py::payload<TrResidual>(call.self());
  convert::RealCotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::array shape{std::uint64_t(2), record.c()};
  if (!convert::has_axes(cotangent.get(), shape)) return context::cotangent_error(shape);
  auto view = convert::array_view(cotangent);
  if (!view) return {};
  if (!convert::view_finite(*view)) return context::cotangent_error(shape);
  // The owned column-major 2 x columns copy.
  auto owned = context::value(convert::owned_vector<double>(2 * record.c()));
  if (!owned) return {};
  const auto source = view->matrix();
  for (std::size_t j = 0; j < source.cols; ++j)
    for (std::size_t i = 0; i < 2; ++i) (*owned)[2 * j + i] = source(i, j);
  auto gradient = context::detached([&record, owned = std::move(*owned)] {
    // owned.size() / 2 recovers the column count. For example, 6 values give 3 columns.
    return record.pullback(quorix_core::StridedView<const double>{owned.data(), 2, owned.size() / 2, 1, 2});
  });
  if (!gradient) return {};
  std::vector<Complex> ks(gradient->ks.begin(), gradient->ks.end());
  std::vector<Complex> zs(gradient->zs.begin(), gradient->zs.end());
  // Gradients are returned in pushforward's argument order: matrices as blocks, incident as an
  // owned matrix, ks of shape (2, 2), zs of shape (2,), then the q rows.
  return py::tuple(blocks_array(std::move(gradient->matrices)), convert::owned_matrix(std::move(gradient->incident)),
                   convert::to_array(std::move(ks), std::array{std::uint64_t(2), std::uint64_t(2)}),
                   convert::to_array(std::move(zs), std::array{std::uint64_t(2)}),
                   numpy::adopt_rows(std::move(gradient->q)));
}

}  // namespace

// The recording entry point, smatrix_tr.
PyMethodDef tr_function() { return Tr::record_function(); }

// Registers tr_value under the name smatrix_tr_value.
PyMethodDef tr_value_function() {
  return py::function<tr_value,
                      "smatrix_tr_value(matrices, incident, ks, zs, q, modes, axis, helicity, direction)\n--\n\n"
                      "The powers of `smatrix_tr` without a context: `smatrix::tr_value`.">();
}

// The class of the contexts that smatrix_tr returns.
py::ClassBase& tr_context_class() { return Tr::type; }

}  // namespace quorix_native::smatrix
