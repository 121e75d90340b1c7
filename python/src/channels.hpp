// Diffraction channels of periodic arrays from Python (group "channels"):
// `spherical_channels` for sphere arrays in the xy plane and
// `cylindrical_channels` for cylinder chains along x, each giving the channel
// array and a context (`SphericalChannelsContext`, `CylindricalChannelsContext`)
// that differentiates it along positions, ks, q and the unit-cell measure and
// saves it as bytes.
#pragma once

#include <cstddef>
#include <vector>

#include "channels/arrays.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "py.hpp"

namespace quorix_native::channels {

// The core's 4n x C channel matrix (column-major) as a (2, 2, n, C) array over
// its buffer, no copy: element [a][b][k][j] is entry ((2a + b) n + k, j), the
// byte strides are (32 n, 16 n, 16, 64 n). The shaping ValueError when the
// matrix does not have 4 n rows.
py::Ref channel_array(quorix_core::Matrix&& value, std::size_t multipoles);

// The tangents of a channel record's inputs.
struct ChannelTangents {
  std::vector<quorix_core::channels::Position> positions;
  quorix_core::channels::Wavenumbers ks{};
  std::vector<quorix_core::channels::Transverse> q;
  double measure = 0.0;
};

// The tangent arguments of `pushforward`: the positions and q tangents as
// two-axis arrays read row-wise under "position tangent" (three columns) and
// "wavevector tangent" (two columns), ks as a finite tangent of shape [2].
// Row counts and finiteness of the rows are left to the core.
py::Maybe<ChannelTangents> channel_tangents(convert::RealTangent& positions, convert::Cotangent& ks,
                                            convert::RealTangent& q, double measure);

extern const Group group;

}  // namespace quorix_native::channels
