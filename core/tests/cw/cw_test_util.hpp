// Helpers of the cylindrical translation tests: bit comparison, closeness
// relative to a scale, and the reference tables.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::cw::testing {

// Compares raw bytes, so +0 and -0 differ and a NaN equals only a NaN with identical bits.
inline bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Vectors of different lengths never match; otherwise every element pair must match bit for bit.
inline bool same_bits(const std::vector<Complex>& a, const std::vector<Complex>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

// |a - b| / scale.
inline double relative(Complex a, Complex b, double scale) { return abs(a - b) / scale; }

// Lets an assertion print the error text of a failed Result, or "<ok>" when it succeeded.
template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

struct PolarCase {
  int n;
  bool singular;
  Complex xrho, phi, z, kz, value;
  double amplitude;
  bool overflows;
};

// One row of cartesian_cases; amplitude is the scale passed to relative, and zero marks a value
// that must be exactly zero.
struct CartesianCase {
  int destination_m, source_m;
  double kz, x, y, z;
  Complex k;
  bool singular;
  Complex value;
  double amplitude;
};

// One row of harmonic_cases; tiny marks rows checked only to be below 1e-280.
struct HarmonicCase {
  int n;
  Complex k_rho;
  double x, y, z;
  Complex kz, value;
  bool tiny;
};

#include "cw/data/cw_translation_table.inc"

}  // namespace quorix_core::cw::testing
