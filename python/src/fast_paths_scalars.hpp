// The thirteen one-element functions `angular_scalar` ... `wigner3j_scalar`:
// one element of a ufunc from Python scalars (and, for the cylindrical
// lattice sums, small float64 arrays), returned as a Python float or complex.
// They have no fallback: every input that does not convert raises.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <array>
#include <cstdint>

#include "numerics/complex.hpp"
#include "py.hpp"

namespace quorix_native::ufunc::fast_paths {

inline constexpr std::size_t scalar_function_count = 13;

// Their method records, made on the first call.
const std::array<PyMethodDef, scalar_function_count>& scalar_methods();

// Shell `shell` of the direct cylindrical lattice sum of order m, for the
// lattice of dimension 1 or 2 whose cell rows are (a[0], a[1]) and (a[2],
// a[3]) (only a[0] read in one dimension), the Bloch vector `bloch` and the
// shift, at wavenumber k; or the core's error raised.
py::Maybe<quorix_core::Complex> direct_cylindrical(std::int32_t m, const std::array<double, 4>& a, std::int64_t shell,
                                                   std::uint64_t dimension, quorix_core::Complex k,
                                                   const std::array<double, 2>& bloch,
                                                   const std::array<double, 2>& shift);

// The cylindrical translation coefficient of `cw_translate_s` (singular) or
// `cw_translate_r` between the modes (kz, mu, p) and (qz, m, q) at (kr, phi,
// z), under the floating-point guard; or the core's error raised.
py::Maybe<quorix_core::Complex> cw_translate_scalar(double kz, std::int64_t mu, std::int64_t p, double qz,
                                                    std::int64_t m, std::int64_t q, quorix_core::Complex kr,
                                                    double phi, double z, bool singular);

}  // namespace quorix_native::ufunc::fast_paths
