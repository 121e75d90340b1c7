/*
 * Tests `evaluate_shared` and `evaluate` on lattice sums: the order of input checks, direct shells
 * against tabulated hand sums and against explicit chain terms at half-cell shifts, and shells
 * summed up to the Ewald value at absorbing k. It also covers overflow reported as an error, every
 * derivative slot against a five-point central difference, and when `larger_split` adds its
 * advice. Requests come from the direct-sum table through `test::Request`. `labels_of` turns a
 * wave into the `WaveLabels` triple each call takes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "lattice/evaluate.hpp"
#include "lattice/ewald_test_util.hpp"
#include "special/bessel.hpp"
#include "special/harmonics.hpp"

namespace quorix_core::lattice {
namespace {

using test::DirectRow;
using test::Request;

const DirectRow direct_rows[] = {
#include "lattice/data/ewald_direct_table.inc"
};

// Spherical waves give {0, l, m}. Cylindrical waves give {1, m, 0}, with m cast to unsigned, so m
// = -128 is passed as 2^32 - 128, which the check cases accept.
WaveLabels labels_of(const real::Wave& w) {
  if (w.kind == WaveKind::spherical) return {0, w.l, w.m};
  return {1, static_cast<std::uint32_t>(w.m), 0};
}

// ---- checks ----

struct CheckCase {
  const char* name;
  WaveLabels labels;
  std::uint64_t d;
  std::array<double, 3> shift;
  SumPart part;
  std::uint64_t shell;
  Complex k;
  Complex eta;
  const char* message;  // nullptr: passes every check (it may still fail later)
};

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::nan("");

const char* const labels_text = "invalid lattice wave degree or dimension";
const char* const shell_text = "direct shell index must be in [0, i32::MAX]";
const char* const finite_text = "lattice wavenumber must be finite and nonzero; shift and eta must be finite";
const char* const plane_text = "scalar cylindrical lattice shifts lie in the xy plane";
const char* const gain_text = "Ewald sums require Im(k) >= 0; gain media are unsupported";
const char* const spherical_k_text = "spherical Ewald sums require Re(k) >= 0";
const char* const square_text = "Ewald split squared must be finite; reduce the split parameter";

// `r` has a nonzero z and is used with spherical labels; `r_plane` has z = 0 for cylindrical ones,
// which must lie in the xy plane.
const std::array<double, 3> r{0.13, -0.21, 0.17};
const std::array<double, 3> r_plane{0.13, -0.21, 0.0};

// The pairs of cases fix the check order: labels before shell, shell before finiteness, plane
// before gain, and gain before the sign of Re k. The limits are l <= 128 with |m| <= l,
// cylindrical |m| <= 128, and shell <= 2^31 - 1. A shell skips the gain, spherical Re k and
// eta-squared checks, and a whole sum ignores the shell index.
const CheckCase check_cases[] = {
    {"l 128 m -128", {0, 128, -128}, 2, r, SumPart::shell, 1, {2.5, 0.3}, {}, nullptr},
    {"l 0 m 0", {0, 0, 0}, 3, r, SumPart::shell, 1, {2.5, 0.3}, {}, nullptr},
    {"l 129", {0, 129, 0}, 2, r, SumPart::whole, 0, {2.5, 0.3}, {}, labels_text},
    {"|m| > l", {0, 0, 1}, 2, r, SumPart::whole, 0, {2.5, 0.3}, {}, labels_text},
    {"unknown kind", {2, 0, 0}, 2, r, SumPart::whole, 0, {2.5, 0.3}, {}, labels_text},
    {"cylindrical 3D", {1, 0, 0}, 3, r_plane, SumPart::whole, 0, {2.5, 0.3}, {}, labels_text},
    {"cylindrical m 128", {1, 128, 0}, 1, r_plane, SumPart::shell, 1, {2.5, 0.3}, {}, nullptr},
    {"cylindrical m -128", {1, static_cast<std::uint32_t>(-128), 0}, 2, r_plane, SumPart::shell, 1, {2.5, 0.3}, {},
     nullptr},
    {"cylindrical m 129", {1, 129, 0}, 2, r_plane, SumPart::whole, 0, {2.5, 0.3}, {}, labels_text},
    {"labels before k", {0, 129, 0}, 2, r, SumPart::whole, 0, {0.0, 0.0}, {}, labels_text},
    {"shell 2^31 - 1", {0, 1, 0}, 1, r, SumPart::shell, 2147483647, {2.5, 0.3}, {}, nullptr},
    {"shell 2^31", {0, 1, 0}, 1, r, SumPart::shell, 2147483648u, {2.5, 0.3}, {}, shell_text},
    {"negative int64 shell", {0, 1, 0}, 1, r, SumPart::shell, static_cast<std::uint64_t>(-1), {2.5, 0.3}, {},
     shell_text},
    {"shell ignored by part 0", {0, 1, 0}, 1, r, SumPart::whole, 2147483648u, {2.5, 0.3}, {}, nullptr},
    {"shell before k", {0, 1, 0}, 1, r, SumPart::shell, 2147483648u, {nan_value, 0.0}, {}, shell_text},
    {"k zero", {0, 1, 0}, 2, r, SumPart::whole, 0, {0.0, 0.0}, {}, finite_text},
    {"k -0", {0, 1, 0}, 2, r, SumPart::whole, 0, {-0.0, -0.0}, {}, finite_text},
    {"eta NaN", {0, 1, 0}, 2, r, SumPart::whole, 0, {2.5, 0.3}, {nan_value, 0.0}, finite_text},
    {"eta NaN in a shell", {0, 1, 0}, 2, r, SumPart::shell, 0, {2.5, 0.3}, {0.0, nan_value}, finite_text},
    {"eta infinite", {0, 1, 0}, 2, r, SumPart::whole, 0, {2.5, 0.3}, {inf, 0.0}, finite_text},
    {"shift infinite", {0, 1, 0}, 2, {0.1, inf, 0.0}, SumPart::whole, 0, {2.5, 0.3}, {}, finite_text},
    {"r_z 1e-300", {1, 1, 0}, 2, {0.13, -0.21, 1e-300}, SumPart::whole, 0, {2.5, 0.3}, {}, plane_text},
    {"r_z -0", {1, 1, 0}, 2, {0.13, -0.21, -0.0}, SumPart::whole, 0, {2.5, 0.3}, {}, nullptr},
    {"plane before gain", {1, 1, 0}, 2, {0.13, -0.21, 1.0}, SumPart::whole, 0, {2.5, -1.0}, {}, plane_text},
    {"gain part 0", {0, 1, 0}, 2, r, SumPart::whole, 0, {2.5, -1e-3}, {}, gain_text},
    {"gain part 1", {0, 1, 0}, 2, r, SumPart::real, 0, {2.5, -1e-3}, {}, gain_text},
    {"gain part 2", {1, 1, 0}, 2, r_plane, SumPart::reciprocal, 0, {2.5, -1e-3}, {}, gain_text},
    {"gain in a shell", {0, 1, 0}, 2, r, SumPart::shell, 1, {2.5, -1e-3}, {}, nullptr},
    {"Im k -0", {0, 1, 0}, 2, r, SumPart::whole, 0, {2.5, -0.0}, {}, nullptr},
    {"gain before Re k", {0, 1, 0}, 2, r, SumPart::whole, 0, {-2.5, -1.0}, {}, gain_text},
    {"spherical Re k < 0", {0, 1, 0}, 2, r, SumPart::whole, 0, {-2.5, 0.3}, {}, spherical_k_text},
    {"cylindrical Re k < 0", {1, 1, 0}, 2, r_plane, SumPart::whole, 0, {-2.5, 0.3}, {}, nullptr},
    {"spherical Re k < 0 in a shell", {0, 1, 0}, 2, r, SumPart::shell, 1, {-2.5, 0.3}, {}, nullptr},
    {"eta squared overflows", {0, 1, 0}, 2, r, SumPart::whole, 0, {2.5, 0.3}, {1e200, 0.0}, square_text},
    {"eta squared overflows in a shell", {0, 1, 0}, 2, r, SumPart::shell, 1, {2.5, 0.3}, {1e200, 0.0}, nullptr},
};

TEST(LatticeEvaluate, ChecksRunInOrderAndTheFirstFailureWins) {
  for (const CheckCase& c : check_cases) {
    Request q = Request::of(direct_rows[0]);
    q.d = c.d;
    // Lattice and kpar are taken from the test tables at index d - 1 so they fit each case's
    // dimension.
    q.lattice = test::direct_lattices[c.d - 1];
    q.kpar = test::direct_kpars[c.d - 1];
    const cell::BlochLattice b = q.bloch();
    const Result<Jet<0>> s = evaluate_shared<0>(c.labels, b, c.shift, c.part, c.shell, nullptr, c.k, c.eta);
    // A passing case only has to avoid an Invalid error; a later failure of another kind is
    // allowed.
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok() || s.error().kind() != ErrorKind::Invalid) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().kind(), ErrorKind::Invalid) << c.name;
      EXPECT_EQ(s.error().message(), c.message) << c.name;
    }
  }
}

// ---- direct shells ----

struct ShellRow {
  int kind;
  int l;
  int m;
  int shell;
  double k[2];
  double shift[3];
  double value[2];
};

const ShellRow shell_rows[] = {
#include "lattice/data/direct_shell_table.inc"
};

TEST(LatticeEvaluate, DirectShellsMatchHandSums) {
  // The 2D lattice and kpar from the tables, the same ones the shell table's hand sums use.
  const cell::BlochLattice b = *cell::BlochLattice::from_array(test::direct_lattices[1], test::direct_kpars[1], 2);
  for (const ShellRow& row : shell_rows) {
    const WaveLabels labels = row.kind == 0 ? WaveLabels{0, static_cast<std::uint32_t>(row.l), row.m}
                                            : WaveLabels{1, static_cast<std::uint32_t>(row.m), 0};
    const Result<Jet<0>> s = evaluate_shared<0>(labels, b, {row.shift[0], row.shift[1], row.shift[2]}, SumPart::shell,
                                                row.shell, nullptr, {row.k[0], row.k[1]}, {});
    ASSERT_TRUE(s.ok()) << s.error().text();
    const Complex want{row.value[0], row.value[1]};
    // Relative tolerance of 1e-13 against the tabulated value.
    EXPECT_LE(numerics::abs(s->value - want), 1e-13 * numerics::abs(want))
        << row.kind << " " << row.l << " " << row.m << " shell " << row.shell << " k " << row.k[0];
  }
  // Shell 0 at a zero shift is the origin alone: exactly 0.
  const Result<Jet<10>> origin = evaluate_shared<10>({0, 2, 1}, b, {}, SumPart::shell, 0, nullptr, {2.5, 0.3}, {});
  ASSERT_TRUE(origin.ok());
  EXPECT_TRUE(numerics::jet::is_zero(*origin));
}

// The term of point n0 of a chain: h_l(k|v|) Y_lm(v) or H_m(k rho) e^(i m phi), times e^(i kpar n0 a).
Complex chain_term(const Request& q, std::int64_t n0) {
  // The chain runs along z for spherical waves and along x for cylindrical ones. Point n0 sits at
  // n0 a on that axis, so the shift moves by n0 a and the wave is taken at v = -shift. Its Bloch
  // phase is `kpar[0]` times n0 a.
  const double a = q.lattice[0][0];
  const double along = static_cast<double>(n0) * a;
  Request at = q;
  if (q.wave.kind == WaveKind::spherical) {
    at.shift[2] += along;
  } else {
    at.shift[0] += along;
  }
  const std::array<double, 3> v{-at.shift[0], -at.shift[1], -at.shift[2]};
  Complex w;
  if (q.wave.kind == WaveKind::spherical) {
    const double d = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    const auto l = static_cast<std::int32_t>(q.wave.l);
    const std::array<double, 3> u{v[0] / d, v[1] / d, v[2] / d};
    // `bessel_raw` with spherical = true gives h_l, times the first-order solid harmonic at the
    // unit vector u, times its normalization.
    w = *special::bessel::bessel_raw(special::bessel::Kind::h1, true, l, q.k * d) *
        special::harmonics::solid(l, q.wave.m, u, special::harmonics::SolidOrder::first).value *
        special::harmonics::harmonic_normalization(l, q.wave.m);
  } else {
    const double rho = std::hypot(v[0], v[1]);
    const double phi = std::atan2(v[1], v[0]);
    w = *special::bessel::bessel_raw(special::bessel::Kind::h1, false, q.wave.m, q.k * rho) *
        Complex{std::cos(q.wave.m * phi), std::sin(q.wave.m * phi)};
  }
  const double p = q.kpar[0] * along;
  return w * Complex{std::cos(p), std::sin(p)};
}

TEST(LatticeEvaluate, HalfCellShellsPairEquidistantPoints) {
  for (const real::Wave wave : {real::Wave{WaveKind::spherical, 2, 1}, real::Wave{WaveKind::cylindrical, 0, -1}}) {
    Request q = Request::of(direct_rows[0]);
    q.wave = wave;
    const double a = q.lattice[0][0];
    // Axis 2 for spherical chains and axis 0 for cylindrical ones, matching `chain_term`.
    const std::size_t axis = wave.kind == WaveKind::spherical ? 2 : 0;
    const auto shell = [&](const std::array<double, 3>& shift, std::uint64_t i) {
      Request at = q;
      at.shift = shift;
      const Result<Jet<0>> s =
          evaluate_shared<0>(labels_of(wave), at.bloch(), shift, SumPart::shell, i, nullptr, q.k, {});
      EXPECT_TRUE(s.ok());
      return s.ok() ? s->value : Complex{};
    };
    // Sums `chain_term` over the listed points and compares that with shell i, relative to 1e-13.
    const auto check = [&](const std::array<double, 3>& shift, std::uint64_t i, std::initializer_list<std::int64_t> points) {
      Request at = q;
      at.shift = shift;
      Complex want;
      for (const std::int64_t n : points) want = want + chain_term(at, n);
      EXPECT_LE(numerics::abs(shell(shift, i) - want), 1e-13 * numerics::abs(want)) << static_cast<int>(wave.kind) << " i " << i;
    };
    for (const double sign : {1.0, -1.0}) {
      std::array<double, 3> half{};
      half[axis] = sign * a / 2.0;
      const std::int64_t s = sign > 0 ? 1 : -1;
      // At shift +a/2 the distance to point n is a|n + 1/2|, so points 0 and -1 are both a/2 away
      // and form shell 0. Shell 1 holds 1 and -2, and shell 3 holds 3 and -4. A negative shift
      // mirrors the pairs.
      check(half, 0, {0, -s});
      check(half, 1, {s, -2 * s});
      check(half, 3, {3 * s, -4 * s});
    }
    // Off the axis, or a quarter period: ordinary shells.
    std::array<double, 3> off{};
    off[axis] = a / 2.0;
    // A 1e-12 offset off the axis breaks the tie, so shells are ordinary again: shell 0 is the
    // origin alone and shell 1 is points -1 and 1.
    off[axis == 2 ? 0 : 1] = 1e-12;
    check(off, 0, {0});
    check(off, 1, {-1, 1});
    std::array<double, 3> quarter{};
    quarter[axis] = a / 4.0;
    check(quarter, 1, {-1, 1});

    // Derivatives refuse the pairing; the value is evaluated.
    std::array<double, 3> half{};
    half[axis] = a / 2.0;
    const cell::BlochLattice b = q.bloch();
    // Both the one-slot `evaluate` and the 6-slot `evaluate_shared` refuse shell 1 at a half-cell
    // shift.
    const Result<Jet<1>> one = evaluate(labels_of(wave), b, half, SumPart::shell, 1, q.k, {});
    const Result<Jet<6>> six = evaluate_shared<6>(labels_of(wave), b, half, SumPart::shell, 1, nullptr, q.k, {});
    for (const Error& e : {one.error(), six.error()}) {
      EXPECT_EQ(e.kind(), ErrorKind::Invalid);
      EXPECT_EQ(e.message(), "direct half-cell shell grouping changes discontinuously; use the Ewald sum for adjoints");
    }
  }
}

TEST(LatticeEvaluate, DirectShellsAddUpToTheEwaldSumAtAbsorbingK) {
  for (const DirectRow& row : direct_rows) {
    // Rows with Im k >= 1, d < 3 and a nonzero shift are kept. The outgoing waves then decay fast
    // enough that shells 0 to 30 reach 1e-10 of the whole Ewald value.
    if (row.k[1] < 1.0 || row.d == 3 || (row.shift[0] == 0.0 && row.shift[1] == 0.0 && row.shift[2] == 0.0)) continue;
    const Request q = Request::of(row);
    const cell::BlochLattice b = q.bloch();
    Complex sum;
    for (std::uint64_t i = 0; i <= 30; ++i) {
      const Result<Jet<0>> s = evaluate_shared<0>(labels_of(q.wave), b, q.shift, SumPart::shell, i, nullptr, q.k, {});
      ASSERT_TRUE(s.ok());
      sum = sum + s->value;
    }
    const Result<Jet<0>> ewald = evaluate_shared<0>(labels_of(q.wave), b, q.shift, SumPart::whole, 0, nullptr, q.k, {});
    ASSERT_TRUE(ewald.ok());
    EXPECT_LE(numerics::abs(sum - ewald->value), 1e-10 * std::fmax(numerics::abs(ewald->value), 1.0))
        << row.kind << " d " << row.d << " l " << row.l << " m " << row.m;
  }
}

TEST(LatticeEvaluate, RadialOverflowIsAnErrorNeverAnInfiniteSum) {
  // h_128 near the origin: the value overflows at |k r| = 1e-3; at 0.39 the
  // value is finite but its derivative is not.
  const cell::BlochLattice b = *cell::BlochLattice::from_array(test::direct_lattices[1], test::direct_kpars[1], 2);
  // Overflow may surface as a special-function error or as this one NonFinite message; either is
  // accepted, and an infinite value is not.
  const auto failed = [](const Error& e) {
    return e.kind() == ErrorKind::SpecialFunction ||
           (e.kind() == ErrorKind::NonFinite && e.message() == "non-finite direct lattice term");
  };
  const std::array<double, 3> near{1e-3, 0.0, 0.0};
  const std::array<double, 3> edge{0.3999, 0.0, 0.0};
  // Shell 0 at a nonzero shift holds the origin point, so h_128 is taken at |k r| = 1e-3.
  const Result<Jet<0>> value = evaluate_shared<0>({0, 128, 3}, b, near, SumPart::shell, 0, nullptr, {1.0, 0.0}, {});
  ASSERT_FALSE(value.ok());
  EXPECT_TRUE(failed(value.error())) << value.error().text();
  EXPECT_TRUE(evaluate_shared<0>({0, 128, 3}, b, edge, SumPart::shell, 0, nullptr, {1.0, 0.0}, {}).ok());
  const Result<Jet<10>> gradient = evaluate_shared<10>({0, 128, 3}, b, edge, SumPart::shell, 0, nullptr, {1.0, 0.0}, {});
  ASSERT_FALSE(gradient.ok());
  EXPECT_TRUE(failed(gradient.error())) << gradient.error().text();
}

// ---- derivatives through the request ----

template <std::size_t N>
void expect_request_slots_are_differences(const Request& q, SumPart part, std::uint64_t shell) {
  const cell::BlochLattice b = q.bloch();
  // A placeholder error because the Result needs a value; both branches overwrite it.
  Result<Jet<N>> s = Error::invalid("");
  // With N = 1 the public `evaluate` is tested; wider jets go through `evaluate_shared`.
  if constexpr (N == 1) {
    s = evaluate(labels_of(q.wave), b, q.shift, part, shell, q.k, {});
  } else {
    s = evaluate_shared<N>(labels_of(q.wave), b, q.shift, part, shell, nullptr, q.k, {});
  }
  ASSERT_TRUE(s.ok()) << s.error().text();
  const double scale = numerics::jet::norm(*s);
  const double h = 1e-5;
  for (std::size_t j = 0; j < N; ++j) {
    // A cylindrical shift cannot leave the plane.
    if (q.wave.kind == WaveKind::cylindrical && N > 1 && j == 3) continue;
    const auto at = [&](double t) {
      const Request m = q.moved(j, t);
      // The automatic split moves with k and the lattice: hold it fixed.
      const Complex eta = part == SumPart::shell ? Complex{} : q.automatic_split();
      const Result<Jet<0>> v = evaluate_shared<0>(labels_of(q.wave), m.bloch(), m.shift, part, shell, nullptr, m.k, eta);
      EXPECT_TRUE(v.ok()) << "slot " << j << ": " << v.error().text();
      return v.ok() ? v->value : Complex{};
    };
    // Five-point stencil (8(f(h) - f(-h)) - (f(2h) - f(-2h))) / 12h, with error of order h^4,
    // about 1e-20 at h = 1e-5.
    const Complex diff = ((at(h) - at(-h)) * 8.0 - (at(2.0 * h) - at(-2.0 * h))) / (12.0 * h);
    EXPECT_LE(numerics::abs(s->tangents[j] - diff), 1e-8 * scale) << "part " << static_cast<int>(part) << " slot " << j;
  }
}

TEST(LatticeEvaluate, EverySlotOfARequestIsTheCentralDifference) {
  // The automatic split depends on k and the cell measure; the request's
  // tangents hold eta fixed, so the differences do too.
  for (const DirectRow& row : direct_rows) {
    // Only spherical l = 2, m = -1 rows and cylindrical m = 1 rows with Im k > 1 are checked.
    if (!(row.kind == 0 && row.l == 2 && row.m == -1 && row.k[1] > 1.0) && !(row.kind == 1 && row.m == 1 && row.k[1] > 1.0))
      continue;
    const Request q = Request::of(row);
    // At a zero shift the shift slots leave out the origin's singular wave.
    if (q.shift == std::array<double, 3>{}) continue;
    for (const SumPart part : {SumPart::whole, SumPart::shell}) {
      const std::uint64_t shell = part == SumPart::shell ? 2 : 0;
      // Slot counts 6, 10 and 16 for d = 1, 2 and 3, then the one-slot `evaluate` for every row.
      if (q.d == 1) expect_request_slots_are_differences<6>(q, part, shell);
      if (q.d == 2) expect_request_slots_are_differences<10>(q, part, shell);
      if (q.d == 3) expect_request_slots_are_differences<16>(q, part, shell);
      expect_request_slots_are_differences<1>(q, part, shell);
    }
  }
}

// ---- larger_split ----

TEST(LatticeEvaluate, LargerSplitAdvisesOnlyAtASmallExplicitSplit) {
  const Error plain = shells::not_converged_error();
  // The plain message is "Ewald sum did not converge within the shell limit", 49 characters; the
  // advised message extends it.
  ASSERT_EQ(plain.message().size(), 49u);
  const Error advised = larger_split(plain, {0.3, 0.0});
  EXPECT_EQ(advised.kind(), ErrorKind::NotConverged);
  EXPECT_EQ(advised.message(),
            "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)");
  // Re(1/(2 eta^2)) = 16/pi is ordinary; an automatic split never is small.
  const double boundary = std::sqrt(ewald::pi / 32.0);
  const Error others[] = {
      Error::not_converged("Ewald sum did not converge within the shell limit, neither at this split nor at the automatic one"),
      ewald::lost_to_kambe(), accuracy::too_small(false, 3e-3), shells::non_finite_summand()};
  // Other errors pass through unchanged even at the small split 0.3.
  for (const Error& e : others) EXPECT_EQ(larger_split(e, {0.3, 0.0}), e);
  EXPECT_EQ(larger_split(plain, {boundary, 0.0}), plain);
  EXPECT_EQ(larger_split(plain, {0.8, 0.0}), plain);
  EXPECT_EQ(larger_split(plain, {nan_value, 0.0}), plain);
  const Request q = Request::of(direct_rows[0]);
  EXPECT_EQ(larger_split(plain, q.automatic_split()), plain);
}

TEST(LatticeEvaluate, ShellLimitAtASmallSplitGetsTheAdvice) {
  // The real-space part of a square lattice at eta = 0.05 stops at its limit.
  const cell::BlochLattice b =
      *cell::BlochLattice::from_array({{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 0.0}}}, {1.0, 0.0, 0.0}, 2);
  // At eta = 0.05 the real part alone stops at its shell limit and gets the advice.
  const Result<Jet<0>> s = evaluate_shared<0>({0, 0, 0}, b, {0.13, -0.21, 0.17}, SumPart::real, 0, nullptr, {1.0, 0.0},
                                              {0.05, 0.0});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::NotConverged);
  EXPECT_EQ(s.error().message(),
            "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)");
}

TEST(LatticeEvaluate, SmallSplitRequestUsesTheAutomaticSplitOnce) {
  // The chain's closed form at l = 0, r = 0, real k, through the request at
  // a small split (its reference, if asked for, is one more evaluation).
  Request q = Request::of(direct_rows[0]);
  q.k = {1.7, 0.0};
  const cell::BlochLattice b = q.bloch();
  const double a = 1.3;
  const auto log_one_minus = [](double theta) { return numerics::log(Complex{1.0 - std::cos(theta), -std::sin(theta)}); };
  // With a = 1.3, kpar 0.4 and k = 1.7, the value is i[log(1 - e^(i(k + kpar)a)) + log(1 - e^(i(k
  // - kpar)a))] / (k a) / sqrt(4 pi). It must match `direct_rows[0]`'s chain. The small split 0.3
  // and the automatic split must both reach it.
  const Complex want = Complex{0.0, 1.0} * (log_one_minus((1.7 + 0.4) * a) + log_one_minus((1.7 - 0.4) * a)) /
                       (1.7 * a) / std::sqrt(4.0 * ewald::pi);
  for (const Complex eta : {Complex{0.3, 0.0}, Complex{}}) {
    const Result<Jet<0>> s = evaluate_shared<0>({0, 0, 0}, b, {}, SumPart::whole, 0, nullptr, q.k, eta);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_LE(numerics::abs(s->value - want), 1e-10 * std::fmax(numerics::abs(want), 1.0));
  }
}

}  // namespace
}  // namespace quorix_core::lattice
