// A batch of lattice-sum requests over six broadcast arrays (an array of
// length 1 serves every element), with its values and its forward and reverse
// derivatives. Each element is evaluated on its own: sequentially below 8
// elements or 2 planned threads, else on the worker pool; results land in
// element order and of several failing elements the lowest index is reported.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/derivatives.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/sum_gradient.hpp"
#include "lattice/sum_part.hpp"
#include "lattice/sum_tangent.hpp"
#include "numerics/complex.hpp"

namespace quorix_core::lattice::batch {

inline constexpr const char* batch_lengths_text = "arrays must have equal lengths or scalar inputs";
inline constexpr const char* batch_tangent_text = "tangents must be finite and match lattice output";
inline constexpr const char* batch_cotangent_text = "cotangent must be finite and match lattice output";
// Batches shorter than this run on the calling thread.
inline constexpr std::size_t batch_parallel_threshold = 8;

// What an element returns: the part code and the direct shell index (read
// for SumPart::shell only).
struct PartRequest {
  SumPart part = SumPart::whole;
  std::uint64_t shell = 0;
};

// The inputs of one element; the lattice is lent from the batch.
struct Element {
  const WaveLabels& labels;
  Complex k;
  const cell::BlochLattice& lattice;
  const std::array<double, 3>& shift;
  Complex eta;
  SumPart part;
  std::uint64_t shell;
};

// Immutable after construction; its operations may run concurrently.
class SumResidual {
 public:
  // Keeps the arrays (no copy). L is 0 when any array is empty, else the
  // longest length; every array must have length 1 or L. A component (part 1
  // or 2) anywhere with a zero split anywhere is refused.
  static Result<SumResidual> create(std::vector<WaveLabels> labels, std::vector<Complex> k,
                                    std::vector<cell::BlochLattice> lattices, std::vector<std::array<double, 3>> shifts,
                                    std::vector<Complex> etas, std::vector<PartRequest> parts);

  std::size_t length() const noexcept { return length_; }
  // The inputs of element i < length().
  Element element(std::size_t i) const;
  // Whether the operations run on the worker pool at the current thread count.
  bool runs_on_pool() const;

  // The L values in element order.
  Result<std::vector<Complex>> values() const;
  // The L directional derivatives for 1 tangent (serving every element) or L.
  Result<std::vector<Complex>> pushforward(std::span<const SumTangent> tangents) const;
  // The L per-element gradients for exactly L cotangents; a zero cotangent
  // gives a zero gradient without evaluating its element.
  Result<std::vector<SumGradient>> pullback(std::span<const Complex> cotangents) const;

 private:
  SumResidual(std::vector<WaveLabels> labels, std::vector<Complex> k, std::vector<cell::BlochLattice> lattices,
              std::vector<std::array<double, 3>> shifts, std::vector<Complex> etas, std::vector<PartRequest> parts,
              std::size_t length)
      : labels_(std::move(labels)),
        k_(std::move(k)),
        lattices_(std::move(lattices)),
        shifts_(std::move(shifts)),
        etas_(std::move(etas)),
        parts_(std::move(parts)),
        length_(length) {}

  Result<Derivatives> derivatives(std::size_t i) const;

  std::vector<WaveLabels> labels_;
  std::vector<Complex> k_;
  std::vector<cell::BlochLattice> lattices_;
  std::vector<std::array<double, 3>> shifts_;
  std::vector<Complex> etas_;
  std::vector<PartRequest> parts_;
  std::size_t length_;
};

// The cotangent of one element's real inputs from its record and output
// cotangent c: conj(D) c for k and the split, Re(conj(D) c) for the others.
SumGradient gradient(const Derivatives& d, Complex c);

}  // namespace quorix_core::lattice::batch
