// Saved states of the plane-wave records: the field and phase records, the
// expansion record and the permutation record (their save_state, from_state
// and state_size members are defined in pw/saved.cpp), and the element
// readers they share. Every element is read one by one, and a count is
// compared with the remaining bytes before anything is allocated for it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "basis.hpp"
#include "error.hpp"
#include "pw/polarization.hpp"
#include "../saved.hpp"  // the byte codec; a plain "saved.hpp" here is this file

namespace quorix_core::pw::saved {

using basis::Position;
using polarization::Vector;
using quorix_core::saved::Reader;

// Encoded sizes: a wavevector (six reals) and a plane wave with its polarization byte.
inline constexpr std::uint64_t vector_bytes = 48;
inline constexpr std::uint64_t wave_bytes = 49;
// Limits that keep 24 P and 17 + 49 W within 64 bits.
inline constexpr std::uint64_t max_points = 0x0AAAAAAAAAAAAAAA;
inline constexpr std::uint64_t max_permutation_waves = 0x05397829CBC14E5E;

// n finite points (three reals each).
Result<std::vector<Position>> read_points(Reader& reader, std::uint64_t n);
// n finite wavevectors (Re kx, Im kx, Re ky, Im ky, Re kz, Im kz each).
Result<std::vector<Vector>> read_vectors(Reader& reader, std::uint64_t n);
// n polarization bytes, each 0 or 1.
Result<std::vector<std::uint8_t>> read_polarizations(Reader& reader, std::uint64_t n);
// n finite complex weights.
Result<std::vector<Complex>> read_weights(Reader& reader, std::uint64_t n);

// Writers of the same layouts (no counts).
void write_points(quorix_core::saved::Bytes& out, std::span<const Position> points);
void write_vectors(quorix_core::saved::Bytes& out, std::span<const Vector> vectors);
void write_complexes(quorix_core::saved::Bytes& out, std::span<const Complex> values);

}  // namespace quorix_core::pw::saved
