// Helpers of the field tests: reference cases, basis builders and the
// evaluation of every mode of a wave set at a point.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "fields/sample_cache.hpp"
#include "fields/wave_set.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::fields::testing {

struct ModeRow {
  std::uint64_t index;
  double label;  // l of a spherical mode, kz of a cylindrical one
  int m;
  int polarization;
};

struct WaveCase {
  const char* name;
  int kind;  // 0 spherical, 1 cylindrical
  bool helicity;
  bool singular;
  std::array<double, 4> ks;
  std::vector<Position> positions;
  std::vector<ModeRow> modes;
  std::vector<Position> points;
  std::vector<double> expected;  // point, mode, component, (re, im)
};

#include "fields/data/wave_table.inc"

inline bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
std::string message_of(const Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().text();
}

inline MultipoleBasis basis_of(int kind, const std::vector<ModeRow>& modes, const std::vector<Position>& positions) {
  if (kind == 0) {
    basis::SwBasis b;
    for (const ModeRow& r : modes)
      b.modes.push_back(sw::Mode{r.index, static_cast<std::uint32_t>(r.label), r.m, static_cast<std::uint8_t>(r.polarization)});
    b.positions = positions;
    return b;
  }
  basis::CwBasis b;
  for (const ModeRow& r : modes) b.modes.push_back(cw::Mode{r.index, r.label, r.m, static_cast<std::uint8_t>(r.polarization)});
  b.positions = positions;
  return b;
}

inline Wavenumbers ks_of(const std::array<double, 4>& ks) { return {Complex{ks[0], ks[1]}, Complex{ks[2], ks[3]}}; }

// Every complete degree lmin..lmax at one position, polarizations 1 then 0.
inline std::vector<ModeRow> complete_modes(int lmin, int lmax, std::uint64_t position) {
  std::vector<ModeRow> out;
  for (int l = lmin; l <= lmax; ++l)
    for (int m = -l; m <= l; ++m)
      for (int p : {1, 0}) out.push_back({position, static_cast<double>(l), m, p});
  return out;
}

// The waves of every mode at one point through one fresh cache.
template <std::size_t N>
Result<std::vector<WaveOf<N>>> waves_at(const WaveSet& set, const Position& point) {
  auto cache = SampleCache<N>::create(set);
  if (!cache) return std::move(cache).error();
  std::vector<WaveOf<N>> out;
  for (std::size_t i = 0; i < set.mode_count(); ++i) {
    auto w = set.wave(i, point, *cache);
    if (!w) return std::move(w).error();
    out.push_back(*w);
  }
  return out;
}

inline Complex value_component(const WaveValue& w, std::size_t c) { return w[c]; }
inline Complex value_component(const WaveJet& w, std::size_t c) { return w.value(c); }

}  // namespace quorix_core::fields::testing
