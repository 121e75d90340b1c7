// The fields of two stacked S-matrices lit from below and from above: the
// waves leaving above and below and the up- and down-going waves between
// them, as one (4, n, columns) array, with the context of their derivatives.
#include <array>
#include <cstdint>
#include <utility>

#include "family.hpp"
#include "smatrix/bindings.hpp"
#include "smatrix/conversions.hpp"
#include "smatrix/illuminate.hpp"

namespace quorix_native::smatrix {

namespace illuminate = quorix_core::smatrix::illuminate;
using illuminate::IlluminateResidual;
using quorix_core::Result;

namespace {

// The arguments of both functions, in signature order; the arrays stay
// borrowed until the end of the call, so blocks lent from them stay valid.
struct IlluminateArguments {
  numpy::Array<Complex, 4> lower;
  numpy::Array<Complex, 4> upper;
  numpy::Array<Complex, 2> up;
  numpy::Array<Complex, 2> down;
};

// The four blocks of an S-matrix argument lent to the core (views of the
// array when column- or row-contiguous, else copies).
struct LentBlocks {
  std::array<convert::LentMatrix, 4> blocks;

  illuminate::BlockViews views() const { return convert::views(blocks[0], blocks[1], blocks[2], blocks[3]); }
};

py::Maybe<LentBlocks> lend_blocks(numpy::Array<Complex, 4>& array, const char* name) {
  auto view = convert::array_view(array);
  if (!view) return {};
  auto split = block_views(*view, name);
  if (!split) return {};
  LentBlocks lent;
  for (std::size_t b = 0; b < 4; ++b) {
    auto block = context::value(convert::LentMatrix::lend((*split)[b]));
    if (!block) return {};
    lent.blocks[b] = std::move(*block);
  }
  return lent;
}

// The field matrices (up-out, down-out, between going up, between going
// down) as the (4, n, columns) array.
py::Ref fields_result(illuminate::Fields&& fields) { return fields_array(SMatrixBlocks{std::move(fields)}); }

// An (n, columns) tangent with finite entries as an owned column-major
// matrix, else "tangent must be finite with shape [n, columns]".
py::Maybe<Matrix> input_tangent(convert::Cotangent& tangent, std::uint64_t n, std::uint64_t columns) {
  auto view = convert::finite_tangent(tangent, std::array{n, columns});
  if (!view) return {};
  return context::value(convert::matrix_from_view(view->matrix()));
}

struct IlluminateFamily {
  static constexpr const char* context_name = "SMatrixIlluminateContext";
  static constexpr py::Text record_doc =
      "smatrix_illuminate(lower, upper, up, down)\n--\n\n"
      "Record the outgoing and internal fields of two stacked S-matrices: `smatrix::illuminate`.";
  static py::Ref record(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);
  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, lower, upper, up, down)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
  static constexpr py::Text state_spec_doc = "_state_spec(n, columns)\n--\n\n";
  static Result<std::uint64_t> state_spec(std::uint64_t n, std::uint64_t columns) {
    return IlluminateResidual::state_size(n, columns);
  }
};

using Illuminate = family::Context<IlluminateFamily, IlluminateResidual>;

py::Ref IlluminateFamily::record(py::Call& call) {
  IlluminateArguments arguments;
  if (!call.parse(arguments.lower, arguments.upper, arguments.up, arguments.down)) return {};
  auto lower = lend_blocks(arguments.lower, "lower");
  if (!lower) return {};
  auto upper = lend_blocks(arguments.upper, "upper");
  if (!upper) return {};
  // The two inputs are copied once, into the matrices the record keeps.
  auto up = convert::from_array(std::move(arguments.up), "up");
  if (!up) return {};
  auto down = convert::from_array(std::move(arguments.down), "down");
  if (!down) return {};
  auto made = context::detached([&lower, &upper, up = std::move(*up), down = std::move(*down)]() mutable {
    return illuminate::illuminate(lower->views(), upper->views(), std::move(up), std::move(down));
  });
  if (!made) return {};
  py::Ref value = fields_result(std::move(made->fields));
  return Illuminate::recorded(std::move(value), std::move(made->residual));
}

py::Ref illuminate_value(py::Call& call) {
  IlluminateArguments arguments;
  if (!call.parse(arguments.lower, arguments.upper, arguments.up, arguments.down)) return {};
  auto lower = lend_blocks(arguments.lower, "lower");
  if (!lower) return {};
  auto upper = lend_blocks(arguments.upper, "upper");
  if (!upper) return {};
  // Lent like the blocks; the core tests them.
  auto up = convert::lend(arguments.up);
  if (!up) return {};
  auto down = convert::lend(arguments.down);
  if (!down) return {};
  auto fields = context::detached([&lower, &upper, &up, &down] {
    return illuminate::illuminate_value(lower->views(), upper->views(), up->view(), down->view());
  });
  if (!fields) return {};
  return fields_result(std::move(*fields));
}

py::Ref IlluminateFamily::pushforward(py::Call& call) {
  const IlluminateResidual& record = py::payload<IlluminateResidual>(call.self());
  convert::Cotangent lower, upper, up, down;
  if (!call.parse(lower, upper, up, down)) return {};
  const std::uint64_t n = record.n(), columns = record.m();
  auto lower_tangent = tangent_blocks(lower, n, n);
  if (!lower_tangent) return {};
  auto upper_tangent = tangent_blocks(upper, n, n);
  if (!upper_tangent) return {};
  auto up_tangent = input_tangent(up, n, columns);
  if (!up_tangent) return {};
  auto down_tangent = input_tangent(down, n, columns);
  if (!down_tangent) return {};
  auto tangent = context::detached([&record, lower = std::move(*lower_tangent), upper = std::move(*upper_tangent),
                                    up = std::move(*up_tangent), down = std::move(*down_tangent)] {
    return record.pushforward(lower, upper, up.view(), down.view());
  });
  if (!tangent) return {};
  return fields_result(std::move(*tangent));
}

py::Ref IlluminateFamily::pullback(py::Call& call) {
  const IlluminateResidual& record = py::payload<IlluminateResidual>(call.self());
  convert::Cotangent cotangent;
  if (!call.parse(cotangent)) return {};
  const std::array<std::uint64_t, 3> shape{4, record.n(), record.m()};
  auto view = convert::cotangent_view(cotangent, shape);
  if (!view) return {};
  // Slice k of the view, copied column-major; then every entry tested.
  std::array<Matrix, 4> slices;
  for (std::size_t k = 0; k < 4; ++k) {
    const ConstMatrixView slice{view->data + std::ptrdiff_t(k) * view->strides[0], std::size_t(shape[1]),
                                std::size_t(shape[2]), view->strides[1], view->strides[2]};
    auto copy = context::value(convert::matrix_from_view(slice));
    if (!copy) return {};
    slices[k] = std::move(*copy);
  }
  for (const Matrix& slice : slices)
    if (!convert::all_finite(std::span<const Complex>(slice.data(), slice.size())))
      return context::cotangent_error(shape);
  auto gradient = context::detached([&record, slices = std::move(slices)] {
    return record.pullback({slices[0].view(), slices[1].view(), slices[2].view(), slices[3].view()});
  });
  if (!gradient) return {};
  py::Ref lower_gradient = blocks_array(std::move(gradient->lower));
  if (!lower_gradient) return {};
  py::Ref upper_gradient = blocks_array(std::move(gradient->upper));
  if (!upper_gradient) return {};
  py::Ref up_gradient = convert::owned_matrix(std::move(gradient->up));
  if (!up_gradient) return {};
  py::Ref down_gradient = convert::owned_matrix(std::move(gradient->down));
  if (!down_gradient) return {};
  return py::tuple(std::move(lower_gradient), std::move(upper_gradient), std::move(up_gradient),
                   std::move(down_gradient));
}

}  // namespace

PyMethodDef illuminate_function() { return Illuminate::record_function(); }

PyMethodDef illuminate_value_function() {
  return py::function<illuminate_value,
                      "smatrix_illuminate_value(lower, upper, up, down)\n--\n\n"
                      "The fields of `smatrix_illuminate` without a context: `smatrix::illuminate_value`.">();
}

py::ClassBase& illuminate_context_class() { return Illuminate::type; }

}  // namespace quorix_native::smatrix
