/*
 * Saves a BlochLattice as a fixed-layout byte record and reads it back. write_state writes dim,
 * the lattice and reciprocal matrices, kpar, measure, then each optional reduction as a flag byte
 * and 18 reals, so the record length does not depend on which reductions exist. read_state must
 * read the fields in exactly that order. It rejects a dim outside 1 to 3, a measure that is not
 * positive, or a flag above 1.
 */
#include "lattice/saved.hpp"

#include <cassert>

namespace quorix_core::lattice::saved {

using quorix_core::saved::Bytes;
using quorix_core::saved::Reader;
using quorix_core::saved::read_f64;
using quorix_core::saved::write_byte;
using quorix_core::saved::write_f64;
using quorix_core::saved::write_usize;

Error invalid() { return Error::invalid("invalid saved lattice geometry"); }

namespace {

void write_matrix3(Bytes& state, const cell::Matrix3& m) {
  for (const auto& row : m) {
    for (double v : row) write_f64(state, v);
  }
}

void write_reduction(Bytes& state, const std::optional<cell::Reduction>& reduction) {
  write_byte(state, reduction ? 1 : 0);
  if (reduction) {
    write_matrix3(state, reduction->transform);
    write_matrix3(state, reduction->inverse_transpose);
  } else {
    // The 18 zeros stand where a present reduction's two 3x3 matrices go, which keeps the record
    // at one length.
    for (int k = 0; k < 18; ++k) write_f64(state, 0.0);
  }
}

// Finite reals, each checked as it is read.
template <std::size_t N>
Status read_reals(Reader& reader, std::array<double, N>& out) {
  for (double& v : out) {
    auto value = read_f64(reader);
    // The first failing real returns its error at once, so `out` may be left partly filled.
    if (!value) return std::move(value).error();
    v = *value;
  }
  return {};
}

Status read_matrix3(Reader& reader, cell::Matrix3& m) {
  for (auto& row : m) {
    if (Status s = read_reals(reader, row); !s) return s;
  }
  return {};
}

Result<std::optional<cell::Reduction>> read_reduction(Reader& reader) {
  auto flag = reader.byte();
  if (!flag) return std::move(flag).error();
  // Only 0 and 1 are written; any other byte means the record is corrupt.
  if (*flag > 1) return invalid();
  cell::Reduction reduction;
  // Both matrices are read even for flag 0, so the reader stays aligned with the 18 placeholder
  // reals the writer emitted; they are discarded below.
  if (Status s = read_matrix3(reader, reduction.transform); !s) return std::move(s).error();
  if (Status s = read_matrix3(reader, reduction.inverse_transpose); !s) return std::move(s).error();
  if (*flag == 0) return std::optional<cell::Reduction>();
  return std::optional<cell::Reduction>(reduction);
}

}  // namespace

}  // namespace quorix_core::lattice::saved

namespace quorix_core::lattice::cell {

void BlochLattice::write_state(std::vector<std::uint8_t>& state) const {
  // The assert is compiled out under NDEBUG, so release builds write whatever dim and measure
  // hold.
  assert(dim >= 1 && dim <= 3 && measure > 0.0);
  using namespace lattice::saved;
  write_usize(state, dim);
  write_matrix3(state, lattice);
  write_matrix3(state, reciprocal);
  for (double v : kpar) write_f64(state, v);
  write_f64(state, measure);
  write_reduction(state, direct_reduction);
  write_reduction(state, reciprocal_reduction);
}

Result<BlochLattice> BlochLattice::read_state(quorix_core::saved::Reader& reader) {
  using namespace lattice::saved;
  BlochLattice out;
  auto dim = reader.usize();
  if (!dim) return std::move(dim).error();
  // Checked before any matrix is read, so a bad dim fails early with invalid() rather than a
  // framing error.
  if (*dim < 1 || *dim > 3) return lattice::saved::invalid();
  out.dim = *dim;
  if (Status s = read_matrix3(reader, out.lattice); !s) return std::move(s).error();
  if (Status s = read_matrix3(reader, out.reciprocal); !s) return std::move(s).error();
  if (Status s = read_reals(reader, out.kpar); !s) return std::move(s).error();
  // A one-element array lets the scalar reuse read_reals and its finiteness check.
  std::array<double, 1> measure{};
  if (Status s = read_reals(reader, measure); !s) return std::move(s).error();
  // The negated comparison rejects zero, negative values and NaN alike.
  if (!(measure[0] > 0.0)) return lattice::saved::invalid();
  out.measure = measure[0];
  auto direct = read_reduction(reader);
  if (!direct) return std::move(direct).error();
  out.direct_reduction = *direct;
  auto reciprocal = read_reduction(reader);
  if (!reciprocal) return std::move(reciprocal).error();
  out.reciprocal_reduction = *reciprocal;
  return out;
}

}  // namespace quorix_core::lattice::cell
