#include "ufunc/loops/geometry.hpp"

#include <cstddef>

namespace quorix_native::ufunc::loops {

namespace {

// A loop whose element is a pair of values, the second one core step after
// the first: sequential, with the constant-input shortcut, never failing.
template <class T, auto pair>
void pair_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps) noexcept {
  ffi::guard<closed_form_settings.clear_on_success>([&] {
    const ffi::Call call = ffi::make_call(3, args, dimensions, steps);
    auto element = [&call](std::size_t i) -> quorix_core::Result<std::array<T, 2>> {
      return pair(ffi::load<T>(call.input(0, i)), ffi::load<T>(call.input(1, i)), ffi::load<T>(call.input(2, i)));
    };
    return ffi::run(call, closed_form_settings, element, [&call](std::size_t i, const std::array<T, 2>& values) {
      char* at = call.output(i);
      ffi::store_at(at, values[0]);
      ffi::store_at(at + call.core_step(), values[1]);
    });
  });
}

}  // namespace

void refractive_indices_real_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  pair_loop<double, &refractive_indices_real>(args, dimensions, steps);
}

void refractive_indices_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  pair_loop<ffi::Complex, &refractive_indices>(args, dimensions, steps);
}

}  // namespace quorix_native::ufunc::loops
