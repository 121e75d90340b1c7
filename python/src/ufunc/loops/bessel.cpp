#include "ufunc/loops/bessel.hpp"

#include "special/bessel_radial.hpp"

namespace quorix_native::ufunc::loops {

namespace bessel = quorix_core::special::bessel;

namespace {

// One element: the core's value of the function that the constants select,
// its error unchanged. The order passes as it is; the core checks the inputs.
template <bessel::Kind kind, bool spherical, std::uint8_t derivative>
quorix_core::Result<ffi::Complex> bessel_element(double order, ffi::Complex z) {
  return bessel::bessel(kind, spherical, derivative, order, z);
}

}  // namespace

template <bessel::Kind kind, bool spherical, std::uint8_t derivative>
void bessel_loop(char** args, const ffi::Step* dimensions, const ffi::Step* steps, void* data) noexcept {
  ffi::kernel_loop<&bessel_element<kind, spherical, derivative>, bessel_settings, double, ffi::Complex>(
      args, dimensions, steps, data);
}

// The sixteen loops in table order: J, Y, H1, H2 of the cylindrical values,
// their derivatives, then the same for the spherical functions.
template void bessel_loop<bessel::Kind::j, false, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::y, false, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h1, false, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h2, false, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::j, false, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::y, false, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h1, false, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h2, false, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::j, true, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::y, true, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h1, true, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h2, true, 0>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::j, true, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::y, true, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h1, true, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;
template void bessel_loop<bessel::Kind::h2, true, 1>(char**, const ffi::Step*, const ffi::Step*, void*) noexcept;

}  // namespace quorix_native::ufunc::loops
