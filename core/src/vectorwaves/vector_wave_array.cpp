/*
 * Evaluates one kind of vector wave over broadcast lists of labels and six argument slots, and
 * gives its forward (pushforward) and backward (pullback) derivatives. create only checks that the
 * seven list lengths broadcast and stores them. values, pushforward and pullback read element i
 * through element() and pass the per-element work to per_element, which fills a flat buffer with W
 * numbers per element, either sequentially or on the worker pool. When shared_plane holds, the
 * polarization vector or its jet is formed once from the single wavevector before the loop, so
 * elements differ only in position. pullback gathers six contributions per element and then
 * reduces them into one gradient list per slot.
 */
#include "vectorwaves/vector_wave_array.hpp"

#include <optional>
#include <utility>

#include "numerics/broadcast.hpp"
#include "numerics/parallel.hpp"
#include "pw/polarization.hpp"
#include "vectorwaves/derivatives.hpp"
#include "vectorwaves/plane_derivatives.hpp"

namespace quorix_core::vectorwaves {

namespace broadcast = numerics::broadcast;
namespace parallel = numerics::parallel;
namespace polarization = pw::polarization;

namespace {

// Elements per task on the pool; the results do not depend on it.
constexpr std::size_t elements_per_task = 1;

// Runs element(i) -> Result<std::array<Complex, W>> for every element and
// writes its W numbers to out[W i ..]: sequentially below the threshold (or
// with one thread), stopping at the first error, else on the pool; the
// lowest failing element's error on both paths.
template <std::size_t W, class F>
Result<std::vector<Complex>> per_element(std::size_t n, F&& element) {
  // The threshold is parallel_wave_elements (1024): n = 1023 runs sequentially and n = 1024 runs
  // on the pool, and the values are the same on both paths.
  const bool on_pool = n >= parallel_wave_elements;
  // The slot count n W is formed in 64 bits before allocation, and an allocation failure is
  // returned before any element runs.
  Result<std::vector<Complex>> out = parallel::try_slots<Complex>(std::uint64_t(n) * W, on_pool);
  if (!out) return out;
  Complex* data = out->data();
  // Element i writes only slots W i to W i + W - 1, so no two tasks ever write the same slot and
  // the write order does not matter.
  Status status = parallel::each_value(parallel::Chunks(n, elements_per_task), on_pool, parallel::Guard::none, element,
                                       [&](std::size_t i, std::array<Complex, W>&& parts) {
                                         for (std::size_t w = 0; w < W; ++w) data[W * i + w] = parts[w];
                                       });
  // On failure the partly filled buffer is dropped and only the error is returned.
  if (!status) return std::move(status).error();
  return out;
}

// An empty span gives false. The result picks the cheaper plane-wave paths below.
bool any_nonzero(std::span<const Complex> values) {
  for (const Complex& v : values)
    if (!numerics::is_zero(v)) return true;
  return false;
}

}  // namespace

Result<VectorWaveResidual> VectorWaveResidual::create(VectorWaveKind kind, bool singular,
                                                      std::vector<WaveLabel> labels, WaveArgumentLists arguments,
                                                      bool helicity) {
  // The common length covers the labels and all six slots. For example, lengths {1, 3, 3, 1, 1, 1,
  // 3} give n = 3, while {2, 3, ...} give no length and are rejected.
  const auto length = broadcast::common_length({labels.size(), arguments[0].size(), arguments[1].size(),
                                                arguments[2].size(), arguments[3].size(), arguments[4].size(),
                                                arguments[5].size()});
  if (!length) return Error::invalid(wave_lengths_text);
  // The constructor is private, so every residual goes through this length check.
  return VectorWaveResidual(std::move(labels), std::move(arguments), *length, kind, singular, helicity);
}

VectorWaveResidual::Element VectorWaveResidual::element(std::size_t i) const noexcept {
  Element out{broadcast::read(labels_, i), {}};
  for (std::size_t s = 0; s < 6; ++s) out.arguments[s] = broadcast::read(arguments_[s], i);
  return out;
}

// The labels and the three wavevector slots must each hold one entry. With n = 1 there is nothing
// to share, so the per-element path is used.
bool VectorWaveResidual::shared_plane() const noexcept {
  return kind_ == VectorWaveKind::PlaneWave && labels_.size() == 1 && arguments_[0].size() == 1 &&
         arguments_[1].size() == 1 && arguments_[2].size() == 1 && length_ >= 2;
}

Result<std::vector<Complex>> VectorWaveResidual::values() const {
  // Element 0 is fully evaluated here only so that its errors are reported. Its value is discarded
  // and recomputed in the loop below.
  if (shared_plane()) {
    const Element first = element(0);
    Result<WaveVector> checked = vector_wave(kind_, singular_, first.label, first.arguments, helicity_);
    if (!checked) return std::move(checked).error();
    // Index 0 is valid because shared_plane guarantees these three slots have length 1.
    const polarization::Vector k{arguments_[0][0], arguments_[1][0], arguments_[2][0]};
    Result<polarization::Vector> e = polarization::polarization(k, first.label.pol, helicity_);
    if (!e) return std::move(e).error();
    // Only the position slots 3 to 5 vary with i; e and k are the same for every element.
    return per_element<3>(length_, [&](std::size_t i) {
      const polarization::Vector r{broadcast::read(arguments_[3], i), broadcast::read(arguments_[4], i),
                                   broadcast::read(arguments_[5], i)};
      return polarization::field_value(*e, k, r);
    });
  }
  return per_element<3>(length_, [&](std::size_t i) {
    const Element e = element(i);
    return vector_wave(kind_, singular_, e.label, e.arguments, helicity_);
  });
}

Result<std::vector<Complex>> VectorWaveResidual::pushforward(
    const std::array<std::span<const Complex>, 6>& tangents) const {
  // Filled only on the shared plane-wave path, then used for every element.
  std::optional<polarization::VectorJet> shared;
  if (shared_plane()) {
    const polarization::Vector k{arguments_[0][0], arguments_[1][0], arguments_[2][0]};
    const std::uint8_t pol = labels_[0].pol;
    // When no wavevector tangent is nonzero, the polarization does not move, so a jet built from
    // the plain vector replaces the Jet3 evaluation.
    if (!any_nonzero(tangents[0]) && !any_nonzero(tangents[1]) && !any_nonzero(tangents[2])) {
      Result<polarization::Vector> e = polarization::polarization(k, pol, helicity_);
      if (!e) return std::move(e).error();
      shared = fixed_polarization(*e);
    } else {
      Result<polarization::VectorJet> e = polarization::polarization_jet<polarization::Jet3>(k, pol, helicity_);
      if (!e) return std::move(e).error();
      shared = *e;
    }
  }
  // The tangents are checked after the polarization, so a polarization error takes precedence over
  // malformed tangents.
  for (std::span<const Complex> tangent : tangents)
    if (!broadcast::detail::finite_of_length(tangent, length_, true)) return Error::invalid(array_tangents_text);

  // Reads slot s of element i's tangent with the same broadcasting as the arguments.
  const auto tangent_at = [&](std::size_t i) {
    WaveArguments t;
    for (std::size_t s = 0; s < 6; ++s) t[s] = broadcast::read(tangents[s], i);
    return t;
  };
  if (shared) {
    return per_element<3>(length_, [&](std::size_t i) -> Result<WaveVector> {
      const Element e = element(i);
      const WaveArguments t = tangent_at(i);
      const PlaneGeometry geometry{{e.arguments[0], e.arguments[1], e.arguments[2]},
                                   {e.arguments[3], e.arguments[4], e.arguments[5]}};
      const WaveVector out = plane_tangent(*shared, geometry, {t[0], t[1], t[2]}, {t[3], t[4], t[5]});
      // A non-finite component fails this element. per_element then reports the lowest such
      // element.
      for (const Complex& c : out)
        if (!numerics::is_finite(c)) return Error::non_finite(plane_pushforward_text);
      return out;
    });
  }
  return per_element<3>(length_, [&](std::size_t i) {
    const Element e = element(i);
    return vector_wave_pushforward(kind_, singular_, e.label, e.arguments, helicity_, tangent_at(i));
  });
}

Result<WaveArgumentLists> VectorWaveResidual::pullback(std::span<const Complex> cotangent) const {
  std::optional<polarization::VectorJet> shared;
  // An all-zero cotangent skips the jet and falls through to the general per-element path.
  if (shared_plane() && any_nonzero(cotangent)) {
    const polarization::Vector k{arguments_[0][0], arguments_[1][0], arguments_[2][0]};
    Result<polarization::VectorJet> e =
        polarization::polarization_jet<polarization::Jet3>(k, labels_[0].pol, helicity_);
    if (!e) return std::move(e).error();
    shared = *e;
  }
  // No broadcasting applies here: the cotangent must hold exactly 3n finite numbers, for example 6
  // when n = 2.
  if (cotangent.size() != 3 * length_ || !numerics::all_finite(cotangent))
    return Error::invalid(array_cotangent_text);

  // Six contributions per element, then assembled in element order, so that
  // the sequential and the parallel path agree bit for bit.
  const auto cotangent_at = [&](std::size_t i) {
    // Element i's components sit at 3i, 3i + 1 and 3i + 2.
    return WaveVector{cotangent[3 * i], cotangent[3 * i + 1], cotangent[3 * i + 2]};
  };
  Result<std::vector<Complex>> contributions =
      shared ? per_element<6>(length_,
                              [&](std::size_t i) -> Result<WaveArguments> {
                                const Element e = element(i);
                                const PlaneGeometry geometry{{e.arguments[0], e.arguments[1], e.arguments[2]},
                                                             {e.arguments[3], e.arguments[4], e.arguments[5]}};
                                std::optional<WaveArguments> g = plane_gradient(*shared, geometry, cotangent_at(i));
                                // plane_gradient reports a non-finite result as an empty optional.
                                if (!g) return Error::non_finite(plane_pullback_text);
                                return *g;
                              })
             : per_element<6>(length_, [&](std::size_t i) {
                 const Element e = element(i);
                 return vector_wave_pullback(kind_, singular_, e.label, e.arguments, helicity_, cotangent_at(i));
               });
  if (!contributions) return std::move(contributions).error();

  WaveArgumentLists gradients;
  for (std::size_t s = 0; s < 6; ++s) {
    // A slot of length 1 takes the sum over all elements, added in ascending i. For n = 3 the sum
    // is c[s] + c[6 + s] + c[12 + s], which does not depend on the thread count. With n = 0 the
    // list holds one zero.
    if (arguments_[s].size() == 1) {
      Complex sum{};
      for (std::size_t i = 0; i < length_; ++i) sum = sum + (*contributions)[6 * i + s];
      gradients[s].assign(1, sum);
      continue;
    }
    // Other slots have length n. Column s takes contribution 6i + s for each element.
    Result<std::vector<Complex>> column = parallel::try_slots<Complex>(length_, length_ >= parallel_wave_elements);
    if (!column) return std::move(column).error();
    for (std::size_t i = 0; i < length_; ++i) (*column)[i] = (*contributions)[6 * i + s];
    gradients[s] = std::move(*column);
  }
  return gradients;
}

Result<VectorWaveArray> vector_wave_array(VectorWaveKind kind, bool singular, std::vector<WaveLabel> labels,
                                          WaveArgumentLists arguments, bool helicity) {
  Result<VectorWaveResidual> residual =
      VectorWaveResidual::create(kind, singular, std::move(labels), std::move(arguments), helicity);
  if (!residual) return std::move(residual).error();
  Result<std::vector<Complex>> values = residual->values();
  if (!values) return std::move(values).error();
  // The residual is kept with the values so that later pushforward and pullback calls reuse the
  // same lists.
  return VectorWaveArray{std::move(*values), std::move(*residual)};
}

}  // namespace quorix_core::vectorwaves
