// The inner loops of the lattice-sum ufuncs: one generic loop, `lattice_loop`,
// for every family (wave kind, lattice dimension, shift layout), part of the
// sum and label type. Inputs are the labels, k, kpar, a, r and the last input
// (eta, or the direct shell index i); the output is one complex value.
//
// When kpar and a are both broadcast the lattice is built once, from element
// 0, before any label is read; its failure ends the call with nothing written.
// Otherwise every element builds its own lattice after its labels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/sum_part.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/labels.hpp"

namespace quorix_native::ufunc::loops {

namespace lattice_sums {

using quorix_core::Error;
using quorix_core::Result;
using quorix_core::lattice::SumPart;
using quorix_core::lattice::WaveLabels;
using quorix_core::lattice::cell::BlochLattice;

inline constexpr const char* lattice_mode_message = "lattice mode exceeds i32 range";

// What a family puts into the loop: its wave, its labels, the dimension of its
// lattice and the length of its shift r (1: a scalar, along z for spherical
// and along x for cylindrical waves).
struct Family {
  bool spherical;
  std::size_t labels;  // 1 (l of "sw1d", or m of a cylindrical wave) or 2 (l, m)
  std::uint64_t dimension;
  std::size_t shift_length;

  constexpr std::size_t k_input() const { return labels; }
  constexpr std::size_t kpar_input() const { return labels + 1; }
  constexpr std::size_t a_input() const { return labels + 2; }
  constexpr std::size_t r_input() const { return labels + 3; }
  constexpr std::size_t last_input() const { return labels + 4; }
  constexpr std::size_t inputs() const { return labels + 5; }
  // Core steps after the outer ones: kpar, a's rows, a's columns and r for a
  // lattice of dimension 2 or 3; r's alone for a vector shift on a
  // one-dimensional lattice; none for the scalar families.
  constexpr bool vector_lattice() const { return dimension > 1; }
  constexpr std::size_t r_core_index() const { return vector_lattice() ? 3 : 0; }
};

inline constexpr Family sw1d{true, 1, 1, 1};
inline constexpr Family sw1d_shift{true, 2, 1, 3};
inline constexpr Family sw2d{true, 2, 2, 2};
inline constexpr Family sw2d_shift{true, 2, 2, 3};
inline constexpr Family sw3d{true, 2, 3, 3};
inline constexpr Family cw1d{false, 1, 1, 1};
inline constexpr Family cw1d_shift{false, 1, 1, 2};
inline constexpr Family cw2d{false, 1, 2, 2};

// Element count from which a call may go to the pool: one lattice sum is
// thousands of terms.
inline constexpr ffi::Settings settings{.constant_shortcut = true, .parallel_threshold = 8, .clear_on_success = true};

// An int64 label: its value when it fits a signed 32-bit integer.
inline Result<std::int32_t> integer_label(std::int64_t x) {
  if (!detail::fits_int32(x)) return Error::invalid(lattice_mode_message);
  return static_cast<std::int32_t>(x);
}

template <class Label>
Result<std::int32_t> convert_label(const char* at) {
  if constexpr (std::is_same_v<Label, std::int64_t>) {
    return integer_label(ffi::load<std::int64_t>(at));
  } else {
    return float_label(ffi::load<double>(at));
  }
}

// The core step j (0: kpar, 1: a's rows, 2: a's columns, 3: r) of a family.
template <Family f>
ffi::Step core_step(const ffi::Call& call, std::size_t j) noexcept {
  return call.steps[f.inputs() + 1 + j];
}

// The family's lattice from the kpar and a of element e: a one-dimensional
// lattice has its pitch and Bloch wavenumber in the first components; the
// others read the d x d block of a (rows the lattice vectors) and d
// components of kpar through their core steps.
template <Family f>
Result<BlochLattice> lattice_at(const ffi::Call& call, std::size_t e) {
  const char* kpar = call.input(f.kpar_input(), e);
  const char* a = call.input(f.a_input(), e);
  quorix_core::lattice::geometry::Matrix3 rows{};
  quorix_core::lattice::geometry::Vector3 bloch{};
  if constexpr (!f.vector_lattice()) {
    rows[0][0] = ffi::load<double>(a);
    bloch[0] = ffi::load<double>(kpar);
  } else {
    const ffi::Step kpar_step = core_step<f>(call, 0);
    const ffi::Step row_step = core_step<f>(call, 1);
    const ffi::Step column_step = core_step<f>(call, 2);
    for (std::size_t p = 0; p < f.dimension; ++p) {
      const auto sp = static_cast<ffi::Step>(p);
      bloch[p] = ffi::load<double>(kpar + sp * kpar_step);
      for (std::size_t q = 0; q < f.dimension; ++q) {
        rows[p][q] = ffi::load<double>(a + sp * row_step + static_cast<ffi::Step>(q) * column_step);
      }
    }
  }
  return BlochLattice::from_array(rows, bloch, f.dimension);
}

// The three-component shift of element e.
template <Family f>
std::array<double, 3> shift_at(const ffi::Call& call, std::size_t e) noexcept {
  const char* r = call.input(f.r_input(), e);
  std::array<double, 3> shift{};
  if constexpr (f.shift_length == 1) {
    // A spherical chain lies on z, a cylindrical one on x.
    shift[f.spherical ? 2 : 0] = ffi::load<double>(r);
  } else {
    const ffi::Step step = core_step<f>(call, f.r_core_index());
    for (std::size_t c = 0; c < f.shift_length; ++c) shift[c] = ffi::load<double>(r + static_cast<ffi::Step>(c) * step);
  }
  return shift;
}

// The wave of element e: the labels in input order (l before m), each by the
// conversion of the label type.
template <Family f, class Label>
Result<WaveLabels> wave_at(const ffi::Call& call, std::size_t e) {
  const Result<std::int32_t> first = convert_label<Label>(call.input(0, e));
  if (!first.ok()) return first.error();
  if constexpr (!f.spherical) {
    // A cylindrical order keeps its 32 bits in the first label.
    return WaveLabels{1, static_cast<std::uint32_t>(*first), 0};
  } else if constexpr (f.labels == 1) {
    return WaveLabels{0, static_cast<std::uint32_t>(*first), 0};
  } else {
    const Result<std::int32_t> second = convert_label<Label>(call.input(1, e));
    if (!second.ok()) return second.error();
    // A negative degree becomes a large unsigned one, out of range for the sum.
    return WaveLabels{0, static_cast<std::uint32_t>(*first), *second};
  }
}

// One element: the labels, the lattice (shared or its own), the shift, k and
// the last input, then the lattice sum's selected part. The direct shell
// index goes on as the same 64 bits, with eta 0.
template <Family f, SumPart part, class Label>
Result<ffi::Complex> element(const ffi::Call& call, const BlochLattice* shared, std::size_t e) {
  const Result<WaveLabels> wave = wave_at<f, Label>(call, e);
  if (!wave.ok()) return wave.error();
  std::optional<BlochLattice> own;
  if (shared == nullptr) {
    Result<BlochLattice> made = lattice_at<f>(call, e);
    if (!made.ok()) return std::move(made).error();
    own.emplace(std::move(*made));
  }
  const BlochLattice& lattice = shared != nullptr ? *shared : *own;
  const std::array<double, 3> shift = shift_at<f>(call, e);
  const ffi::Complex k = ffi::load<ffi::Complex>(call.input(f.k_input(), e));
  std::uint64_t shell = 0;
  ffi::Complex eta{};
  if constexpr (part == SumPart::shell) {
    shell = static_cast<std::uint64_t>(ffi::load<std::int64_t>(call.input(f.last_input(), e)));
  } else {
    eta = ffi::load<ffi::Complex>(call.input(f.last_input(), e));
  }
  Result<quorix_core::numerics::jet::Jet<0>> sum =
      quorix_core::lattice::evaluate_shared<0>(*wave, lattice, shift, part, shell, nullptr, k, eta);
  if (!sum.ok()) return std::move(sum).error();
  return sum->value;
}

}  // namespace lattice_sums

// The inner loop of a lattice-sum ufunc of family f, part `part` and labels of
// type Label (std::int64_t or double).
template <lattice_sums::Family f, quorix_core::lattice::SumPart part, class Label>
void lattice_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  ffi::guard<lattice_sums::settings.clear_on_success>([&]() -> quorix_core::Status {
    const ffi::Call call = ffi::make_call(f.inputs(), args, dimensions, steps);
    std::optional<lattice_sums::BlochLattice> shared;
    if (call.n >= 1 && call.steps[f.kpar_input()] == 0 && call.steps[f.a_input()] == 0) {
      quorix_core::Result<lattice_sums::BlochLattice> made = lattice_sums::lattice_at<f>(call, 0);
      if (!made.ok()) return std::move(made).error();
      shared.emplace(std::move(*made));
    }
    const lattice_sums::BlochLattice* lattice = shared ? &*shared : nullptr;
    auto evaluate = [&call, lattice](std::size_t e) { return lattice_sums::element<f, part, Label>(call, lattice, e); };
    return ffi::run(call, lattice_sums::settings, evaluate,
                    [&call](std::size_t e, const ffi::Complex& value) { ffi::store_result(call, e, value); });
  });
}

// The generalised-ufunc signature of a family, or none for a scalar lattice
// with a scalar shift: one "()" per label and for k, the cores of kpar and a,
// then r of length 3 (spherical waves in three dimensions or shifted) or 2.
inline std::optional<std::string> lattice_core(std::size_t labels, bool spherical, std::uint64_t dimension,
                                               bool shifted) {
  if (dimension == 1 && !shifted) return std::nullopt;
  const char shift_length = spherical && (dimension == 3 || shifted) ? '3' : '2';
  std::string signature;
  for (std::size_t j = 0; j < labels; ++j) signature += "(),";
  signature += "(),";
  if (dimension == 1) {
    signature += "(),()";
  } else {
    const char d = static_cast<char>('0' + dimension);
    signature += std::string("(") + d + ")," + "(" + d + "," + d + ")";
  }
  signature += std::string(",(") + shift_length + "),()->()";
  return signature;
}

namespace lattice_sums {

// The loop record of a family, part and label type: labels, k (complex128),
// kpar, a, r (float64), then eta (complex128) or i (int64); complex128 out.
template <Family f, SumPart part, class Label>
constexpr ffi::LoopSpec record() {
  constexpr std::uint8_t label = ffi::type_number_of<Label>;
  constexpr std::uint8_t real = ffi::type_number::float64;
  constexpr std::uint8_t complex = ffi::type_number::complex128;
  constexpr std::uint8_t last = part == SumPart::shell ? ffi::type_number::int64 : complex;
  ffi::LoopSpec spec{std::nullopt, &lattice_loop<f, part, Label>, f.inputs(), {}};
  std::size_t at = 0;
  for (std::size_t j = 0; j < f.labels; ++j) spec.types[at++] = label;
  for (std::uint8_t type : {complex, real, real, real, last, complex}) spec.types[at++] = type;
  return spec;
}

}  // namespace lattice_sums

// The loops of one lattice-sum ufunc in NumPy's search order: the direct
// shell has int64 labels first, then float64 labels; the Ewald parts have the
// float64-label loop alone.
template <lattice_sums::Family f, quorix_core::lattice::SumPart part>
inline constexpr auto lattice_loops = [] {
  using quorix_core::lattice::SumPart;
  if constexpr (part == SumPart::shell) {
    return std::array{lattice_sums::record<f, part, std::int64_t>(), lattice_sums::record<f, part, double>()};
  } else {
    return std::array{lattice_sums::record<f, part, double>()};
  }
}();

}  // namespace quorix_native::ufunc::loops
