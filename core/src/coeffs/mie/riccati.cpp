#include "coeffs/mie/riccati.hpp"

#include "special/bessel_radial.hpp"

namespace quorix_core::coeffs::mie {

namespace {

// (f~, f~') from (f, f', f''), with 1/a and 1/a^2 as conj(a)/|a|^2 and
// conj(a^2)/|a^2|^2:  f~ = f' + f/a,  f~' = f'' + f'/a - f/a^2.
struct NWave {
  Complex value;
  Complex derivative;
};

NWave n_wave(const special::bessel::RadialTriple& f, Complex inv_a, Complex inv_a2) {
  return {f.first + f.value * inv_a, f.second + f.first * inv_a - f.value * inv_a2};
}

}  // namespace

Result<Riccati> Riccati::create(std::uint32_t l, Complex a) {
  auto j = special::bessel::spherical_radial(l, false, a);
  if (!j) return std::move(j).error();
  auto h = special::bessel::spherical_radial(l, true, a);
  if (!h) return std::move(h).error();
  const Complex inv_a = numerics::conj(a) / numerics::norm_sqr(a);
  const Complex a2 = a * a;
  const Complex inv_a2 = numerics::conj(a2) / numerics::norm_sqr(a2);
  const NWave jn = n_wave(*j, inv_a, inv_a2);
  const NWave hn = n_wave(*h, inv_a, inv_a2);
  return Riccati{{j->value, jn.value}, {h->value, hn.value}, {j->first, jn.derivative}, {h->first, hn.derivative}};
}

}  // namespace quorix_core::coeffs::mie
