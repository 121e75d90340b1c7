// Broadcast element map and its derivative drivers: the elementwise machinery
// of array evaluations over broadcast inputs (inputs of length 1 are read at
// index 0 for every element). The drivers add no floating-point guard of their
// own; values land in element order and sums are formed in element order, so
// results never depend on the number of threads, and of several failing
// elements the lowest index is reported.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "numerics/complex.hpp"
#include "numerics/memory.hpp"
#include "numerics/parallel.hpp"

namespace quorix_core::numerics::broadcast {

// The broadcast length rule: with an empty input L = 0 and every other input
// has length 0 or 1; otherwise L is the largest length and every input has
// length 1 or L. Nothing when the lengths break the rule.
std::optional<std::size_t> common_length(std::span<const std::size_t> lengths) noexcept;

inline std::optional<std::size_t> common_length(std::initializer_list<std::size_t> lengths) noexcept {
  return common_length(std::span<const std::size_t>(lengths.begin(), lengths.size()));
}

// The common length, or Invalid with the caller's message.
inline Result<std::size_t> length(std::initializer_list<std::size_t> lengths, const std::string& message) {
  if (const auto l = common_length(lengths)) return *l;
  return Error::invalid(message);
}

// Element i of a broadcast input: element 0 of an input of length 1.
template <class T>
const T& read(std::span<const T> input, std::size_t i) noexcept {
  const std::size_t at = input.size() == 1 ? 0 : i;
  assert(at < input.size());
  return input[at];
}

template <class T>
const T& read(const std::vector<T>& input, std::size_t i) noexcept {
  return read(std::span<const T>(input), i);
}

// Evaluates e(i) -> Result<T> for i = 0 .. len-1 and returns the values in
// element order. Sequential (stopping at the first error) when len is below
// the threshold or fewer than 2 threads are planned; otherwise on the pool in
// tasks of at least max(min_task, 1) elements.
template <class F>
Result<std::vector<parallel::value_t<F>>> map(std::size_t len, std::size_t threshold, std::size_t min_task, F&& e) {
  return parallel::collect(parallel::Chunks(len, min_task), len >= threshold, parallel::Guard::none, e);
}

namespace detail {

inline bool finite_of_length(std::span<const Complex> values, std::size_t len, bool broadcast) {
  if (values.size() != len && !(broadcast && values.size() == 1)) return false;
  for (const Complex& v : values) {
    if (!is_finite(v)) return false;
  }
  return true;
}

}  // namespace detail

// Forward derivative: every tangent must have length 1 or len with finite
// parts (else Invalid(message) before any element); then map over len
// elements with a minimum task of 1. e(i) reads the tangents by `read`.
template <class F>
Result<std::vector<parallel::value_t<F>>> pushforward(
    std::size_t len, std::span<const std::span<const Complex>> tangents, const std::string& message,
    std::size_t threshold, F&& e) {
  for (std::span<const Complex> tangent : tangents) {
    if (!detail::finite_of_length(tangent, len, true)) return Error::invalid(message);
  }
  return map(len, threshold, 1, e);
}

template <class F>
Result<std::vector<parallel::value_t<F>>> pushforward(
    std::size_t len, std::initializer_list<std::span<const Complex>> tangents, const std::string& message,
    std::size_t threshold, F&& e) {
  return pushforward(len, std::span<const std::span<const Complex>>(tangents.begin(), tangents.size()), message,
                     threshold, e);
}

// Reverse derivative over N differentiable arguments. w must have exactly len
// finite elements (never broadcast), else Invalid(message). e(i, w_i) returns
// the N contributions conj(d) w_i of element i (Result<std::array<Complex, N>>).
// An argument whose input has length 1 gets the sum of its contributions,
// formed from +0 in element order; any other gets its len contributions.
// Sequential and parallel paths give bitwise equal results.
template <std::size_t N, class F>
Result<std::array<std::vector<Complex>, N>> pullback(std::size_t len, std::span<const Complex> w,
                                                     const std::string& message,
                                                     const std::array<std::size_t, N>& argument_lengths,
                                                     std::size_t threshold, F&& e) {
  if (!detail::finite_of_length(w, len, false)) return Error::invalid(message);
  // Element i's contributions go to position i of one buffer per argument;
  // a scalar argument's buffer is then summed in element order.
  std::array<std::vector<Complex>, N> gradients;
  for (std::size_t a = 0; a < N; ++a) {
    Result<std::vector<Complex>> buffer = memory::filled(len);
    if (!buffer.ok()) return std::move(buffer).error();
    gradients[a] = std::move(*buffer);
  }
  auto element = [&](std::size_t i) { return e(i, w[i]); };
  Status status = parallel::each_value(parallel::Chunks(len, 1), len >= threshold, parallel::Guard::none, element,
                                       [&](std::size_t i, std::array<Complex, N>&& parts) {
                                         for (std::size_t a = 0; a < N; ++a) gradients[a][i] = parts[a];
                                       });
  if (!status.ok()) return std::move(status).error();
  for (std::size_t a = 0; a < N; ++a) {
    if (argument_lengths[a] != 1) continue;
    Complex sum{};
    for (const Complex& c : gradients[a]) sum = sum + c;
    gradients[a].assign(1, sum);
  }
  return gradients;
}

// The derivative drivers of a pointwise family f_i(z_i) with one complex
// argument: pushforward f'_i t_i, pullback conj(f'_i) w_i. A zero seed is
// passed on as it is (its sign kept) without evaluating f'_i, so an element
// whose slope fails is never met unless it is seeded. slope(i) -> Result<Complex>.
template <class Slope>
Result<std::vector<Complex>> pointwise_pushforward(std::size_t len, std::span<const Complex> tangent,
                                                   const std::string& message, std::size_t threshold,
                                                   Slope&& slope) {
  return pushforward(len, {tangent}, message, threshold, [&](std::size_t i) -> Result<Complex> {
    const Complex t = read(tangent, i);
    if (is_zero(t)) return t;
    Result<Complex> d = slope(i);
    if (!d) return d;
    return *d * t;
  });
}

template <class Slope>
Result<std::vector<Complex>> pointwise_pullback(std::size_t len, std::span<const Complex> w,
                                                const std::string& message, std::size_t argument_length,
                                                std::size_t threshold, Slope&& slope) {
  Result<std::array<std::vector<Complex>, 1>> gradients = pullback<1>(
      len, w, message, {argument_length}, threshold, [&](std::size_t i, Complex wi) -> Result<std::array<Complex, 1>> {
        if (is_zero(wi)) return std::array<Complex, 1>{wi};
        Result<Complex> d = slope(i);
        if (!d) return std::move(d).error();
        return std::array<Complex, 1>{conj(*d) * wi};
      });
  if (!gradients) return std::move(gradients).error();
  return std::move((*gradients)[0]);
}

}  // namespace quorix_core::numerics::broadcast
