// Saved state of an InterfaceResidual: 634 bytes, little-endian.
//   96  ks[0][0], ks[0][1], ks[1][0], ks[1][1], zs[0], zs[1]
//   16  q0, q1            8  axis (u64)
//    1  fixed_q           1  has_inverse
//  256  A^-1 (zero bytes without an inverse)
//  256  R
#include <utility>

#include "saved.hpp"
#include "smatrix/interface/interface.hpp"

namespace quorix_core::smatrix::interface {

// Writes the fields in the order of the layout above; from_state reads them back in the same
// order.
Result<std::vector<std::uint8_t>> InterfaceResidual::save_state() const {
  Result<saved::Bytes> out = saved::reserve_state(state_bytes);
  if (!out) return std::move(out).error();
  for (const auto& side : ks_) saved::write_complexes(*out, side);
  saved::write_complexes(*out, zs_);
  for (double v : q_) saved::write_f64(*out, v);
  saved::write_usize(*out, axis_);
  saved::write_byte(*out, fixed_q_ ? 1 : 0);
  saved::write_byte(*out, has_inverse_ ? 1 : 0);
  if (has_inverse_) {
    saved::write_complexes(*out, inverse_);
  } else {
    // Without an inverse, 256 zero bytes keep the total at 634 and R at a fixed offset.
    out->insert(out->end(), 16 * saved::complex_bytes, std::uint8_t{0});
  }
  saved::write_complexes(*out, channel_smatrix_);
  return out;
}

Result<InterfaceResidual> InterfaceResidual::from_state(std::span<const std::uint8_t> state) {
  // Only a buffer of exactly 634 bytes is accepted.
  if (state.size() != state_bytes) return saved::invalid();
  saved::Reader reader(state);
  const auto complexes = [&reader](std::span<Complex> out) -> Status {
    for (Complex& z : out) {
      Result<Complex> v = saved::read_complex(reader);
      if (!v) return std::move(v).error();
      z = *v;
    }
    return {};
  };
  MediumWavenumbers ks{};
  Impedances zs{};
  Transverse q{};
  Matrix4 inverse{}, r{};
  for (auto& side : ks)
    if (Status s = complexes(side); !s) return std::move(s).error();
  if (Status s = complexes(zs); !s) return std::move(s).error();
  for (double& v : q) {
    Result<double> x = saved::read_f64(reader);
    if (!x) return std::move(x).error();
    v = *x;
  }
  Result<std::uint64_t> axis = reader.usize();
  // The axis must be 0, 1 or 2, the same range interface_record requires.
  if (!axis || *axis > 2) return saved::invalid();
  Result<bool> fixed_q = saved::read_flag(reader);
  if (!fixed_q) return std::move(fixed_q).error();
  Result<bool> has_inverse = saved::read_flag(reader);
  if (!has_inverse) return std::move(has_inverse).error();
  // The inverse slot is always read to advance the reader, then zeroed when has_inverse is false,
  // whatever bytes it held.
  if (Status s = complexes(inverse); !s) return std::move(s).error();
  if (!*has_inverse) inverse = Matrix4{};
  if (Status s = complexes(r); !s) return std::move(s).error();
  if (Status done = reader.finish(); !done) return std::move(done).error();
  // The values are used as read; the nonzero and finiteness checks of interface_record are not
  // repeated here.
  return InterfaceResidual(*has_inverse, inverse, ks, zs, q, *axis, r, *fixed_q);
}

}  // namespace quorix_core::smatrix::interface
