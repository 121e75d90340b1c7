#include "smatrix/chirality.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "numerics/finite.hpp"
#include "numerics/parallel.hpp"
#include "pw/polarization.hpp"
#include "threads.hpp"

namespace quorix_core::smatrix::chirality {

// Four tangents: the directions one factor of a reverse density form depends on.
using Jet4 = numerics::jet::Jet<4>;

namespace {

namespace jet = numerics::jet;
namespace parallel = numerics::parallel;
using numerics::conj;

// |x| below this takes the series of the mean; at 0.1 its last term,
// (x/2)^12 / 13!, is below 1e-25 and the first omitted one far smaller.
constexpr double series_radius = 0.1;
constexpr int series_terms = 6;

// ---- Number types: Complex for values, Jet<N> for values with N tangents -------

template <class T>
inline constexpr bool is_jet = !std::is_same_v<T, Complex>;

const Complex& value_of(const Complex& z) { return z; }
template <std::size_t N>
const Complex& value_of(const jet::Jet<N>& z) {
  return z.value;
}

// f applied to the value and to every tangent: the jet of f(z) for a map f
// that is linear over the reals (the input directions are real).
template <class F>
Complex each_part(const Complex& z, F f) {
  return f(z);
}
template <std::size_t N, class F>
jet::Jet<N> each_part(const jet::Jet<N>& z, F f) {
  jet::Jet<N> r;
  r.value = f(z.value);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = f(z.tangents[k]);
  return r;
}

// z / s for a real s: the value divided, the tangents times 1/s.
Complex over(const Complex& z, double s) { return z / s; }
template <std::size_t N>
jet::Jet<N> over(const jet::Jet<N>& z, double s) {
  const double inverse = 1.0 / s;
  jet::Jet<N> r;
  r.value = z.value / s;
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = z.tangents[k] * inverse;
  return r;
}

template <class T>
T real_part(const T& z) {
  return each_part(z, [](Complex c) { return Complex{c.re}; });
}
template <class T>
T imag_part(const T& z) {
  return each_part(z, [](Complex c) { return Complex{c.im}; });
}
template <class T>
T conjugate(const T& z) {
  return each_part(z, [](Complex c) { return conj(c); });
}

// 1 / b with b first divided by s = max(|Re b|, |Im b|): conj(b/s) / (|b/s|^2 s).
Complex scaled_reciprocal(const Complex& b) {
  const double s = numerics::max_ignore_nan(std::fabs(b.re), std::fabs(b.im));
  const Complex scaled{b.re / s, b.im / s};
  return conj(scaled) * (1.0 / (numerics::norm_sqr(scaled) * s));
}

// The quotient q = a / b by the scaled reciprocal of b; a jet's tangents are
// (a' - q b') / b with the same reciprocal.
Complex quotient(const Complex& a, const Complex& b) { return a * scaled_reciprocal(b); }
template <std::size_t N>
jet::Jet<N> quotient(const jet::Jet<N>& a, const jet::Jet<N>& b) {
  const Complex inverse = scaled_reciprocal(b.value);
  jet::Jet<N> r;
  r.value = a.value * inverse;
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = (a.tangents[k] - r.value * b.tangents[k]) * inverse;
  return r;
}

// numerics::exp, bit for bit, without its trigonometric calls on the real
// axis (cos(+-0) = 1, sin(+-0) = +-0) nor its exponential on the imaginary
// axis (exp(+-0) = 1): the rates of the up and down means are real, the
// cross rate imaginary.
Complex exponential(const Complex& z) {
  if (z.im == 0.0 && std::isfinite(z.re)) {
    const double r = std::exp(z.re);
    return {r, r * z.im};
  }
  if (z.re == 0.0) return {std::cos(z.im), std::sin(z.im)};
  return numerics::exp(z);
}
// jet::exp over the same exponential.
template <std::size_t N>
jet::Jet<N> exponential(const jet::Jet<N>& z) {
  jet::Jet<N> r;
  r.value = exponential(z.value);
  for (std::size_t k = 0; k < N; ++k) r.tangents[k] = r.value * z.tangents[k];
  return r;
}

bool finite_number(const Complex& z) { return numerics::is_finite(z); }
template <std::size_t N>
bool finite_number(const jet::Jet<N>& z) {
  return jet::finite(z);
}

template <class T>
T one() {
  if constexpr (is_jet<T>) {
    return T::constant(Complex{1.0});
  } else {
    return Complex{1.0};
  }
}

// ---- The rates and means of one mode -----------------------------------------------

// The rates with their fixed signed zeros; linear in kz over the reals, so
// a jet's tangents follow by the same map.
template <class T>
std::array<T, 3> rates(const T& kz) {
  return {each_part(kz, [](Complex z) { return Complex{-2.0 * z.im, -0.0}; }),
          each_part(kz, [](Complex z) { return Complex{2.0 * z.im, +0.0}; }),
          each_part(kz, [](Complex z) { return Complex{0.0 * z.re, 2.0 * z.re + 0.0}; })};
}

// (A, B, C) of a mode.
template <class T>
std::array<T, 3> means(const T& kz, const T& z0, const T& z1) {
  const std::array<T, 3> w = rates(kz);
  return {mean_exp(w[0], z0, z1), mean_exp(w[1], z0, z1), mean_exp(w[2], z0, z1)};
}

// ---- Forms of one mode over any number type ----------------------------------------

// The factors (a, b) of the forms of chirality_density; c = |k| of the
// value, held fixed.
template <class T>
std::array<T, 2> density_factors(const T& k, const T& kz, double c) {
  const T x = over(real_part(k), c);
  const T y = over(imag_part(k), c);
  const T u = over(imag_part(kz), c);
  const T v = over(real_part(kz), c);
  const T x2 = x * x;
  const T d = x2 + y * y;
  const T a = quotient(2.0 * (x2 + u * u), d);
  const T b = quotient(4.0 * (x2 - v * v), d);
  return {a, b};
}

// The forms of chirality_density: (a A, a B, b C).
template <class T>
std::array<T, 3> density_forms(const T& k, const T& kz, const T& z0, const T& z1, double c) {
  const std::array<T, 2> ab = density_factors(k, kz, c);
  const std::array<T, 3> m = means(kz, z0, z1);
  return {ab[0] * m[0], ab[0] * m[1], ab[1] * m[2]};
}

// The helicity vector of label p at the wavevector kappa (jets: with the
// tangents of kappa carried through).
template <class T>
Result<std::array<T, 3>> helicity_vector(const std::array<T, 3>& kappa, std::uint8_t p) {
  if constexpr (is_jet<T>) {
    return pw::polarization::polarization_from_inputs<T::width>(kappa, p);
  } else {
    return pw::polarization::polarization_jet<Complex>(kappa, p, true);
  }
}

bool zero_pair(const TransversePair& t) { return t[0] == 0.0 && t[1] == 0.0; }

// The forms of oriented_chirality for one mode whose transverse pair, kz and
// interval ends are given as numbers of type T; `pair_is_zero` tells the
// value's pair (0, 0).
template <class T>
Result<std::array<T, 3>> oriented_forms(const T& t0, const T& t1, const T& kz, bool pair_is_zero, std::uint8_t p,
                                        std::uint64_t axis, const T& z0, const T& z1) {
  const double s = 2.0 * static_cast<double>(p) - 1.0;
  if (pair_is_zero) {
    if (numerics::is_zero(value_of(kz))) return Error::invalid(zero_wavevector_text);
    const std::array<T, 3> m = means(kz, z0, z1);
    return std::array<T, 3>{(2.0 * s) * m[0], (2.0 * s) * m[1], T{}};
  }
  std::array<T, 3> kappa{};
  kappa[axis] = kz;
  kappa[(axis + 1) % 3] = t0;
  kappa[(axis + 2) % 3] = t1;
  Result<std::array<T, 3>> up = helicity_vector(kappa, p);
  if (!up.ok()) return std::move(up).error();
  kappa[axis] = -kz;
  Result<std::array<T, 3>> down = helicity_vector(kappa, p);
  if (!down.ok()) return std::move(down).error();
  return oriented_chirality_forms(*up, *down, s, means(kz, z0, z1));
}

template <class T>
Status checked_forms(const std::array<T, 3>& forms) {
  for (const T& form : forms)
    if (!finite_number(form)) return Error::non_finite(overflow_text);
  return {};
}

// ---- Seeds: the inputs of one mode as jets -------------------------------------------

Jet1 seed1(Complex value, Complex tangent) {
  Jet1 j = Jet1::constant(value);
  j.tangents[0] = tangent;
  return j;
}

// A complex input over the directions (re, re + 1) of its real and imaginary parts.
Jet6 seed6_complex(Complex value, std::size_t re) {
  Jet6 j = Jet6::constant(value);
  j.tangents[re] = Complex{1.0, 0.0};
  j.tangents[re + 1] = Complex{0.0, 1.0};
  return j;
}

// A real input over one direction.
Jet6 seed6_real(double value, std::size_t direction) { return Jet6::variable(Complex{value}, direction); }

// The six reverse-mode directions: the first input's two (Re k, Im k or t0,
// t1), the normal component's two, the interval ends.
enum Slot : std::size_t { first = 0, second = 1, normal_re = 2, normal_im = 3, start = 4, end = 5 };

// density_forms over the six reverse directions, each factor carried only
// over the directions it depends on: a and b over those of k and kz (slots
// first .. normal_im), the means over those of kz and the interval (slots
// normal_re .. end). A product then forms its six tangents as the product
// of six-wide jets does, the missing ones zero.
std::array<Jet6, 3> density_forms_reverse(const Complex& k, const Complex& kz, double z0, double z1, double c) {
  static_assert(first == 0 && second == 1 && normal_re == 2 && normal_im == 3 && start == 4 && end == 5);
  Jet4 k_factor = Jet4::constant(k);
  k_factor.tangents[0] = Complex{1.0, 0.0};
  k_factor.tangents[1] = Complex{0.0, 1.0};
  Jet4 kz_factor = Jet4::constant(kz);
  kz_factor.tangents[2] = Complex{1.0, 0.0};
  kz_factor.tangents[3] = Complex{0.0, 1.0};
  const std::array<Jet4, 2> ab = density_factors(k_factor, kz_factor, c);
  Jet4 kz_mean = Jet4::constant(kz);
  kz_mean.tangents[0] = Complex{1.0, 0.0};
  kz_mean.tangents[1] = Complex{0.0, 1.0};
  const std::array<Jet4, 3> m = means(kz_mean, Jet4::variable(Complex{z0}, 2), Jet4::variable(Complex{z1}, 3));
  // (f g)' = g f' + f g', f over slots 0 .. 3 and g over slots 2 .. 5.
  const auto product = [](const Jet4& f, const Jet4& g) {
    Jet6 r;
    r.value = f.value * g.value;
    for (std::size_t d = 0; d < 6; ++d) {
      const Complex df = d < 4 ? f.tangents[d] : Complex{};
      const Complex dg = d >= 2 ? g.tangents[d - 2] : Complex{};
      r.tangents[d] = g.value * df + f.value * dg;
    }
    return r;
  };
  return {product(ab[0], m[0]), product(ab[0], m[1]), product(ab[1], m[2])};
}

// g_d = sum_f Re(conj(dform_f / dd) c_f) for the six directions.
std::array<double, 6> reverse_gradient(const std::array<Jet6, 3>& forms, const Complex* cotangent) {
  std::array<double, 6> g{};
  for (std::size_t d = 0; d < 6; ++d) {
    double sum = 0.0;
    for (std::size_t f = 0; f < 3; ++f) sum += (conj(forms[f].tangents[d]) * cotangent[f]).re;
    g[d] = sum;
  }
  return g;
}

bool finite_gradient(const std::array<double, 6>& g) {
  for (double v : g)
    if (!std::isfinite(v)) return false;
  return true;
}

// ---- Checks and drivers ----------------------------------------------------------

bool finite_interval(const Interval& interval) { return std::isfinite(interval[0]) && std::isfinite(interval[1]); }

bool finite_pairs(std::span<const TransversePair> pairs) {
  return numerics::all_finite(std::span<const double>(pairs.empty() ? nullptr : pairs.front().data(), 2 * pairs.size()));
}

bool parallel_for(std::size_t n) { return n >= parallel_modes; }

// Modes are claimed on the pool in chunks of this many: a claim then costs
// little beside the modes it evaluates, and the last claims stay short.
constexpr std::size_t chunk_modes = 16;

// Runs mode(i) -> Status for the modes i < n in chunks of chunk_modes, each
// chunk in ascending order up to its first error: the lowest failing mode's
// error on every path.
template <class F>
Status each_mode(std::size_t n, F&& mode) {
  const parallel::Chunks chunks(n, chunk_modes);
  return parallel::run_chunks(chunks, parallel_for(n), parallel::Guard::cleared, [&](std::size_t j) -> Status {
    for (std::size_t i = chunks.begin(j), end = chunks.end(j); i < end; ++i)
      if (Status status = mode(i); !status.ok()) return status;
    return {};
  });
}

// Writes column i of the 3 x n matrix `out` in full by fill(i, column) ->
// Status for every mode.
template <class F>
Status fill_columns(Matrix& out, F&& fill) {
  return each_mode(out.cols(), [&](std::size_t i) { return fill(i, std::span<Complex>(out.data() + 3 * i, 3)); });
}

// Room for n elements in `v`, taken as memory::try_large_vector takes it (a
// warm heap) but not yet value-initialised: sized_run sizes it.
template <class T>
Status reserve_slots(std::vector<T>& v, std::size_t n) {
  const std::size_t bytes = n * sizeof(T);  // try_reserve refuses an overflowing n first
  if (Status room = numerics::memory::try_reserve(v, n); !room.ok()) return room;
  numerics::memory::keep_heap_warm(2 * bytes);
  return {};
}

// A vector with room reserved for `count` elements, to be sized by sized_run.
template <class T>
struct Slots {
  std::vector<T>& vector;
  std::size_t count;
};

// Sizes the vectors to their counts (value-initialised, within the reserved
// room: never allocating), then runs run() -> Status. In parallel both happen
// in one job on the pool: large buffers have their fresh pages faulted in on
// the workers, the vectors are sized side by side, one per worker, and run's
// own passes find the workers awake. Once run starts the vectors are sized,
// on either path.
template <class Run, class... T>
Status sized_run(bool parallel, Run&& run, Slots<T>... slots) {
  if (!parallel || threads::current_num_threads() < 2) {
    (slots.vector.resize(slots.count), ...);
    return run();
  }
  return threads::install([&]() -> Status {
    const std::array<parallel::PageRange, sizeof...(T)> ranges{
        parallel::PageRange{slots.vector.data(), slots.count * sizeof(T)}...};
    if (std::any_of(ranges.begin(), ranges.end(),
                    [](const parallel::PageRange& r) { return r.bytes >= parallel::pooled_touch_bytes; }))
      parallel::populate_pages(ranges);
    threads::worker_pool::for_each_block(sizeof...(T), [&](std::size_t b) {
      std::size_t k = 0;
      ((k++ == b ? slots.vector.resize(slots.count) : void()), ...);
    });
    return run();
  });
}

// A vector with room reserved for `count` elements, to be filled by
// copied_run with those of the contiguous `source`.
template <class T>
struct Copy {
  std::vector<T>& vector;
  const T* source;
  std::size_t count;
};

// Runs run() -> Status beside the copies, which it must not read. In parallel
// all happen in one job on the pool, run as the first block (its passes split
// further) and each copy as a block of its own, so that the copies overlap
// the work of run; otherwise the copies are made and then run, on the calling
// thread.
template <class Run, class... T>
Status copied_run(bool parallel, Run&& run, Copy<T>... copies) {
  if (!parallel || threads::current_num_threads() < 2) {
    (copies.vector.assign(copies.source, copies.source + copies.count), ...);  // within the reserved room
    return run();
  }
  return threads::install([&]() -> Status {
    Status status;
    threads::worker_pool::for_each_block(1 + sizeof...(T), [&](std::size_t b) {
      if (b == 0) {
        status = run();
        return;
      }
      std::size_t k = 1;
      ((k++ == b ? copies.vector.assign(copies.source, copies.source + copies.count) : void()), ...);
    });
    return status;
  });
}

// The 3 x n matrix whose column i is written in full by fill(i, column) ->
// Status (the matrix is dropped on an error).
template <class F>
Result<Matrix> fill_modes(std::size_t n, F&& fill) {
  Result<Matrix> out = numerics::memory::uninitialized(3, n);
  if (!out.ok()) return out;
  if (Status status = fill_columns(*out, fill); !status.ok()) return std::move(status).error();
  return out;
}

template <class T>
void store(const std::array<T, 3>& forms, std::span<Complex> column) {
  for (std::size_t f = 0; f < 3; ++f) column[f] = value_of(forms[f]);
}
void store_tangents(const std::array<Jet1, 3>& forms, std::span<Complex> column) {
  for (std::size_t f = 0; f < 3; ++f) column[f] = forms[f].tangents[0];
}

// The gradient record of one mode: the first input's two directions, the
// normal component's two, the interval's two.
struct ModeGradient {
  std::array<double, 6> g{};
};

// The cotangent's shape is checked before any work, its values after a
// failure only: a mode with a non-finite cotangent always fails (every part
// of its gradient is a sum of products with it, and 0 * inf is NaN), and the
// error then is the cotangent's, as if it had been checked first.
Status check_cotangent_shape(ConstMatrixView cotangent, std::size_t n) {
  if (cotangent.rows != 3 || cotangent.cols != n) return Error::invalid(cotangent_text);
  return {};
}
Error gradient_error(ConstMatrixView cotangent, Error failure) {
  if (!numerics::all_finite(cotangent)) return Error::invalid(cotangent_text);
  return failure;
}

// The interval gradient: the modes' (g_z0, g_z1) summed in mode order.
Interval interval_gradient(const std::vector<Interval>& modes) {
  Interval sum{0.0, 0.0};
  for (const Interval& m : modes) {
    sum[0] += m[0];
    sum[1] += m[1];
  }
  return sum;
}

// Sizes the reserved gradient vectors to n (sized_run), runs gradient(i) ->
// Result<ModeGradient> for every mode and hands each to put(i, g), the
// interval parts kept in mode order for interval_gradient; the lowest failing
// mode's error.
template <class F, class Put, class... T>
Result<Interval> mode_gradients(std::size_t n, F&& gradient, Put&& put, Slots<T>... outputs) {
  std::vector<Interval> intervals;
  if (Status room = reserve_slots(intervals, n); !room.ok()) return std::move(room).error();
  const auto run = [&] {
    return each_mode(n, [&](std::size_t i) -> Status {
      Result<ModeGradient> m = gradient(i);
      if (!m.ok()) return std::move(m).error();
      put(i, m->g);
      intervals[i] = Interval{m->g[start], m->g[end]};
      return {};
    });
  };
  if (Status status = sized_run(parallel_for(n), run, outputs..., Slots<Interval>{intervals, n}); !status.ok())
    return std::move(status).error();
  return interval_gradient(intervals);
}

// Whether the per-mode inputs of chirality_density are valid: finite, k nonzero.
bool valid_density_mode(const Complex& k, const Complex& normal) {
  return numerics::is_finite(k) && numerics::is_finite(normal) && !numerics::is_zero(k);
}

// Whether the per-mode inputs of oriented_chirality are valid.
bool valid_oriented_mode(const TransversePair& t, const Complex& normal, std::uint8_t polarization) {
  return std::isfinite(t[0]) && std::isfinite(t[1]) && numerics::is_finite(normal) && polarization <= 1;
}

// The forms of one mode of chirality_density into its column; the mode's
// inputs are checked here, where it is evaluated. Inlined into each pass:
// a call per mode costs a few per cent of the mode.
[[gnu::always_inline]] inline Status density_column(const Complex& k, const Complex& kz, const Complex& z0,
                                                    const Complex& z1, std::span<Complex> column) {
  if (!valid_density_mode(k, kz)) return Error::invalid(density_input_text);
  const std::array<Complex, 3> f = density_forms(k, kz, z0, z1, numerics::abs(k));
  if (Status ok = checked_forms(f); !ok.ok()) return ok;
  store(f, column);
  return {};
}

// The error of a failed evaluation: an invalid mode anywhere decides it, also
// when another mode failed first.
template <class K, class Kz>
Error density_error(std::size_t n, K&& k, Kz&& kz, Error failure) {
  for (std::size_t i = 0; i < n; ++i)
    if (!valid_density_mode(k(i), kz(i))) return Error::invalid(density_input_text);
  return failure;
}

}  // namespace

// ---- mean_exp and the oriented forms -----------------------------------------------

template <class T>
T mean_exp(const T& w, const T& z0, const T& z1) {
  const T x = w * (z1 - z0);
  const Complex& xv = value_of(x);
  // hypot(a, b) >= max(|a|, |b|): a larger part decides without the hypot
  // (a NaN part fails its own test and the hypot's alike).
  const bool series = std::fabs(xv.re) < series_radius && std::fabs(xv.im) < series_radius &&
                      std::hypot(xv.re, xv.im) < series_radius;
  if (series) {
    // sinh(y) / y = sum_t y^(2t) / (2t + 1)! with y = x / 2.
    const T y = over(x, 2.0);
    const T y2 = y * y;
    T term = one<T>();
    T sum = term;
    for (int t = 1; t <= series_terms; ++t) {
      term = over(term * y2, static_cast<double>((2 * t) * (2 * t + 1)));
      sum = sum + term;
    }
    return sum * exponential(over(w * (z0 + z1), 2.0));
  }
  return quotient(exponential(w * z1) - exponential(w * z0), x);
}

template Complex mean_exp<Complex>(const Complex&, const Complex&, const Complex&);
template Jet1 mean_exp<Jet1>(const Jet1&, const Jet1&, const Jet1&);
template Jet6 mean_exp<Jet6>(const Jet6&, const Jet6&, const Jet6&);
template Jet4 mean_exp<Jet4>(const Jet4&, const Jet4&, const Jet4&);

template <class T>
std::array<T, 3> oriented_chirality_forms(const std::array<T, 3>& p, const std::array<T, 3>& q, double s,
                                          const std::array<T, 3>& means) {
  T pp{}, qq{}, pq{};
  for (std::size_t c = 0; c < 3; ++c) {
    pp = pp + p[c] * conjugate(p[c]);
    qq = qq + q[c] * conjugate(q[c]);
    pq = pq + p[c] * conjugate(q[c]);
  }
  return {(2.0 * s) * pp * means[0], (2.0 * s) * qq * means[1], (4.0 * s) * pq * means[2]};
}

template std::array<Complex, 3> oriented_chirality_forms<Complex>(const std::array<Complex, 3>&,
                                                                  const std::array<Complex, 3>&, double,
                                                                  const std::array<Complex, 3>&);
template std::array<Jet1, 3> oriented_chirality_forms<Jet1>(const std::array<Jet1, 3>&, const std::array<Jet1, 3>&,
                                                            double, const std::array<Jet1, 3>&);
template std::array<Jet6, 3> oriented_chirality_forms<Jet6>(const std::array<Jet6, 3>&, const std::array<Jet6, 3>&,
                                                            double, const std::array<Jet6, 3>&);

// ---- chirality_density ----------------------------------------------------------------

Result<ChiralityDensity> chirality_density(std::vector<Complex> ks, std::vector<Complex> normal,
                                           const Interval& interval) {
  if (ks.empty() || ks.size() != normal.size() || !finite_interval(interval))
    return Error::invalid(density_input_text);

  const Complex z0{interval[0]}, z1{interval[1]};
  Result<Matrix> forms = fill_modes(ks.size(), [&](std::size_t i, std::span<Complex> column) -> Status {
    return density_column(ks[i], normal[i], z0, z1, column);
  });
  if (!forms.ok()) {
    return density_error(
        ks.size(), [&](std::size_t i) { return ks[i]; }, [&](std::size_t i) { return normal[i]; },
        std::move(forms).error());
  }
  return ChiralityDensity{std::move(*forms), ChiralityDensityResidual(std::move(ks), std::move(normal), interval)};
}

Result<ChiralityDensity> chirality_density(ConstMatrixView ks, ConstMatrixView normal, const Interval& interval) {
  if (ks.empty() || ks.cols != 1 || normal.cols != 1 || ks.rows != normal.rows || !finite_interval(interval))
    return Error::invalid(density_input_text);
  const std::size_t n = ks.rows;
  const auto k_at = [&](std::size_t i) { return ks(i, 0); };
  const auto kz_at = [&](std::size_t i) { return normal(i, 0); };
  Result<Matrix> forms = numerics::memory::uninitialized(3, n);
  if (!forms.ok()) return std::move(forms).error();
  std::vector<Complex> ks_copy, normal_copy;
  if (Status room = reserve_slots(ks_copy, n); !room.ok()) return std::move(room).error();
  if (Status room = reserve_slots(normal_copy, n); !room.ok()) return std::move(room).error();

  // Contiguous inputs are copied beside the evaluation; strided ones in the
  // pass that evaluates them, each mode read once.
  const bool contiguous = ks.row_stride == 1 && normal.row_stride == 1;
  const Complex z0{interval[0]}, z1{interval[1]};
  const auto evaluate = [&]() -> Status {
    return fill_columns(*forms, [&](std::size_t i, std::span<Complex> column) -> Status {
      const Complex k = k_at(i), kz = kz_at(i);
      if (!contiguous) {
        ks_copy[i] = k;
        normal_copy[i] = kz;
      }
      return density_column(k, kz, z0, z1, column);
    });
  };
  Status status =
      contiguous ? copied_run(parallel_for(n), evaluate, Copy<Complex>{ks_copy, ks.data, n},
                              Copy<Complex>{normal_copy, normal.data, n})
                 : sized_run(parallel_for(n), evaluate, Slots<Complex>{ks_copy, n}, Slots<Complex>{normal_copy, n});
  if (!status.ok()) return density_error(n, k_at, kz_at, std::move(status).error());
  return ChiralityDensity{std::move(*forms),
                          ChiralityDensityResidual(std::move(ks_copy), std::move(normal_copy), interval)};
}

Result<Matrix> ChiralityDensityResidual::pushforward(std::span<const Complex> dks, std::span<const Complex> dnormal,
                                                     const Interval& dinterval) const {
  const std::size_t n = ks_.size();
  if (dks.size() != n || dnormal.size() != n || !finite_interval(dinterval) || !numerics::all_finite(dks) ||
      !numerics::all_finite(dnormal))
    return Error::invalid(tangent_text);
  const Jet1 z0 = seed1(Complex{interval_[0]}, Complex{dinterval[0]});
  const Jet1 z1 = seed1(Complex{interval_[1]}, Complex{dinterval[1]});
  return fill_modes(n, [&](std::size_t i, std::span<Complex> column) -> Status {
    const Complex k = ks_[i];
    const std::array<Jet1, 3> f =
        density_forms(seed1(k, dks[i]), seed1(normal_[i], dnormal[i]), z0, z1, numerics::abs(k));
    if (Status ok = checked_forms(f); !ok.ok()) return ok;
    store_tangents(f, column);
    return {};
  });
}

Result<DensityGradient> ChiralityDensityResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t n = ks_.size();
  if (Status ok = check_cotangent_shape(cotangent, n); !ok.ok()) return std::move(ok).error();
  DensityGradient out;
  if (Status room = reserve_slots(out.ks, n); !room.ok()) return std::move(room).error();
  if (Status room = reserve_slots(out.normal, n); !room.ok()) return std::move(room).error();
  Result<Interval> interval = mode_gradients(
      n,
      [&](std::size_t i) -> Result<ModeGradient> {
        const Complex k = ks_[i];
        const std::array<Jet6, 3> f =
            density_forms_reverse(k, normal_[i], interval_[0], interval_[1], numerics::abs(k));
        const Complex c[3] = {cotangent(0, i), cotangent(1, i), cotangent(2, i)};
        ModeGradient m{reverse_gradient(f, c)};
        if (!finite_gradient(m.g)) return Error::non_finite(derivative_overflow_text);
        return m;
      },
      [&](std::size_t i, const std::array<double, 6>& g) {
        out.ks[i] = Complex{g[first], g[second]};
        out.normal[i] = Complex{g[normal_re], g[normal_im]};
      },
      Slots<Complex>{out.ks, n}, Slots<Complex>{out.normal, n});
  if (!interval.ok()) return gradient_error(cotangent, std::move(interval).error());
  out.interval = *interval;
  return out;
}

// ---- oriented_chirality ------------------------------------------------------------------

Result<OrientedChirality> oriented_chirality(std::vector<TransversePair> transverse, std::vector<Complex> normal,
                                             std::vector<std::uint8_t> polarizations, std::uint64_t axis,
                                             const Interval& interval) {
  if (normal.empty() || transverse.size() != normal.size() || polarizations.size() != normal.size() || axis > 2 ||
      !finite_interval(interval))
    return Error::invalid(oriented_input_text);

  // As in chirality_density: modes checked where they are evaluated.
  const Complex z0{interval[0]}, z1{interval[1]};
  Result<Matrix> forms = fill_modes(normal.size(), [&](std::size_t i, std::span<Complex> column) -> Status {
    const TransversePair& t = transverse[i];
    if (!valid_oriented_mode(t, normal[i], polarizations[i])) return Error::invalid(oriented_input_text);
    Result<std::array<Complex, 3>> f = oriented_forms(Complex{t[0]}, Complex{t[1]}, normal[i], zero_pair(t),
                                                      polarizations[i], axis, z0, z1);
    if (!f.ok()) return std::move(f).error();
    if (Status ok = checked_forms(*f); !ok.ok()) return ok;
    store(*f, column);
    return {};
  });
  if (!forms.ok()) {
    for (std::size_t i = 0; i < normal.size(); ++i)
      if (!valid_oriented_mode(transverse[i], normal[i], polarizations[i])) return Error::invalid(oriented_input_text);
    return std::move(forms).error();
  }
  return OrientedChirality{std::move(*forms), OrientedChiralityResidual(std::move(transverse), std::move(normal),
                                                                        std::move(polarizations), axis, interval)};
}

Result<Matrix> OrientedChiralityResidual::pushforward(std::span<const TransversePair> dtransverse,
                                                      std::span<const Complex> dnormal,
                                                      const Interval& dinterval) const {
  const std::size_t n = normal_.size();
  if (dtransverse.size() != n || dnormal.size() != n || !finite_interval(dinterval) || !finite_pairs(dtransverse) ||
      !numerics::all_finite(dnormal))
    return Error::invalid(tangent_text);
  const Jet1 z0 = seed1(Complex{interval_[0]}, Complex{dinterval[0]});
  const Jet1 z1 = seed1(Complex{interval_[1]}, Complex{dinterval[1]});
  return fill_modes(n, [&](std::size_t i, std::span<Complex> column) -> Status {
    const TransversePair& t = transverse_[i];
    const TransversePair& dt = dtransverse[i];
    Result<std::array<Jet1, 3>> f =
        oriented_forms(seed1(Complex{t[0]}, Complex{dt[0]}), seed1(Complex{t[1]}, Complex{dt[1]}),
                       seed1(normal_[i], dnormal[i]), zero_pair(t), polarizations_[i], axis_, z0, z1);
    if (!f.ok()) return std::move(f).error();
    if (Status ok = checked_forms(*f); !ok.ok()) return ok;
    store_tangents(*f, column);
    return {};
  });
}

Result<OrientedGradient> OrientedChiralityResidual::pullback(ConstMatrixView cotangent) const {
  const std::size_t n = normal_.size();
  if (Status ok = check_cotangent_shape(cotangent, n); !ok.ok()) return std::move(ok).error();
  const Jet6 z0 = seed6_real(interval_[0], start);
  const Jet6 z1 = seed6_real(interval_[1], end);
  OrientedGradient out;
  if (Status room = reserve_slots(out.transverse, 2 * n); !room.ok()) return std::move(room).error();
  if (Status room = reserve_slots(out.normal, n); !room.ok()) return std::move(room).error();
  Result<Interval> interval = mode_gradients(
      n,
      [&](std::size_t i) -> Result<ModeGradient> {
        const TransversePair& t = transverse_[i];
        const bool pair_is_zero = zero_pair(t);
        Result<std::array<Jet6, 3>> f =
            oriented_forms(seed6_real(t[0], first), seed6_real(t[1], second),
                           seed6_complex(normal_[i], normal_re), pair_is_zero, polarizations_[i], axis_, z0, z1);
        if (!f.ok()) return std::move(f).error();
        const Complex c[3] = {cotangent(0, i), cotangent(1, i), cotangent(2, i)};
        ModeGradient m{reverse_gradient(*f, c)};
        if (pair_is_zero) m.g[first] = m.g[second] = 0.0;
        if (!finite_gradient(m.g)) return Error::non_finite(derivative_overflow_text);
        return m;
      },
      [&](std::size_t i, const std::array<double, 6>& g) {
        out.transverse[2 * i] = g[first];
        out.transverse[2 * i + 1] = g[second];
        out.normal[i] = Complex{g[normal_re], g[normal_im]};
      },
      Slots<double>{out.transverse, 2 * n}, Slots<Complex>{out.normal, n});
  if (!interval.ok()) return gradient_error(cotangent, std::move(interval).error());
  out.interval = *interval;
  return out;
}

}  // namespace quorix_core::smatrix::chirality
