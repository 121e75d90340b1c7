#include "coeffs/mie_cyl/side.hpp"

#include <bit>
#include <cmath>
#include <utility>

namespace quorix_core::coeffs::mie_cyl {

namespace codec = quorix_core::saved;
using numerics::complex_sqrt;
using numerics::conj;

Complex radial_root(Complex w) {
  if (w.im == 0.0) {
    if (!std::signbit(w.re)) return {std::sqrt(w.re), w.im};
    return {0.0, std::copysign(std::sqrt(-w.re), w.im)};
  }
  if (w.re == 0.0) {
    const double part = std::sqrt(std::fabs(w.im) / 2.0);
    return {part, std::copysign(part, w.im)};
  }
  const double modulus = std::sqrt(std::hypot(w.re, w.im));
  const double phase = std::atan2(w.im, w.re) / 2.0;
  return {modulus * std::cos(phase), modulus * std::sin(phase)};
}

namespace {

// cylindrical_radial sums a power series for regular waves below this |x|;
// there the signs of zero parts need not mirror between m and -m.
constexpr double radial_series_radius = 0.5;

bool same_bits(Complex a, Complex b) {
  return std::bit_cast<std::uint64_t>(a.re) == std::bit_cast<std::uint64_t>(b.re) &&
         std::bit_cast<std::uint64_t>(a.im) == std::bit_cast<std::uint64_t>(b.im);
}

// s_h: +1 for helicity 0, -1 for helicity 1.
constexpr double helicity_sign(std::size_t h) { return h == 0 ? 1.0 : -1.0; }

// Rows 0 and 1 of the column of one wave.
std::array<Complex, 2> column_rows(std::int32_t m, double kz, Complex k, Complex krho, Complex x, double s,
                                   const RadialTriple& r) {
  const Complex row0 = -(krho * r.value) / k;
  const Complex row1 = s * r.first - (kz * static_cast<double>(m)) * r.value / (k * x);
  return {row0, row1};
}

// (k_h, krho_h) of helicity h for the refractive index n and chirality kappa.
std::pair<Complex, Complex> side_wavenumbers(double k0, double kz, Complex n, Complex kappa, std::size_t h) {
  // k_0 = k0 (n - kappa), k_1 = k0 (n + kappa)
  const Complex k = k0 * (h == 0 ? n - kappa : n + kappa);
  // w = k^2 - kz^2
  const Complex w(k.re * k.re - k.im * k.im - kz * kz, 2.0 * k.re * k.im);
  return {k, radial_root(w)};
}

}  // namespace

std::optional<std::array<Complex, 2>> side_arguments(double k0, double kz, double r, const Material& material) {
  const Complex n = material.refractive_index();
  std::array<Complex, 2> x;
  for (std::size_t h = 0; h < 2; ++h) {
    const auto [k, krho] = side_wavenumbers(k0, kz, n, material.kappa, h);
    if (numerics::norm_sqr(k) == 0.0 || numerics::norm_sqr(krho) == 0.0) return std::nullopt;
    x[h] = r * krho;
  }
  return x;
}

Result<Side> Side::create(double k0, std::int32_t m, double kz, double r, const Material& material, bool core,
                          MirroredRadials* radials) {
  const Complex n = material.refractive_index();
  Side side;
  side.impedance = material.impedance();
  for (std::size_t h = 0; h < 2; ++h) {
    const auto [k, krho] = side_wavenumbers(k0, kz, n, material.kappa, h);
    if (numerics::norm_sqr(k) == 0.0 || numerics::norm_sqr(krho) == 0.0) return Error::invalid(cutoff_text);
    const Complex x = r * krho;
    side.wavenumbers[h] = k;
    side.radial_wavenumbers[h] = krho;
    // An achiral material gives both helicities the same argument: its
    // radial functions are evaluated once.
    const bool repeated = h == 1 && same_bits(x, side.arguments[0]);
    side.arguments[h] = x;
    for (std::size_t kind = 0; kind < (core ? 1u : 2u); ++kind) {
      if (repeated) {
        side.radial[1][kind] = side.radial[0][kind];
        continue;
      }
      auto triple = radials ? (*radials)(m, kind == 1, x) : special::bessel::cylindrical_radial(m, kind == 1, x);
      if (!triple) return std::move(triple).error();
      side.radial[h][kind] = *triple;
    }
  }
  return side;
}

Result<RadialTriple> MirroredRadials::operator()(std::int32_t m, bool outgoing, Complex x) {
  if (outgoing) {
    // H1_{-n} = (-1)^n H1_n, negated exactly as cylindrical_radial does.
    const std::uint32_t n = m < 0 ? 0u - static_cast<std::uint32_t>(m) : static_cast<std::uint32_t>(m);
    for (const OutgoingRun& run : runs_) {
      if (!same_bits(run.x, x) || n < run.first || n >= run.end) continue;
      const RadialTriple& t = run.triples[n];
      if (m < 0 && n % 2 != 0) return RadialTriple{-t.value, -t.first, -t.second};
      return t;
    }
  }
  for (const Entry& e : entries_) {
    if (e.outgoing != outgoing || !same_bits(e.x, x)) continue;
    if (e.m == m) return e.triple;
    if (e.m != -m) continue;
    if (m % 2 == 0) return e.triple;
    if (outgoing || !(std::hypot(x.re, x.im) < radial_series_radius))
      return RadialTriple{-e.triple.value, -e.triple.first, -e.triple.second};
  }
  auto triple = special::bessel::cylindrical_radial(m, outgoing, x);
  if (triple) entries_.push_back({m, outgoing, x, *triple});
  return triple;
}

FieldMatrix Side::matrix(std::int32_t m, double kz) const {
  FieldMatrix out{};
  visit([&](std::size_t h, std::size_t kind, const RadialTriple& r) {
    const double s = helicity_sign(h);
    const auto rows = column_rows(m, kz, wavenumbers[h], radial_wavenumbers[h], arguments[h], s, r);
    Complex* column = out.data() + 4 * (h + 2 * kind);
    column[0] = rows[0];
    column[1] = rows[1];
    column[2] = -s * rows[0] / impedance;
    column[3] = -s * rows[1] / impedance;
  });
  return out;
}

FieldMatrix Side::derivative(std::int32_t m, const SideTangent& tangent, double kz, double r) const {
  FieldMatrix out{};
  const double md = static_cast<double>(m);
  const Complex inv_z = Complex(1.0) / impedance;
  const Complex dz_over_z = tangent.dz * inv_z;
  visit([&](std::size_t h, std::size_t kind, const RadialTriple& f) {
    const double s = helicity_sign(h);
    const Complex k = wavenumbers[h];
    const Complex krho = radial_wavenumbers[h];
    const Complex x = arguments[h];
    const Complex dk = tangent.dk[h];
    const Complex inv_k = Complex(1.0) / k;
    const Complex inv_kx = Complex(1.0) / (k * x);
    // dkrho = (k dk - kz dkz) / krho,  dx = krho dr + r dkrho
    const Complex dkrho = (k * dk - kz * tangent.dkz) / krho;
    const Complex dx = krho * tangent.dr + r * dkrho;
    const Complex d_value = f.first * dx;
    const Complex d_first = f.second * dx;
    // row 0 = -krho R / k:  d row 0 = -(dkrho R + krho dR) / k - row 0 dk / k
    const Complex row0 = -(krho * f.value) * inv_k;
    const Complex d_row0 = (-(dkrho * f.value + krho * d_value) - row0 * dk) * inv_k;
    // row 1 = s R' - q with q = kz m R / (k x):
    // d row 1 = s dR' - (m (dkz R + kz dR) - q (dk x + k dx)) / (k x)
    const Complex q = (kz * md) * f.value * inv_kx;
    const Complex row1 = s * f.first - q;
    const Complex d_row1 = s * d_first - (md * (tangent.dkz * f.value + kz * d_value) - q * (dk * x + k * dx)) * inv_kx;
    Complex* column = out.data() + 4 * (h + 2 * kind);
    column[0] = d_row0;
    column[1] = d_row1;
    // d(-s row / Z) = -s (d row - row dZ / Z) / Z
    column[2] = -s * ((d_row0 - row0 * dz_over_z) * inv_z);
    column[3] = -s * ((d_row1 - row1 * dz_over_z) * inv_z);
  });
  return out;
}

Side::Contraction Side::contraction(std::int32_t m, const FieldMatrix& m_bar, double kz, double r) const {
  Contraction out{};
  const double md = static_cast<double>(m);
  const Complex inv_z = Complex(1.0) / impedance;
  const Complex inv_z2 = inv_z * inv_z;
  visit([&](std::size_t h, std::size_t kind, const RadialTriple& f) {
    const double s = helicity_sign(h);
    const Complex k = wavenumbers[h];
    const Complex krho = radial_wavenumbers[h];
    const Complex x = arguments[h];
    const Complex inv_k = Complex(1.0) / k;
    const Complex inv_kx = Complex(1.0) / (k * x);
    const Complex* mb = m_bar.data() + 4 * (h + 2 * kind);
    // Rows 2, 3 are -s/Z rows 0, 1 plus s row dZ / Z^2.
    const Complex row0 = -(krho * f.value) * inv_k;
    const Complex q = (kz * md) * f.value * inv_kx;
    const Complex row1 = s * f.first - q;
    const Complex minus_s_over_z = conj(-s * inv_z);
    const Complex p0 = mb[0] + minus_s_over_z * mb[2];
    const Complex p1 = mb[1] + minus_s_over_z * mb[3];
    out.dz += mb[2] * conj(s * row0 * inv_z2) + mb[3] * conj(s * row1 * inv_z2);
    // dkrho = (k dk - kz dkz) / krho, dx = krho dr + r dkrho, dR = R' dx, dR' = R'' dx:
    // d row 0 = (-(dkrho R + krho dR) - row 0 dk) / k,
    // d row 1 = s dR' - (m (dkz R + kz dR) - q (dk x + k dx)) / (k x).
    // Partial derivatives of the rows along dx, dkrho, then dk, dkz, dr.
    const Complex row0_dx = -(krho * f.first) * inv_k;
    const Complex row0_dkrho = -f.value * inv_k;
    const Complex row1_dx = s * f.second - (md * kz * f.first - q * k) * inv_kx;
    const Complex krho_dk = k / krho;
    const Complex krho_dkz = Complex(-kz) / krho;
    auto add = [&](Complex& g, Complex d_row0, Complex d_row1) { g += conj(d_row0) * p0 + conj(d_row1) * p1; };
    // dk: through dkrho (and dx = r dkrho) and directly
    add(out.dk[h], (row0_dkrho + r * row0_dx) * krho_dk - row0 * inv_k,
        (r * row1_dx) * krho_dk + q * x * inv_kx);
    add(out.dkz, (row0_dkrho + r * row0_dx) * krho_dkz, (r * row1_dx) * krho_dkz - md * f.value * inv_kx);
    add(out.dr, row0_dx * krho, row1_dx * krho);
  });
  return out;
}

void Side::write_state(codec::Bytes& buffer) const {
  codec::write_complexes(buffer, wavenumbers);
  codec::write_complex(buffer, impedance);
  codec::write_complexes(buffer, radial_wavenumbers);
  codec::write_complexes(buffer, arguments);
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t kind = 0; kind < 2; ++kind)
      if (const auto& t = radial[h][kind]) {
        codec::write_complex(buffer, t->value);
        codec::write_complex(buffer, t->first);
        codec::write_complex(buffer, t->second);
      }
}

Result<Side> Side::read_state(codec::Reader& reader, bool core) {
  if (reader.remaining() < (core ? core_side_bytes : side_bytes)) return codec::invalid();
  Side side;
  for (Complex& k : side.wavenumbers) k = *reader.complex();
  side.impedance = *reader.complex();
  for (Complex& k : side.radial_wavenumbers) k = *reader.complex();
  for (Complex& x : side.arguments) x = *reader.complex();
  for (std::size_t h = 0; h < 2; ++h)
    for (std::size_t kind = 0; kind < (core ? 1u : 2u); ++kind) {
      RadialTriple t;
      t.value = *reader.complex();
      t.first = *reader.complex();
      t.second = *reader.complex();
      side.radial[h][kind] = t;
    }
  return side;
}

}  // namespace quorix_core::coeffs::mie_cyl
