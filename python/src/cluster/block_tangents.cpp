/*
 * Turns one tangent per recorded local block into an owned matrix. The count is checked first.
 * Each tangent must then have exactly its block's rows and columns and finite entries before it is
 * copied. The first failure stops the loop and returns empty with its error raised.
 */
#include "cluster/block_tangents.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace quorix_native::cluster {

py::Maybe<std::vector<quorix_core::Matrix>> block_tangents(std::span<convert::Cotangent> tangents,
                                                           const quorix_core::cluster::interaction::LocalMatrix& local) {
  const auto& blocks = local.blocks();
  if (tangents.size() != blocks.size()) return py::raise(PyExc_ValueError, tangent_count_text);
  std::vector<quorix_core::Matrix> copies;
  copies.reserve(blocks.size());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    // The shape is taken from the recorded block k itself, so tangent k must have that block's
    // rows and columns.
    const std::array shape{std::uint64_t(blocks[k].rows()), std::uint64_t(blocks[k].cols())};
    auto view = convert::finite_tangent(tangents[k], shape);
    if (!view) return {};
    auto copy = context::value(convert::matrix_from_view(view->matrix()));
    if (!copy) return {};
    copies.push_back(std::move(*copy));
  }
  return copies;
}

}  // namespace quorix_native::cluster
