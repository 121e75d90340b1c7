// One kind of vector wave over broadcast arrays of labels and arguments, and
// its derivative record. Element i reads index i of a list of the common
// length n and index 0 of a list of length 1. Results are flat, three
// components per element in element order.
//
// Plane waves whose labels and wavevector lists all have length 1 (n >= 2)
// share one polarization vector, formed once per call.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "vectorwaves/vector_wave.hpp"

namespace quorix_core::vectorwaves {

// Six argument lists, one per slot.
using WaveArgumentLists = std::array<std::vector<Complex>, 6>;

inline constexpr const char* wave_lengths_text = "wave arrays must have equal lengths or scalar inputs";
inline constexpr const char* array_tangents_text = "wave tangents must be finite and broadcast to output";
inline constexpr const char* array_cotangent_text = "wave cotangent must be finite and match output";
inline constexpr const char* plane_pushforward_text = "non-finite plane-wave pushforward";
inline constexpr const char* plane_pullback_text = "non-finite plane-wave pullback";

// From this many elements the work goes to the worker pool.
inline constexpr std::size_t parallel_wave_elements = 1024;

class VectorWaveResidual {
 public:
  // Keeps the lists; evaluates and validates nothing. Invalid
  // wave_lengths_text unless every list has length 1 or n (n = 0 when any
  // list is empty, else the largest length).
  static Result<VectorWaveResidual> create(VectorWaveKind kind, bool singular, std::vector<WaveLabel> labels,
                                           WaveArgumentLists arguments, bool helicity);

  struct Element {
    WaveLabel label;
    WaveArguments arguments;
  };
  // Element i < length().
  Element element(std::size_t i) const noexcept;

  // 3n components; the lowest failing element's error (sequentially).
  Result<std::vector<Complex>> values() const;

  // 3n output components from one tangent list per slot (length 1 or n, finite).
  Result<std::vector<Complex>> pushforward(const std::array<std::span<const Complex>, 6>& tangents) const;

  // Six gradient lists from 3n cotangent components: length 1 (the sum over
  // the elements, in element order) for a slot recorded with length 1, else n.
  Result<WaveArgumentLists> pullback(std::span<const Complex> cotangent) const;

  std::size_t length() const noexcept { return length_; }
  VectorWaveKind kind() const noexcept { return kind_; }
  const std::vector<WaveLabel>& labels() const noexcept { return labels_; }
  const WaveArgumentLists& arguments() const noexcept { return arguments_; }
  // Whether the elements share one wavevector and one polarization.
  bool shared_plane() const noexcept;

 private:
  VectorWaveResidual(std::vector<WaveLabel> labels, WaveArgumentLists arguments, std::size_t length,
                     VectorWaveKind kind, bool singular, bool helicity)
      : labels_(std::move(labels)),
        arguments_(std::move(arguments)),
        length_(length),
        kind_(kind),
        singular_(singular),
        helicity_(helicity) {}

  std::vector<WaveLabel> labels_;
  WaveArgumentLists arguments_;
  std::size_t length_;
  VectorWaveKind kind_;
  bool singular_;
  bool helicity_;
};

// The values with their record.
struct VectorWaveArray {
  std::vector<Complex> values;
  VectorWaveResidual residual;
};

Result<VectorWaveArray> vector_wave_array(VectorWaveKind kind, bool singular, std::vector<WaveLabel> labels,
                                          WaveArgumentLists arguments, bool helicity);

}  // namespace quorix_core::vectorwaves
