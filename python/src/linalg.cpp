/*
 * Binds dense solve, eig, eigvals and svdvals to Python as four families, each a struct that hands
 * family::Context its class name, docs, record function, derivative methods and state-size check.
 * A record call parses the arrays, copies them column-major and checks that every entry is finite.
 * It then runs the core routine without the lock and returns the outputs together with a context
 * that owns the core's residual. The pushforward and pullback methods check the shape of a tangent
 * or cotangent against that residual, call its derivative without the lock and wrap the result in
 * new arrays. The group at the end lists the four record functions and the four context classes.
 */
#include "linalg.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "family.hpp"
#include "linalg/eig.hpp"
#include "linalg/saved.hpp"
#include "linalg/solve.hpp"
#include "linalg/svd.hpp"

namespace quorix_native::linalg {

namespace {

namespace core = quorix_core::linalg;
using quorix_core::Complex;
using quorix_core::Matrix;
using quorix_core::Result;

// `operator` and `rhs`: exactly two-dimensional complex128 arrays, any strides.
using MatrixArgument = numpy::Array<Complex, 2>;

// ---- Tangents, cotangents and results shared by the four families --------------------------

// A complex tangent of exactly rows x cols with finite entries, as an owned
// column-major copy; else "tangent must be finite with shape [rows, cols]".
py::Maybe<Matrix> matrix_tangent(convert::Cotangent& tangent, std::size_t rows, std::size_t cols) {
  // finite_tangent checks both the rows x cols shape and finiteness. The accepted view is then
  // copied into an owned column-major matrix, whatever its strides.
  auto view = convert::finite_tangent(tangent, std::array{std::uint64_t(rows), std::uint64_t(cols)});
  if (!view) return {};
  return context::value(convert::matrix_from_view(view->matrix()));
}

// A real cotangent of exactly one axis of extent k with finite entries, as an
// owned copy; else "cotangent must be finite with shape (k,)".
py::Maybe<std::vector<double>> real_vector_cotangent(convert::RealCotangent& cotangent, std::size_t k) {
  // The shape is tested before any entry is read, so a wrong shape gives the same text as a
  // non-finite entry without copying anything.
  const std::array shape{std::uint64_t(k)};
  if (!convert::has_axes(cotangent.get(), shape)) return context::cotangent_error(shape);
  auto view = convert::array_view(cotangent);
  if (!view) return {};
  auto copy = context::value(convert::c_order_copy(*view));
  if (!copy) return {};
  // The test runs on the C-order copy, so strided input is checked entry by entry as well.
  if (!convert::all_finite(std::span<const double>(*copy))) return context::cotangent_error(shape);
  return copy;
}

// A new one-dimensional array holding a copy of `values` (the record keeps its own).
template <class T>
py::Ref vector_copy(const std::vector<T>& values) {
  // The record keeps its own vector, so the returned array gets a fresh allocation; a failed
  // allocation returns empty.
  auto copy = context::value(convert::owned_vector<T>(values.size()));
  if (!copy) return {};
  std::copy(values.begin(), values.end(), copy->begin());
  return convert::to_array(std::move(*copy), std::array{std::uint64_t(values.size())});
}

// A one-dimensional array that takes over `values`.
template <class T>
py::Ref vector_array(std::vector<T>&& values) {
  // The shape is taken first because `values` is moved into to_array; reading its size in the same
  // call would depend on argument order.
  const std::array shape{std::uint64_t(values.size())};
  return convert::to_array(std::move(values), shape);
}

// The matrix argument copied (column-major) and tested for finite entries
// ("operator must be finite"), then the record made from it without the lock.
template <auto decompose>
auto decomposed(py::Call& call) {
  using Record = typename decltype(decompose(std::declval<quorix_core::ConstMatrixView>()))::value_type;
  MatrixArgument operator_array;
  if (!call.parse(operator_array)) return py::Maybe<Record>{};
  auto a = convert::from_array(std::move(operator_array), "operator");
  if (!a) return py::Maybe<Record>{};
  // The copy is moved into the lambda, so the decomposition runs on memory the Python array does
  // not share.
  return context::detached([a = std::move(*a)] { return decompose(a.view()); });
}

// ---- solve ---------------------------------------------------------------------------------------

struct SolveFamily {
  // The hooks family::Context reads to build SolveContext and its `solve` function.
  static constexpr const char* context_name = "SolveContext";
  static constexpr py::Text record_doc =
      "solve(operator, rhs)\n--\n\nRecord the solution X of `operator X = rhs`: `linalg::solve_owned`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, operator, rhs)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n, rhs)\n--\n\n";
  // Checks the (n, rhs) pair and gives the byte size of a saved SolveResidual.
  static Result<std::uint64_t> state_spec(std::uint64_t n, std::uint64_t rhs) {
    return core::SolveResidual::state_size(n, rhs);
  }
};

using Solve = family::Context<SolveFamily, core::SolveResidual>;

// For an n x n operator and an n x m right-hand side, records X of shape n x m. Mismatched shapes
// are left to solve_owned to report.
py::Ref SolveFamily::record(py::Call& call) {
  MatrixArgument operator_array, rhs_array;
  if (!call.parse(operator_array, rhs_array)) return {};
  // Finiteness first, in argument order; the shapes are the core's to test.
  auto a = convert::from_array(std::move(operator_array), "operator");
  if (!a) return {};
  auto b = convert::from_array(std::move(rhs_array), "rhs");
  if (!b) return {};
  // The lambda is mutable so that both copies can be moved into solve_owned, which takes
  // ownership.
  auto solved = context::detached([a = std::move(*a), b = std::move(*b)]() mutable {
    return core::solve_owned(std::move(a), std::move(b));
  });
  if (!solved) return {};
  // X is turned into an array before the residual is moved into the context, because after the
  // move the residual belongs to the context.
  py::Ref x = convert::matrix(solved->x());
  return Solve::recorded(std::move(x), std::move(*solved));
}

py::Ref SolveFamily::pushforward(py::Call& call) {
  const core::SolveResidual& record = py::payload<core::SolveResidual>(call.self());
  convert::Cotangent operator_tangent, rhs_tangent;
  if (!call.parse(operator_tangent, rhs_tangent)) return {};
  // The shapes come from the recorded X. With X of 3x2, the operator tangent must be 3x3 and the
  // right-hand-side tangent 3x2.
  const std::size_t n = record.x().rows(), m = record.x().cols();
  auto da = matrix_tangent(operator_tangent, n, n);
  if (!da) return {};
  auto db = matrix_tangent(rhs_tangent, n, m);
  if (!db) return {};
  // The operator tangent is lent as a view, while the right-hand-side tangent is moved, so
  // pushforward may reuse its storage.
  auto dx = context::detached([&record, da = std::move(*da), db = std::move(*db)]() mutable {
    return record.pushforward(std::as_const(da).view(), std::move(db));
  });
  if (!dx) return {};
  return convert::owned_matrix(std::move(*dx));
}

py::Ref SolveFamily::pullback(py::Call& call) {
  const core::SolveResidual& record = py::payload<core::SolveResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The cotangent of X must have X's shape.
  auto g = convert::matrix_cotangent(cotangent, record.x().rows(), record.x().cols());
  if (!g) return {};
  auto gradients =
      context::detached([&record, g = std::move(*g)]() mutable { return record.pullback(std::move(g)); });
  if (!gradients) return {};
  // The operator gradient is wrapped first. If that fails, the method returns before the
  // right-hand-side gradient is converted; on success the tuple is (operator gradient, rhs
  // gradient).
  py::Ref operator_gradient = convert::owned_matrix(std::move(gradients->first));
  if (!operator_gradient) return {};
  return py::tuple(std::move(operator_gradient), convert::owned_matrix(std::move(gradients->second)));
}

// ---- eig and eigvals -------------------------------------------------------------------------------
//
// Both hold an EigResidual: `eig` in the solver's order, `eigvals` sorted.
// Their state methods are the same and so is the format, so either class
// restores the state of the other.

struct EigState {
  // Shared by both eigen families, so their `_state_spec` takes one order n and gives the size of
  // one EigResidual state.
  static constexpr py::Text state_spec_doc = "_state_spec(n)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t n) { return core::EigResidual::state_size(n); }
};

// EigContext records both eigenvalues and eigenvectors; its derivatives act on that pair.
struct EigFamily : EigState {
  static constexpr const char* context_name = "EigContext";
  static constexpr py::Text record_doc =
      "eig(operator)\n--\n\nRecord the eigenvalues and unit right eigenvectors of a matrix: `linalg::eig`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, operator)\n--\n\n">(),
                      py::method<pullback, "pullback($self, eigenvalues, eigenvectors)\n--\n\n">()};
  }
};

// EigvalsContext exposes only the eigenvalues, but it keeps the whole EigResidual so their
// derivatives can be computed.
struct EigvalsFamily : EigState {
  static constexpr const char* context_name = "EigvalsContext";
  static constexpr py::Text record_doc =
      "eigvals(operator)\n--\n\nRecord only the eigenvalues, retaining the eigensystem for their derivatives.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, operator)\n--\n\n">(),
                      py::method<pullback, "pullback($self, eigenvalues)\n--\n\n">()};
  }
};

using Eig = family::Context<EigFamily, core::EigResidual>;
using Eigvals = family::Context<EigvalsFamily, core::EigResidual>;

// The values are copied out of the record and the vectors are turned into an array, both before
// the residual moves into the context.
py::Ref EigFamily::record(py::Call& call) {
  auto residual = decomposed<&core::eig>(call);
  if (!residual) return {};
  py::Ref values = vector_copy(residual->values());
  if (!values) return {};
  py::Ref vectors = convert::matrix(residual->vectors());
  // The pair (values, vectors) is the recorded result.
  return Eig::recorded({std::move(values), std::move(vectors)}, std::move(*residual));
}

py::Ref EigvalsFamily::record(py::Call& call) {
  auto residual = decomposed<&core::eigvals>(call);
  if (!residual) return {};
  py::Ref values = vector_copy(residual->values());
  return Eigvals::recorded(std::move(values), std::move(*residual));
}

py::Ref EigFamily::pushforward(py::Call& call) {
  const core::EigResidual& record = py::payload<core::EigResidual>(call.self());
  convert::Cotangent tangent;
  if (!call.parse(tangent)) return {};
  // The order n of the recorded matrix sizes the operator tangent as n x n.
  const std::size_t n = record.order();
  auto da = matrix_tangent(tangent, n, n);
  if (!da) return {};
  auto result = context::detached([&record, da = std::move(*da)] { return record.pushforward(da.view()); });
  if (!result) return {};
  // The tangents come back as (eigenvalue tangent vector, eigenvector tangent matrix), in the same
  // pairing as the recorded outputs.
  py::Ref values = vector_array(std::move(result->first));
  if (!values) return {};
  return py::tuple(std::move(values), convert::owned_matrix(std::move(result->second)));
}

py::Ref EigFamily::pullback(py::Call& call) {
  const core::EigResidual& record = py::payload<core::EigResidual>(call.self());
  convert::Cotangent values_cotangent, vectors_cotangent;
  if (!call.parse(values_cotangent, vectors_cotangent)) return {};
  const std::size_t n = record.order();
  // Both cotangents are checked: a length-n vector for the values and an n x n matrix for the
  // vectors. They must be passed in the same order as the outputs.
  auto g_values = convert::vector_cotangent(values_cotangent, n);
  if (!g_values) return {};
  auto g_vectors = convert::matrix_cotangent(vectors_cotangent, n, n);
  if (!g_vectors) return {};
  auto gradient = context::detached([&record, g_values = std::move(*g_values), g_vectors = std::move(*g_vectors)]() mutable {
    return record.pullback(g_values, std::move(g_vectors));
  });
  if (!gradient) return {};
  return convert::owned_matrix(std::move(*gradient));
}

py::Ref EigvalsFamily::pushforward(py::Call& call) {
  const core::EigResidual& record = py::payload<core::EigResidual>(call.self());
  convert::Cotangent tangent;
  if (!call.parse(tangent)) return {};
  const std::size_t n = record.order();
  auto da = matrix_tangent(tangent, n, n);
  if (!da) return {};
  // Only the eigenvalue tangent is computed; the eigenvectors are not differentiated.
  auto values = context::detached([&record, da = std::move(*da)] { return record.pushforward_values(da.view()); });
  if (!values) return {};
  return vector_array(std::move(*values));
}

py::Ref EigvalsFamily::pullback(py::Call& call) {
  const core::EigResidual& record = py::payload<core::EigResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // One length-n cotangent for the values; its gradient is an n x n operator gradient.
  auto g_values = convert::vector_cotangent(cotangent, record.order());
  if (!g_values) return {};
  auto gradient =
      context::detached([&record, g_values = std::move(*g_values)] { return record.pullback_values(g_values); });
  if (!gradient) return {};
  return convert::owned_matrix(std::move(*gradient));
}

// ---- svdvals ---------------------------------------------------------------------------------------

struct SvdvalsFamily {
  // The hooks for SvdvalsContext and the `svdvals` function.
  static constexpr const char* context_name = "SvdvalsContext";
  static constexpr py::Text record_doc =
      "svdvals(operator)\n--\n\nRecord the singular values of a matrix: `linalg::svdvals`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, operator)\n--\n\n">(),
                      py::method<pullback,
                                 "pullback($self, cotangent)\n--\n\nThe singular values are real, so only the real "
                                 "part of a complex\ncotangent enters the real pairing.">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(m, n)\n--\n\n";
  // Takes the operator's rows and columns and gives the byte size of a saved SvdvalsResidual.
  static Result<std::uint64_t> state_spec(std::uint64_t m, std::uint64_t n) {
    return core::SvdvalsResidual::state_size(m, n);
  }
};

using Svdvals = family::Context<SvdvalsFamily, core::SvdvalsResidual>;

py::Ref SvdvalsFamily::record(py::Call& call) {
  auto residual = decomposed<&core::svdvals>(call);
  if (!residual) return {};
  py::Ref values = vector_copy(residual->values());
  return Svdvals::recorded(std::move(values), std::move(*residual));
}

py::Ref SvdvalsFamily::pushforward(py::Call& call) {
  const core::SvdvalsResidual& record = py::payload<core::SvdvalsResidual>(call.self());
  convert::Cotangent tangent;
  if (!call.parse(tangent)) return {};
  // The operator need not be square, so the tangent must have the recorded rows x cols.
  auto da = matrix_tangent(tangent, record.rows(), record.cols());
  if (!da) return {};
  auto values = context::detached([&record, da = std::move(*da)] { return record.pushforward(da.view()); });
  if (!values) return {};
  return vector_array(std::move(*values));
}

py::Ref SvdvalsFamily::pullback(py::Call& call) {
  const core::SvdvalsResidual& record = py::payload<core::SvdvalsResidual>(call.self());
  // The cotangent is parsed as real, since it pairs with real singular values.
  convert::RealCotangent cotangent;
  if (!call.parse(cotangent)) return {};
  // The length must equal the number of singular values the record holds; the result is a gradient
  // with the operator's shape.
  auto weights = real_vector_cotangent(cotangent, record.values().size());
  if (!weights) return {};
  auto gradient = context::detached([&record, weights = std::move(*weights)] { return record.pullback(weights); });
  if (!gradient) return {};
  return convert::owned_matrix(std::move(*gradient));
}

// ---- The group -------------------------------------------------------------------------------------

PyMethodDef functions[] = {Eig::record_function(), Eigvals::record_function(), Solve::record_function(),
                           Svdvals::record_function()};

// The classes are listed in the same order as the record functions above.
py::ClassBase* const classes[] = {&Eig::type, &Eigvals::type, &Solve::type, &Svdvals::type};

}  // namespace

// The module adds groups in its own fixed list, and this group comes first in it.
const Group group{"linalg", classes, functions};

}  // namespace quorix_native::linalg
