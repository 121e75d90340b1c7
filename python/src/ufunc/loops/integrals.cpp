/*
 * Runs the intkambe loop: a copy of the integral settings gets a parallel threshold chosen for
 * this call, then each element's complex value is stored as the output.
 */
#include "ufunc/loops/integrals.hpp"

namespace quorix_native::ufunc::loops {

void kambe_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void*) noexcept {
  ffi::guard<true>([&] {
    const ffi::Call call = ffi::make_call(3, args, dimensions, steps);
    // Copied because the constant settings cannot be changed.
    ffi::Settings settings = integral_settings;
    settings.parallel_threshold = kambe_threshold(call);
    auto element = ffi::kernel_element<&kambe_element, double, ffi::Complex, ffi::Complex>(call);
    return ffi::run(call, settings, element,
                    [&call](std::size_t i, const ffi::Complex& value) { ffi::store_result(call, i, value); });
  });
}

}  // namespace quorix_native::ufunc::loops
