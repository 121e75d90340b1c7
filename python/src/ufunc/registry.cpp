/*
 * Builds the module's ufunc table and adds every function to it. register_ufuncs walks `rows` in
 * order: each row's loops, signature and a docstring from docstring() go to ffi::create, and the
 * result is stored under the row's name. The lattice sums follow, 4 prefixes times 8 families
 * expanded at compile time, with docstrings that lattice_doc writes from the prefix and family
 * tables. Then come three fast-path functions and fast_paths::register_fallbacks. Each step here
 * returns an empty Maybe at its first failure, and whatever was added before that stays in the
 * module.
 */
#include "ufunc/registry.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fast_paths.hpp"
#include "module.hpp"
#include "special/bessel.hpp"
#include "ufunc/fallbacks.hpp"
#include "ufunc/loops/angular.hpp"
#include "ufunc/loops/bessel.hpp"
#include "ufunc/loops/channels.hpp"
#include "ufunc/loops/cylindrical_translation.hpp"
#include "ufunc/loops/expansions.hpp"
#include "ufunc/loops/geometry.hpp"
#include "ufunc/loops/integrals.hpp"
#include "ufunc/loops/lattice.hpp"
#include "ufunc/loops/plane_permutation.hpp"
#include "ufunc/loops/rotation.hpp"
#include "ufunc/loops/special_scalars.hpp"
#include "ufunc/loops/spherical_translation.hpp"
#include "ufunc/loops/vector_waves.hpp"
#include "ufunc/loops/wigner.hpp"

namespace quorix_native::ufunc::registry {

namespace {

namespace bessel = quorix_core::special::bessel;

// The differences paragraphs, most of them shared by several rows.
constexpr char differences_1[] =
    "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = "
    "pi``) at ``z < 0``, where quorix returns NaN for non-integer ``v``; ``ValueError`` for non-finite input, at a "
    "pole and on overflow.";
// Used by yv and yv_d. Compared with differences_1, the NaN at z < 0 holds for every order, and
// the ValueError case is z = 0 instead of a pole.
constexpr char differences_2[] =
    "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = "
    "pi``) at ``z < 0``, where quorix returns NaN; ``ValueError`` for non-finite input, at ``z = 0`` and on "
    "overflow.";
// Shared by the four Hankel rows: hankel1, hankel2 and their derivatives. Unlike the J and Y
// paragraphs above, it has no complex128 clause.
constexpr char differences_3[] =
    "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where quorix "
    "returns NaN or infinity.";
// Used by spherical_jn and spherical_jn_d. They are the only spherical Bessel rows whose paragraph
// names no ValueError at z = 0.
constexpr char differences_4[] =
    "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input and on "
    "overflow.";
// Used only by spherical_yn. Its small-|z| clause for n = 0 appears again in differences_6, but
// not in differences_7, the paragraph of spherical_yn_d.
constexpr char differences_5[] =
    "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at ``z "
    "= 0``, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``.";
// Shared by spherical_hankel1 and spherical_hankel2. Like the cylindrical Hankel paragraph, it has
// no complex128 clause.
constexpr char differences_6[] =
    "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for "
    "non-finite input, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``.";
// Used by spherical_yn_d. It has the ValueError cases of differences_5 without the n = 0
// small-argument clause.
constexpr char differences_7[] =
    "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at ``z "
    "= 0`` and on overflow.";
// Shared by spherical_hankel1_d and spherical_hankel2_d. It is differences_6 without the n = 0
// small-argument clause.
constexpr char differences_8[] =
    "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for "
    "non-finite input and on overflow.";
// Used only by lpmv. It is the only paragraph here with more than one sentence, because it lists
// the cases by degree, order and where z lies.
constexpr char differences_9[] =
    "Differences from quorix: ``ValueError`` for degrees outside ``[0, 128]``, non-integer orders and non-finite "
    "``z``. At real ``|z| > 1`` and an integer degree ``v >= |m| > 0``, where quorix returns NaN, this function "
    "returns the value for even ``m`` and raises ``ValueError`` for odd ``m``. A non-integer degree ``v > |m|`` "
    "needs ``z`` in ``(-1, 1]`` with zero imaginary part and raises ``ValueError`` elsewhere. With such a degree, "
    "quorix returns NaN or infinity at complex ``z`` and outside ``(-1, 1]``, except a value at real ``z > 1`` for "
    "``m = 0``.";
// Used only by pi_fun. differences_11, for tau_fun, adds the exception l = |m| <= 1 and the value
// 0 for |m| > l.
constexpr char differences_10[] =
    "Differences from quorix: complex128 results also for real ``x``, with values at real ``|x| > 1``, where "
    "quorix returns NaN; ``ValueError`` for degrees outside ``[0, 128]`` and non-finite ``x``.";
// Used only by tau_fun. The quoted tau_fun(0, -1, x) value is an instance of the |m| > l case, for
// which this ufunc gives 0.
constexpr char differences_11[] =
    "Differences from quorix: complex128 results also for real ``x``, with values at real ``|x| > 1``, where "
    "quorix returns NaN unless ``l = |m| <= 1``; 0 for ``|m| > l``, where quorix returns, for example, "
    "``tau_fun(0, -1, x) = 0.5``; ``ValueError`` for degrees outside ``[0, 128]`` and non-finite ``x``.";
// Used only by wignersmalld, whose angle theta may be complex.
constexpr char differences_12[] =
    "Differences from quorix: complex128 results also for real ``theta``; degrees up to 128; ``ValueError`` for "
    "non-finite ``theta``.";
// Used only by wignerd, whose three angles are complex128 in its dddDDD->D loop.
constexpr char differences_13[] =
    "Differences from quorix: complex ``phi`` and ``psi`` keep their imaginary parts, which quorix drops; degrees "
    "up to 128; ``ValueError`` for non-finite angles.";
// Used only by wigner3j. The label range matches the one given on wigner3j_element; every label
// passes float_label before the core call.
constexpr char differences_14[] =
    "Differences from quorix: labels within ``[-260, 260]``; each recurrence continues while the symbols grow, "
    "which keeps extreme orders accurate where quorix loses digits.";
// Used only by incgamma. Its |l| bound admits negative degrees, unlike the [0, 128] degree ranges
// of the Legendre rows.
constexpr char differences_15[] =
    "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = "
    "pi``) at ``z < 0``, where quorix returns NaN for half-integer ``l`` and for ``l <= 0``; ``|l|`` up to 128; "
    "``ValueError`` for non-finite ``z``.";
// Used only by intkambe. Here 260 bounds |n|, not a degree.
constexpr char differences_16[] =
    "Differences from quorix: complex128 results also for real ``z`` and ``eta``; ``|n|`` up to 260; "
    "``ValueError`` for non-finite input.";
// Used only by first_brillouin_1d. It is the one paragraph here that mentions broadcasting,
// because the mirrored function takes scalars.
constexpr char differences_17[] =
    "Differences from quorix: broadcasts over arrays, where quorix takes scalars; ``ValueError`` unless ``b > 0`` "
    "and both arguments are finite, where quorix raises ``ZeroDivisionError`` for ``b = 0``, returns NaN for "
    "non-finite input and an unreduced value for ``b < 0``.";
// Used only by sph_harm, whose arguments come in the order m, l, phi, theta.
constexpr char differences_18[] =
    "Differences from quorix: 0 for ``|m| > l``, where quorix returns NaN at real ``theta``; degrees up to 128; "
    "``ValueError`` for non-finite angles.";
// The most shared paragraph, used by 13 rows: vsh_X, vsh_Y, vsh_Z, vsw_rM, vsw_rN, vsw_rA,
// sw_rotate, the four sw_translate rows, tl_vsw_rA and tl_vsw_rB.
constexpr char differences_19[] = "Differences from quorix: degrees up to 128; ``ValueError`` for non-finite input.";
// Used by the singular spherical rows vsw_M, vsw_N and vsw_A, and by tl_vsw_A and tl_vsw_B. All of
// them take x = k r, and the paragraph excludes x = 0.
constexpr char differences_20[] =
    "Differences from quorix: degrees up to 128; ``ValueError`` at ``x = 0``, where quorix raises "
    "``ZeroDivisionError``, and for non-finite input.";
// Used only by vcw_M, the singular M wave. It has no k argument, so the paragraph has no k = 0
// clause.
constexpr char differences_21[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where quorix raises "
    "``ZeroDivisionError``, and for non-finite input.";
// Shared by vcw_N and vcw_A, the singular cylindrical rows that take k.
constexpr char differences_22[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0`` and ``k = 0``, where quorix "
    "raises ``ZeroDivisionError``, and for non-finite input.";
// Shared by vcw_rM, tl_vcw_r, cw_rotate, cw_translate_r and pw_to_cw. Beyond the order bound,
// these raise only for non-finite input.
constexpr char differences_23[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` for non-finite input.";
// Shared by vcw_rN and vcw_rA, the regular cylindrical rows that take k.
constexpr char differences_24[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``k = 0``, where quorix raises "
    "``ZeroDivisionError``, and for non-finite input.";
// Used only by tl_vcw, the singular-to-regular translation. Its same-kind counterpart tl_vcw_r
// uses differences_23.
constexpr char differences_25[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``xrho = 0``, where quorix returns NaN, "
    "and for non-finite input.";
// Shared by sw_periodic_to_pw_h and sw_periodic_to_pw_p, the two bases of one mirrored function.
constexpr char differences_26[] =
    "Differences from quorix: degrees up to 128; ``ValueError`` for ``area = 0`` and a zero wave vector, where "
    "quorix raises ``ZeroDivisionError``, and for non-finite input.";
// Used only by cw_periodic_to_pw. Among the plane-wave channel rows, it alone names the
// diffraction threshold ky = 0.
constexpr char differences_27[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at a diffraction threshold (``ky = 0``), "
    "where quorix returns a large finite value; ``ValueError`` for ``area = 0``, where quorix raises "
    "``ZeroDivisionError``, and for non-finite input.";
// Shared by sw_periodic_to_cw_h and sw_periodic_to_cw_p, which differ only in their basis.
constexpr char differences_28[] =
    "Differences from quorix: degrees up to 128; ``ValueError`` for ``k = 0`` and ``area = 0``, where quorix "
    "raises ``ZeroDivisionError``, and for non-finite input.";
// Used only by cw_translate_s. Its same-kind counterpart cw_translate_r uses differences_23.
constexpr char differences_29[] =
    "Differences from quorix: orders ``|m|`` up to 128; ``ValueError`` at ``krr = 0``, where quorix returns NaN, "
    "and for non-finite input.";
// Shared by pw_to_sw_h and pw_to_sw_p. differences_32 states the same zero-wave-vector rule
// without a degree bound.
constexpr char differences_30[] =
    "Differences from quorix: degrees up to 128; ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = "
    "0``, where quorix raises ``ZeroDivisionError``, and for non-finite input.";
// Shared by cw_to_sw_h and cw_to_sw_p.
constexpr char differences_31[] =
    "Differences from quorix: degrees up to 128; ``ValueError`` for ``k = 0``, where quorix raises "
    "``ZeroDivisionError``, and for non-finite input.";
// Shared by the four pw_permute_xyz rows. Their inputs kx, ky, kz, p, q carry no degree or order,
// so the paragraph has no label bound.
constexpr char differences_32[] =
    "Differences from quorix: ``ValueError`` for a wave vector with ``kx**2 + ky**2 + kz**2 = 0`` and for "
    "non-finite input.";

// Bessel and Hankel functions of real order and complex argument.
constexpr UfuncSpec rows[] = {
    {.name = "jv", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::j, false, 0>,
     .summary = "``J_v(z)``, the Bessel function of the first kind of real order ``v``.",
     .differences = differences_1},
    {.name = "yv", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::y, false, 0>,
     .summary = "``Y_v(z)``, the Bessel function of the second kind of real order ``v``.",
     .differences = differences_2},
    {.name = "hankel1", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::h1, false, 0>,
     .summary = "``H1_v(z) = J_v(z) + i Y_v(z)``, the Hankel function of the first kind.",
     .differences = differences_3},
    {.name = "hankel2", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::h2, false, 0>,
     .summary = "``H2_v(z) = J_v(z) - i Y_v(z)``, the Hankel function of the second kind.",
     .differences = differences_3},
    {.name = "jv_d", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::j, false, 1>,
     .summary = "``J_v'(z) = (J_(v-1)(z) - J_(v+1)(z)) / 2``, the derivative of ``J_v``.",
     .differences = differences_1},
    {.name = "yv_d", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::y, false, 1>,
     .summary = "``Y_v'(z) = (Y_(v-1)(z) - Y_(v+1)(z)) / 2``, the derivative of ``Y_v``.",
     .differences = differences_2},
    {.name = "hankel1_d", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::h1, false, 1>,
     .summary = "``H1_v'(z) = (H1_(v-1)(z) - H1_(v+1)(z)) / 2``, the derivative of ``H1_v``.",
     .differences = differences_3},
    {.name = "hankel2_d", .arguments = "v, z", .loops = loops::bessel_loops<bessel::Kind::h2, false, 1>,
     .summary = "``H2_v'(z) = (H2_(v-1)(z) - H2_(v+1)(z)) / 2``, the derivative of ``H2_v``.",
     .differences = differences_3},
    {.name = "spherical_jn", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::j, true, 0>,
     .summary = "``j_n(z) = sqrt(pi / (2 z)) J_(n+1/2)(z)``, the spherical Bessel function of the first kind.",
     .differences = differences_4, .mirror_note = " with ``derivative=False``"},
    {.name = "spherical_yn", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::y, true, 0>,
     .summary = "``y_n(z) = sqrt(pi / (2 z)) Y_(n+1/2)(z)``, the spherical Bessel function of the second kind.",
     .differences = differences_5, .mirror_note = " with ``derivative=False``"},
    {.name = "spherical_hankel1", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::h1, true, 0>,
     .summary = "``h1_n(z) = j_n(z) + i y_n(z)``, the spherical Hankel function of the first kind.",
     .differences = differences_6},
    {.name = "spherical_hankel2", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::h2, true, 0>,
     .summary = "``h2_n(z) = j_n(z) - i y_n(z)``, the spherical Hankel function of the second kind.",
     .differences = differences_6},
    {.name = "spherical_jn_d", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::j, true, 1>,
     .summary = "``j_n'(z) = (n j_(n-1)(z) - (n + 1) j_(n+1)(z)) / (2 n + 1)``, the derivative of ``j_n``.",
     .differences = differences_4},
    {.name = "spherical_yn_d", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::y, true, 1>,
     .summary = "``y_n'(z) = (n y_(n-1)(z) - (n + 1) y_(n+1)(z)) / (2 n + 1)``, the derivative of ``y_n``.",
     .differences = differences_7},
    {.name = "spherical_hankel1_d", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::h1, true, 1>,
     .summary = "``h1_n'(z) = (n h1_(n-1)(z) - (n + 1) h1_(n+1)(z)) / (2 n + 1)``, the derivative of ``h1_n``.",
     .differences = differences_8},
    {.name = "spherical_hankel2_d", .arguments = "n, z", .loops = loops::bessel_loops<bessel::Kind::h2, true, 1>,
     .summary = "``h2_n'(z) = (n h2_(n-1)(z) - (n + 1) h2_(n+1)(z)) / (2 n + 1)``, the derivative of ``h2_n``.",
     .differences = differences_8},
    // Legendre and Wigner functions of real labels.
    {.name = "lpmv", .arguments = "m, v, z", .loops = loops::lpmv_loops,
     .summary = "``P_v^m(z)``, the associated Legendre function of order ``m`` and degree ``v``, with the branch cut "
                "at real ``|z| > 1``.",
     .differences = differences_9},
    {.name = "pi_fun", .arguments = "l, m, x", .loops = loops::pi_fun_loops,
     .summary = "``pi_lm(x) = m P_l^m(x) / sqrt(1 - x**2)``.",
     .differences = differences_10},
    {.name = "tau_fun", .arguments = "l, m, x", .loops = loops::tau_fun_loops,
     .summary = "``tau_lm(x) = d P_l^m(cos(theta)) / d theta`` at ``x = cos(theta)``.",
     .differences = differences_11},
    {.name = "wignersmalld", .arguments = "l, m, k, theta", .loops = loops::wigner_small_d_loop,
     .summary = "``d^l_mk(theta)``, the Wigner small-d function.", .differences = differences_12},
    {.name = "wignerd", .arguments = "l, m, k, phi, theta, psi", .loops = loops::wigner_d_loop,
     .summary = "``D^l_mk(phi, theta, psi) = exp(-i m phi) d^l_mk(theta) exp(-i k psi)``, the Wigner D function.",
     .differences = differences_13},
    {.name = "wigner3j", .arguments = "j1, j2, j3, m1, m2, m3", .loops = loops::wigner3j_loop,
     .summary = "The Wigner 3j symbol ``(j1 j2 j3; m1 m2 m3)``, and 0 where the selection rules forbid it.",
     .differences = differences_14},
    // Integrals of the Ewald sums.
    {.name = "incgamma", .arguments = "l, z", .loops = loops::gamma_loops,
     .summary = "``Gamma(l, z)``, the upper incomplete gamma function of integer or half-integer degree ``l``, with "
                "the branch cut on the negative real axis.",
     .differences = differences_15},
    {.name = "intkambe", .arguments = "n, z, eta", .loops = loops::kambe_loops,
     .summary = "``I_n(z, eta)``, the integral of ``t**n exp(-z**2 t**2 / 2 + 1 / (2 t**2))`` over ``t`` from "
                "``eta`` to infinity: the Kambe integral of the Ewald lattice sums.",
     .differences = differences_16},
    // Wave geometry.
    {.name = "refractive_indices", .arguments = "epsilon, mu, kappa", .loops = loops::refractive_indices_loops,
     .summary = "``(sqrt(epsilon mu) - kappa, sqrt(epsilon mu) + kappa)``, the refractive indices of negative and "
                "positive helicity, with nonnegative imaginary parts.",
     .mirrored = "misc.refractive_index"},
    {.name = "wave_vector_z", .arguments = "kx, ky, k", .loops = loops::wave_vector_z_loops,
     .summary = "``kz = sqrt(k**2 - kx**2 - ky**2)`` with ``Im(kz) >= 0``, and ``Re(kz) >= 0`` where ``kz`` is real.",
     .mirrored = "misc.wave_vec_z"},
    {.name = "first_brillouin_1d", .arguments = "kpar, b", .loops = loops::first_brillouin_1d_loop,
     .summary = "``kpar`` reduced to the first Brillouin zone ``(-b/2, b/2]`` of a lattice with reciprocal pitch "
                "``b``.",
     .differences = differences_17, .mirrored = "misc.firstbrillouin1d", .ufunc_name = "firstbrillouin1d"},
    // The scalar spherical harmonic.
    {.name = "sph_harm", .arguments = "m, l, phi, theta", .loops = loops::sph_harm_loop,
     .summary = "``Y_lm(theta, phi) = N_lm P_l^m(cos(theta)) exp(i m phi)`` with ``N_lm = sqrt((2 l + 1) (l - m)! "
                "/ (4 pi (l + m)!))``; the order of the arguments follows SciPy.",
     .differences = differences_18},
    // Vector spherical harmonics and waves.
    {.name = "vsh_X", .arguments = "l, m, theta, phi", .loops = loops::vsh_loop<loops::vector_waves::vsh_X>,
     .summary = "``X_lm(theta, phi)``, the vector spherical harmonic tangent to the sphere of the ``M`` waves, in "
                "spherical components ``(r, theta, phi)``.",
     .differences = differences_19},
    {.name = "vsh_Y", .arguments = "l, m, theta, phi", .loops = loops::vsh_loop<loops::vector_waves::vsh_Y>,
     .summary = "``Y_lm(theta, phi) = r_hat x X_lm(theta, phi)``, in spherical components ``(r, theta, phi)``.",
     .differences = differences_19},
    {.name = "vsh_Z", .arguments = "l, m, theta, phi", .loops = loops::vsh_loop<loops::vector_waves::vsh_Z>,
     .summary = "``Z_lm(theta, phi) = i Y_lm(theta, phi) r_hat``, in spherical components ``(r, theta, phi)``.",
     .differences = differences_19},
    {.name = "vsw_M", .arguments = "l, m, x, theta, phi", .loops = loops::vsw_loop<loops::vector_waves::vsw_M>,
     .summary = "``M_lm(x, theta, phi) = h_l(x) X_lm(theta, phi)``, the singular vector spherical wave ``M`` at "
                "``x = k r``, in spherical components ``(r, theta, phi)``.",
     .differences = differences_20},
    {.name = "vsw_N", .arguments = "l, m, x, theta, phi", .loops = loops::vsw_loop<loops::vector_waves::vsw_N>,
     .summary = "``N_lm(x, theta, phi)``, the curl of ``M_lm`` with respect to ``x = k r``: the singular vector "
                "spherical wave ``N``, in spherical components ``(r, theta, phi)``.",
     .differences = differences_20},
    {.name = "vsw_A", .arguments = "l, m, x, theta, phi, p", .loops = loops::vsw_a_loop<true>,
     .summary = "``A_lm(x, theta, phi) = (N_lm +- M_lm) / sqrt(2)``, the singular vector spherical wave of "
                "helicity ``p`` (1 positive, 0 negative), in spherical components ``(r, theta, phi)``.",
     .differences = differences_20},
    {.name = "vsw_rM", .arguments = "l, m, x, theta, phi", .loops = loops::vsw_loop<loops::vector_waves::vsw_rM>,
     .summary = "``M_lm(x, theta, phi) = j_l(x) X_lm(theta, phi)``, the regular vector spherical wave ``M`` at ``x "
                "= k r``, in spherical components ``(r, theta, phi)``.",
     .differences = differences_19},
    {.name = "vsw_rN", .arguments = "l, m, x, theta, phi", .loops = loops::vsw_loop<loops::vector_waves::vsw_rN>,
     .summary = "``N_lm(x, theta, phi)``, the curl of ``M_lm`` with respect to ``x = k r``: the regular vector "
                "spherical wave ``N``, in spherical components ``(r, theta, phi)``.",
     .differences = differences_19},
    {.name = "vsw_rA", .arguments = "l, m, x, theta, phi, p", .loops = loops::vsw_a_loop<false>,
     .summary = "``A_lm(x, theta, phi) = (N_lm +- M_lm) / sqrt(2)``, the regular vector spherical wave of helicity "
                "``p`` (1 positive, 0 negative), in spherical components ``(r, theta, phi)``.",
     .differences = differences_19},
    // Vector cylindrical waves.
    {.name = "vcw_M", .arguments = "kz, m, xrho, phi, z", .loops = loops::vcw_m_loop<true>,
     .summary = "``M_kzm(xrho, phi, z)``, the singular vector cylindrical wave ``M`` built on ``H_m(xrho) exp(i "
                "(kz z + m phi))`` with ``xrho = k_rho rho``, in cylindrical components ``(rho, phi, z)``.",
     .differences = differences_21},
    {.name = "vcw_N", .arguments = "kz, m, xrho, phi, z, k", .loops = loops::vcw_n_loop<true>,
     .summary = "``N_kzm(xrho, phi, z)``, the curl of ``M_kzm`` divided by ``k``: the singular vector cylindrical "
                "wave ``N``, in cylindrical components ``(rho, phi, z)``.",
     .differences = differences_22},
    {.name = "vcw_A", .arguments = "kz, m, xrho, phi, z, k, pol", .loops = loops::vcw_a_loop<true>,
     .summary = "``A_kzm = (N_kzm +- M_kzm) / sqrt(2)``, the singular vector cylindrical wave of helicity ``pol`` "
                "(1 positive, 0 negative), in cylindrical components ``(rho, phi, z)``.",
     .differences = differences_22},
    {.name = "vcw_rM", .arguments = "kz, m, xrho, phi, z", .loops = loops::vcw_m_loop<false>,
     .summary = "``M_kzm(xrho, phi, z)``, the regular vector cylindrical wave ``M`` built on ``J_m(xrho) exp(i (kz "
                "z + m phi))`` with ``xrho = k_rho rho``, in cylindrical components ``(rho, phi, z)``.",
     .differences = differences_23},
    {.name = "vcw_rN", .arguments = "kz, m, xrho, phi, z, k", .loops = loops::vcw_n_loop<false>,
     .summary = "``N_kzm(xrho, phi, z)``, the curl of ``M_kzm`` divided by ``k``: the regular vector cylindrical "
                "wave ``N``, in cylindrical components ``(rho, phi, z)``.",
     .differences = differences_24},
    {.name = "vcw_rA", .arguments = "kz, m, xrho, phi, z, k, pol", .loops = loops::vcw_a_loop<false>,
     .summary = "``A_kzm = (N_kzm +- M_kzm) / sqrt(2)``, the regular vector cylindrical wave of helicity ``pol`` "
                "(1 positive, 0 negative), in cylindrical components ``(rho, phi, z)``.",
     .differences = differences_24},
    // Cylindrical translations and rotations.
    {.name = "tl_vcw", .arguments = "kz1, mu, kz2, m, xrho, phi, z", .loops = loops::tl_vcw_loops,
     .summary = "``H_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient from "
                "singular to regular vector cylindrical waves.",
     .differences = differences_25},
    {.name = "tl_vcw_r", .arguments = "kz1, mu, kz2, m, xrho, phi, z", .loops = loops::tl_vcw_r_loops,
     .summary = "``J_(m-mu)(xrho) exp(i ((m - mu) phi + kz1 z))`` for ``kz1 == kz2``, else 0: the coefficient "
                "between vector cylindrical waves of one kind.",
     .differences = differences_23},
    {.name = "sw_rotate", .arguments = "lambda_, mu, pol, l, m, qol, phi, theta, psi", .loops = loops::sw_rotate_loop,
     .summary = "``D^l_(mu m)(phi, theta, psi)`` for ``lambda_ == l`` and ``pol == qol``, else 0: the coefficient "
                "that rotates the spherical mode ``(l, m, qol)`` into ``(lambda_, mu, pol)`` by the z-y-z Euler "
                "angles.",
     .differences = differences_19, .mirrored = "sw.rotate"},
    {.name = "cw_rotate", .arguments = "kz, mu, pol, qz, m, qol, phi", .loops = loops::cw_rotate_loop,
     .summary = "``exp(-i m phi)`` for equal labels ``(kz, mu, pol) == (qz, m, qol)``, else 0: the coefficient that "
                "rotates a cylindrical mode about the z axis.",
     .differences = differences_23, .mirrored = "cw.rotate"},
    // Plane-wave channels of periodic arrays.
    {.name = "sw_periodic_to_pw_h", .arguments = "kx, ky, kz, pol, l, m, qol, area",
     .loops = loops::sw_to_pw_loops<true>,
     .summary = "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice in the xy plane of "
                "singular spherical waves ``(l, m, qol)``, with unit cell area ``area``, in the helicity basis.",
     .differences = differences_26, .mirrored = "sw.periodic_to_pw", .mirror_note = " with ``poltype='helicity'``"},
    {.name = "sw_periodic_to_pw_p", .arguments = "kx, ky, kz, pol, l, m, qol, area",
     .loops = loops::sw_to_pw_loops<false>,
     .summary = "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice in the xy plane of "
                "singular spherical waves ``(l, m, qol)``, with unit cell area ``area``, in the parity basis.",
     .differences = differences_26, .mirrored = "sw.periodic_to_pw", .mirror_note = " with ``poltype='parity'``"},
    {.name = "cw_periodic_to_pw", .arguments = "kx, ky, kz, pol, qz, m, qol, area", .loops = loops::cw_to_pw_loops,
     .summary = "The amplitude of the plane wave ``(kx, ky, kz, pol)`` in the field of a lattice on the x axis of "
                "singular cylindrical waves ``(qz, m, qol)`` with period ``area``.",
     .differences = differences_27, .mirrored = "cw.periodic_to_pw", .ufunc_name = "periodic_to_pw"},
    // Cylindrical waves of a chain of spherical waves.
    {.name = "sw_periodic_to_cw_h", .arguments = "kz, m, pol, l, mu, qol, k, area", .loops = loops::sw_to_cw_loop<true>,
     .summary = "The amplitude of the singular cylindrical wave ``(kz, m, pol)`` in the field of a lattice on the "
                "z axis of singular spherical waves ``(l, mu, qol)`` with wavenumber ``k`` and period ``area``, in "
                "the helicity basis.",
     .differences = differences_28, .mirrored = "sw.periodic_to_cw", .mirror_note = " with ``poltype='helicity'``"},
    {.name = "sw_periodic_to_cw_p", .arguments = "kz, m, pol, l, mu, qol, k, area",
     .loops = loops::sw_to_cw_loop<false>,
     .summary = "The amplitude of the singular cylindrical wave ``(kz, m, pol)`` in the field of a lattice on the "
                "z axis of singular spherical waves ``(l, mu, qol)`` with wavenumber ``k`` and period ``area``, in "
                "the parity basis.",
     .differences = differences_28, .mirrored = "sw.periodic_to_cw", .mirror_note = " with ``poltype='parity'``"},
    // Spherical translations between polarized modes.
    {.name = "sw_translate_sh", .arguments = "lambda_, mu, pol, l, m, qol, kr, theta, phi",
     .loops = loops::sw_translate_loops<loops::translations::sw_translate_sh>,
     .summary = "The coefficient that translates the singular spherical wave ``(l, m, qol)`` into the regular wave "
                "``(lambda_, mu, pol)`` across the displacement ``(kr, theta, phi)``, in the helicity basis.",
     .differences = differences_19, .mirrored = "sw.translate",
     .mirror_note = " with ``poltype='helicity'`` and ``singular=True``"},
    {.name = "sw_translate_rh", .arguments = "lambda_, mu, pol, l, m, qol, kr, theta, phi",
     .loops = loops::sw_translate_loops<loops::translations::sw_translate_rh>,
     .summary = "The coefficient that translates the spherical wave ``(l, m, qol)`` into the wave ``(lambda_, mu, "
                "pol)`` of the same kind across the displacement ``(kr, theta, phi)``, in the helicity basis.",
     .differences = differences_19, .mirrored = "sw.translate",
     .mirror_note = " with ``poltype='helicity'`` and ``singular=False``"},
    {.name = "sw_translate_sp", .arguments = "lambda_, mu, pol, l, m, qol, kr, theta, phi",
     .loops = loops::sw_translate_loops<loops::translations::sw_translate_sp>,
     .summary = "The coefficient that translates the singular spherical wave ``(l, m, qol)`` into the regular wave "
                "``(lambda_, mu, pol)`` across the displacement ``(kr, theta, phi)``, in the parity basis.",
     .differences = differences_19, .mirrored = "sw.translate",
     .mirror_note = " with ``poltype='parity'`` and ``singular=True``"},
    {.name = "sw_translate_rp", .arguments = "lambda_, mu, pol, l, m, qol, kr, theta, phi",
     .loops = loops::sw_translate_loops<loops::translations::sw_translate_rp>,
     .summary = "The coefficient that translates the spherical wave ``(l, m, qol)`` into the wave ``(lambda_, mu, "
                "pol)`` of the same kind across the displacement ``(kr, theta, phi)``, in the parity basis.",
     .differences = differences_19, .mirrored = "sw.translate",
     .mirror_note = " with ``poltype='parity'`` and ``singular=False``"},
    // Polarized cylindrical translations.
    {.name = "cw_translate_s", .arguments = "kz, mu, pol, qz, m, qol, krr, phi, z",
     .loops = loops::cw_translate_loops<true>,
     .summary = "The coefficient that translates the singular cylindrical wave ``(qz, m, qol)`` into the regular "
                "wave ``(kz, mu, pol)`` across the displacement ``(krr, phi, z)``: ``tl_vcw`` for ``pol == qol``, "
                "else 0.",
     .differences = differences_29, .mirrored = "cw.translate", .mirror_note = " with ``singular=True``"},
    {.name = "cw_translate_r", .arguments = "kz, mu, pol, qz, m, qol, krr, phi, z",
     .loops = loops::cw_translate_loops<false>,
     .summary = "The coefficient that translates the cylindrical wave ``(qz, m, qol)`` into the wave ``(kz, mu, "
                "pol)`` of the same kind across the displacement ``(krr, phi, z)``: ``tl_vcw_r`` for ``pol == qol``, "
                "else 0.",
     .differences = differences_23, .mirrored = "cw.translate", .mirror_note = " with ``singular=False``"},
    // Expansions of plane and cylindrical waves.
    {.name = "pw_to_sw_h", .arguments = "l, m, polsw, kx, ky, kz, polpw", .loops = loops::pw_to_sw_loop<true>,
     .summary = "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the plane wave ``(kx, ky, kz, "
                "polpw)``, in the helicity basis.",
     .differences = differences_30, .mirrored = "pw.to_sw", .mirror_note = " with ``poltype='helicity'``"},
    {.name = "pw_to_sw_p", .arguments = "l, m, polsw, kx, ky, kz, polpw", .loops = loops::pw_to_sw_loop<false>,
     .summary = "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the plane wave ``(kx, ky, kz, "
                "polpw)``, in the parity basis.",
     .differences = differences_30, .mirrored = "pw.to_sw", .mirror_note = " with ``poltype='parity'``"},
    {.name = "pw_to_cw", .arguments = "kzcw, m, polcw, kx, ky, kzpw, polpw", .loops = loops::pw_to_cw_loop,
     .summary = "The amplitude of the regular cylindrical wave ``(kzcw, m, polcw)`` in the plane wave ``(kx, ky, "
                "kzpw, polpw)``, and 0 unless ``kzcw == kzpw``.",
     .differences = differences_23, .mirrored = "pw.to_cw", .ufunc_name = "to_cw"},
    {.name = "cw_to_sw_h", .arguments = "l, m, polsw, kz, mu, polcw, k", .loops = loops::cw_to_sw_loop<true>,
     .summary = "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the regular cylindrical wave "
                "``(kz, mu, polcw)`` of wavenumber ``k``, in the helicity basis.",
     .differences = differences_31, .mirrored = "cw.to_sw", .mirror_note = " with ``poltype='helicity'``"},
    {.name = "cw_to_sw_p", .arguments = "l, m, polsw, kz, mu, polcw, k", .loops = loops::cw_to_sw_loop<false>,
     .summary = "The amplitude of the regular spherical wave ``(l, m, polsw)`` in the regular cylindrical wave "
                "``(kz, mu, polcw)`` of wavenumber ``k``, in the parity basis.",
     .differences = differences_31, .mirrored = "cw.to_sw", .mirror_note = " with ``poltype='parity'``"},
    // Plane waves under a cyclic permutation of the axes.
    {.name = "pw_permute_xyz_h", .arguments = "kx, ky, kz, p, q",
     .loops = loops::pw_permute_loops<loops::forward_turns, true>,
     .summary = "The amplitude of polarization ``p`` after one cyclic permutation of the Cartesian axes, for the "
                "plane wave ``(kx, ky, kz)`` of polarization ``q``, in the helicity basis.",
     .differences = differences_32, .mirrored = "pw.permute_xyz",
     .mirror_note = " with ``poltype='helicity'`` and ``inverse=False``"},
    {.name = "pw_permute_xyz_p", .arguments = "kx, ky, kz, p, q",
     .loops = loops::pw_permute_loops<loops::forward_turns, false>,
     .summary = "The amplitude of polarization ``p`` after one cyclic permutation of the Cartesian axes, for the "
                "plane wave ``(kx, ky, kz)`` of polarization ``q``, in the parity basis.",
     .differences = differences_32, .mirrored = "pw.permute_xyz",
     .mirror_note = " with ``poltype='parity'`` and ``inverse=False``"},
    {.name = "pw_permute_xyz_inverse_h", .arguments = "kx, ky, kz, p, q",
     .loops = loops::pw_permute_loops<loops::inverse_turns, true>,
     .summary = "The amplitude of polarization ``p`` after the inverse cyclic permutation of the Cartesian axes, "
                "for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the helicity basis.",
     .differences = differences_32, .mirrored = "pw.permute_xyz",
     .mirror_note = " with ``poltype='helicity'`` and ``inverse=True``"},
    {.name = "pw_permute_xyz_inverse_p", .arguments = "kx, ky, kz, p, q",
     .loops = loops::pw_permute_loops<loops::inverse_turns, false>,
     .summary = "The amplitude of polarization ``p`` after the inverse cyclic permutation of the Cartesian axes, "
                "for the plane wave ``(kx, ky, kz)`` of polarization ``q``, in the parity basis.",
     .differences = differences_32, .mirrored = "pw.permute_xyz",
     .mirror_note = " with ``poltype='parity'`` and ``inverse=True``"},
    // Translation coefficients A and B of vector spherical waves in the parity basis.
    {.name = "tl_vsw_A", .arguments = "lambda_, mu, l, m, x, theta, phi",
     .loops = loops::tl_vsw_loops<loops::translations::tl_vsw_A>,
     .summary = "The translation coefficient ``A`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of equal "
                "parity, from singular to regular vector spherical waves, across the displacement ``(x, theta, "
                "phi)`` with ``x = k r``.",
     .differences = differences_20},
    {.name = "tl_vsw_B", .arguments = "lambda_, mu, l, m, x, theta, phi",
     .loops = loops::tl_vsw_loops<loops::translations::tl_vsw_B>,
     .summary = "The translation coefficient ``B`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of opposite "
                "parity, from singular to regular vector spherical waves, across the displacement ``(x, theta, "
                "phi)`` with ``x = k r``.",
     .differences = differences_20},
    {.name = "tl_vsw_rA", .arguments = "lambda_, mu, l, m, x, theta, phi",
     .loops = loops::tl_vsw_loops<loops::translations::tl_vsw_rA>,
     .summary = "The translation coefficient ``A`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of equal "
                "parity, between vector spherical waves of one kind, across the displacement ``(x, theta, phi)`` "
                "with ``x = k r``.",
     .differences = differences_19},
    {.name = "tl_vsw_rB", .arguments = "lambda_, mu, l, m, x, theta, phi",
     .loops = loops::tl_vsw_loops<loops::translations::tl_vsw_rB>,
     .summary = "The translation coefficient ``B`` from the parity wave ``(l, m)`` to ``(lambda_, mu)`` of opposite "
                "parity, between vector spherical waves of one kind, across the displacement ``(x, theta, phi)`` "
                "with ``x = k r``.",
     .differences = differences_19},
};


// ---------------------------------------------------------------------------
// The lattice-sum ufuncs: prefix (the part of the sum) followed by family (wave,
// lattice and shift layout), each with its loops, signature and docstring.

using quorix_core::lattice::SumPart;

// The texts of the last input: eta of the Ewald parts, i of the direct shells.
template <bool shell>
struct LastInput;

// Picked for lsum, realsum and recsum, that is, every prefix whose SumPart is not shell.
template <>
struct LastInput<false> {
  // Becomes the last positional argument in the docstring's call line, right after r.
  static constexpr std::string_view name = "eta";
  // Placed after the sentence about the excluded term at r + R = 0 and before the family's lattice
  // sentence.
  static constexpr std::string_view sentence =
      "``eta`` sets how the sum divides into a real-space and a reciprocal-space part (the Ewald split); ``eta = "
      "0`` picks it automatically.";
};

// Picked only for dsum, the one prefix whose SumPart is shell.
template <>
struct LastInput<true> {
  // Replaces eta as the last positional argument of every dsum ufunc.
  static constexpr std::string_view name = "i";
  // Takes the place of the eta sentence in the dsum docstrings.
  static constexpr std::string_view sentence =
      "Shell ``i`` holds the lattice points whose integer coordinates in the basis ``a`` have the largest magnitude "
      "``i``; the shells ``0, 1, 2, ...`` add up to the sum.";
};

// The docstring of a lattice-sum ufunc, four paragraphs, kept for the life of
// the process (NumPy keeps the pointer); ValueError at a null byte.
template <bool shell>
py::Maybe<const char*> lattice_doc(std::string_view name, std::string_view lead, std::string_view closing,
                                   std::string_view lattice_sentence, bool spherical, std::size_t labels,
                                   bool elementwise) {
  using Last = LastInput<shell>;
  // A cylindrical family's labels read as m. A spherical family reads l when it has exactly one
  // label and "l, m" for any other count.
  const std::string_view label_names = !spherical ? "m" : labels == 1 ? "l" : "l, m";
  // Both texts end in a comma, so the next append, " without the term at r + R = 0.", continues
  // the same sentence.
  const std::string_view summand =
      spherical ? "``h_l(k |r + R|) Y_lm(-r - R) exp(i kpar.R)``,"
                : "``H_m(k |r + R|) exp(i m phi) exp(i kpar.R)``, where ``phi`` is the azimuth of ``-r - R``,";
  // For a name N, a spherical family with two labels and shell false, the first line reads N(l, m,
  // k, kpar, a, r, eta, /, out=None, *, where=True) when elementwise.
  std::string doc(name);
  // The slash makes every input positional-only; out stays usable as a keyword.
  doc.append("(").append(label_names).append(", k, kpar, a, r, ").append(Last::name).append(", /, out=None");
  // The caller passes elementwise as the absence of a core signature, so only ufuncs without one
  // advertise where.
  if (elementwise) doc.append(", *, where=True");
  doc.append(")\n\n").append(lead).append(" over the lattice points ``R`` of ").append(summand);
  // Last::sentence comes from LastInput, so the template argument picks the eta text or the shell
  // text at compile time.
  doc.append(" without the term at ``r + R = 0``. ").append(Last::sentence).append(" ").append(lattice_sentence);
  // The mirrored name reuses the full ufunc name under lattice, e.g. dsum with cw2d gives
  // quorix.lattice.dsumcw2d.
  doc.append("\n\nMirrors ``quorix.lattice.").append(name).append("``.");
  // Spherical families are bounded by degree and cylindrical ones by order, both at 128.
  doc.append("\n\nDifferences from quorix: ").append(spherical ? "degrees up to 128" : "orders ``|m|`` up to 128");
  // Only spherical families with exactly two labels name the |m| > l error; every other family
  // goes straight to non-finite input.
  doc.append("; ``ValueError`` for ").append(spherical && labels == 2 ? "``|m| > l``, " : "");
  // closing is appended with no separator. Each non-empty closing starts with a space, and dsum's
  // closing is empty, so its paragraph ends after this sentence.
  doc.append("non-finite input, ``k = 0`` and a cell of zero volume.").append(closing);
  // A null byte anywhere in the assembled text would cut it short once it is read through c_str(),
  // so any such text is refused here.
  if (const std::size_t at = doc.find('\0'); at != std::string::npos) {
    // Nothing has been allocated on this path. The caller sees an empty Maybe and stops
    // registering.
    return py::raise(PyExc_ValueError, "docstring contains a null byte at position " + std::to_string(at));
  }
  // Each call allocates its own string and never deletes it, so the returned pointer stays valid
  // for the rest of the process. That is one string per lattice-sum ufunc made.
  return (new std::string(std::move(doc)))->c_str();
}

// A family: its descriptor for the loops, its name and lattice sentence.
struct LatticeFamily {
  // Passed as a template argument to loops::lattice_loops. Its labels, spherical and dimension
  // fields also shape the signature and the docstring.
  loops::lattice_sums::Family family;
  // Appended after the prefix name to form the ufunc name, e.g. lsum and sw1d_shift give
  // lsumsw1d_shift.
  std::string_view name;
  // The last sentence of the docstring's first paragraph.
  std::string_view lattice_sentence;
  // True for the three _shift families. It goes to lattice_core with the descriptor fields to
  // build the core signature.
  bool shifted;
};

// The order here fixes f = c % 8 in register_lattice_sums, so the families appear in this order
// within each prefix. The table is constexpr because sums reads its entries at compile time.
inline constexpr LatticeFamily lattice_families[] = {
    {loops::lattice_sums::sw1d, "sw1d",
     "The lattice lies on the z axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along "
     "z; ``m = 0``.",
     false},
    {loops::lattice_sums::sw1d_shift, "sw1d_shift",
     "The lattice lies on the z axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` a shift ``(x, y, "
     "z)``.",
     true},
    {loops::lattice_sums::sw2d, "sw2d",
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors, ``kpar`` has "
     "shape ``(2,)`` and ``r`` is a shift ``(x, y)``.",
     false},
    {loops::lattice_sums::sw2d_shift, "sw2d_shift",
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors, ``kpar`` has "
     "shape ``(2,)`` and ``r`` is a shift ``(x, y, z)``.",
     true},
    {loops::lattice_sums::sw3d, "sw3d",
     "The rows of ``a``, shape ``(3, 3)``, are the lattice vectors; ``kpar`` and ``r`` have shape ``(3,)``.", false},
    {loops::lattice_sums::cw1d, "cw1d",
     "The lattice lies on the x axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` the shift along "
     "x.",
     false},
    {loops::lattice_sums::cw1d_shift, "cw1d_shift",
     "The lattice lies on the x axis: ``a`` is the pitch, ``kpar`` the Bloch wavenumber and ``r`` a shift ``(x, "
     "y)``.",
     true},
    {loops::lattice_sums::cw2d, "cw2d",
     "The lattice lies in the xy plane: the rows of ``a``, shape ``(2, 2)``, are the lattice vectors; ``kpar`` and "
     "``r`` have shape ``(2,)``.",
     false},
};

// A prefix: the part of the sum its loops return, with its two texts.
struct LatticePrefix {
  // Selects which part of the sum the loops return. Only SumPart::shell switches the last input
  // from eta to i.
  SumPart part;
  // Prefix of every ufunc name in this group; the family name follows it directly.
  std::string_view name;
  // Opens the docstring's description and is followed by " over the lattice points R of" and the
  // summand.
  std::string_view lead;
  // Appended after the error sentence, so a non-empty closing has to start with a space.
  std::string_view closing;
};

// An entry's index is `part` in sums and c / 8 in register_lattice_sums, so the prefixes are
// registered in this order.
inline constexpr LatticePrefix lattice_prefixes[] = {
    {SumPart::whole, "lsum", "The Ewald sum",
     " It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a reciprocal lattice "
     "vector, where a part does not converge and where the split ``eta`` is too small for full accuracy."},
    {SumPart::real, "realsum", "The real-space part of the Ewald sum",
     " It also raises ``ValueError`` where the sum does not converge and where the split ``eta`` is too small for "
     "full accuracy."},
    {SumPart::reciprocal, "recsum", "The reciprocal-space part, with the self correction, of the Ewald sum",
     " It also raises ``ValueError`` at a diffraction threshold ``k = |kpar + G|``, with ``G`` a reciprocal lattice "
     "vector, where the sum does not converge and where the split ``eta`` is too small for full accuracy."},
    {SumPart::shell, "dsum", "Shell ``i`` of the direct sum", ""},
};

namespace lattice_family {

// Creates the ufunc `name` of family f and prefix `part` with its loops,
// signature and docstring, and adds it to the module.
template <std::size_t f, std::size_t part>
py::Maybe<> sums(PyObject* module, std::string_view name, std::string_view lead, std::string_view closing) {
  // Read at compile time so that family.family can be a template argument of lattice_loops.
  constexpr LatticeFamily family = lattice_families[f];
  // The prefix's SumPart, also a compile-time constant, chooses both the loop records and the
  // LastInput texts.
  constexpr SumPart sum_part = lattice_prefixes[part].part;
  // Static storage keeps the loop records at one address for the life of the process rather than
  // only during this call.
  static constexpr auto loop_records = loops::lattice_loops<family.family, sum_part>;
  // An empty optional means the family's ufuncs are elementwise. lattice_doc is then told to add
  // the where keyword.
  const std::optional<std::string> signature = loops::lattice_core(
      family.family.labels, family.family.spherical, family.family.dimension, family.shifted);
  // The docstring is built before the ufunc, so a null byte in its parts stops registration before
  // anything is created.
  const py::Maybe<const char*> doc =
      lattice_doc<sum_part == SumPart::shell>(name, lead, closing, family.lattice_sentence, family.family.spherical,
                                              family.family.labels, !signature.has_value());
  // lattice_doc has raised ValueError; returning empty leaves that error pending for the caller.
  if (!doc) return {};
  // ffi::create receives the same signature that decided the docstring's where keyword, so the two
  // always agree.
  py::Ref ufunc = ffi::create(name, loop_records, signature, *doc);
  // The name arrives as a string_view that may lack a terminator, so a std::string copy supplies
  // the null-terminated name that add_to_module takes.
  if (!ufunc || !add_to_module(module, std::string(name).c_str(), ufunc.get())) return {};
  return py::ok;
}

}  // namespace lattice_family

// The 32 lattice-sum ufuncs, prefix-major: lsum, realsum, recsum, dsum, each
// over the families in their order.
py::Maybe<> register_lattice_sums(PyObject* module) {
  // The table has 8 families, and with 4 prefixes the sequence below runs c = 0 to 31.
  constexpr std::size_t family_count = std::size(lattice_families);
  // Cleared by the first failure. The && in the fold then skips every later lambda, so no ufunc
  // after a failing one is created.
  bool ok = true;
  // The template lambda is called immediately to turn the index sequence into the pack c. Each c
  // is then a compile-time constant that can serve as a template argument of sums.
  [&]<std::size_t... c>(std::index_sequence<c...>) {
    ((ok = ok && [&] {
       // Prefix-major order: c = 11 gives part = 11 / 8 = 1, which is realsum.
       constexpr std::size_t part = c / family_count;
       // For the same c, f = 11 % 8 = 3, which is sw2d_shift, so that ufunc is named
       // realsumsw2d_shift.
       constexpr std::size_t f = c % family_count;
       // Only the prefix texts are used here; sums reads the SumPart itself from the table through
       // its template argument.
       const LatticePrefix& prefix = lattice_prefixes[part];
       const std::string name = std::string(prefix.name) + std::string(lattice_families[f].name);
       // has_value() turns the Maybe into the bool that the fold chains through ok.
       return lattice_family::sums<f, part>(module, name, prefix.lead, prefix.closing).has_value();
     }()),
     ...);
  }(std::make_index_sequence<std::size(lattice_prefixes) * family_count>{});
  // The error from the failing sums call is still pending, and the ufuncs added before it stay in
  // the module.
  if (!ok) return {};
  return py::ok;
}

// ---------------------------------------------------------------------------
// The three fast-path functions added under attribute names other than their
// __name__, with the `__module__` of the package they belong to.

struct AddedFunction {
  // The module attribute under which the function is stored.
  const char* attribute;
  // Method definition from fast_paths. CPython keeps a pointer to a PyMethodDef in the function
  // object, so the definition has to outlive the function.
  PyMethodDef* method;
  // Text set as __module__, replacing the module's own name that the function gets when it is
  // made.
  const char* module;
};

// The order of this table is the order in which the functions are made and then added.
const AddedFunction added_functions[] = {
    {"pw_translate", &fast_paths::pw_translate_method, "quorix_rs.pw"},
    {"cell_volume", &fast_paths::cell_volume_method, "quorix_rs.lattice"},
    {"cell_reciprocal", &fast_paths::cell_reciprocal_method, "quorix_rs.lattice"},
};

// All three made bound to the module first, then each given its
// `__module__` and added.
py::Maybe<> register_functions(PyObject* module) {
  // A new reference to the module's name. Stealing it lets the Ref release it on every return
  // path.
  py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return {};
  // All three Refs are made before any is added, so a failure while making one leaves none of them
  // in the module.
  std::array<py::Ref, std::size(added_functions)> made;
  for (std::size_t f = 0; f < made.size(); ++f) {
    // Passing the module as self binds each function to it, and module_name fills __module__ until
    // the second pass replaces it.
    made[f] = py::Ref::steal(PyCFunction_NewEx(added_functions[f].method, module, module_name.get()));
    if (!made[f]) return {};
  }
  // Second pass. A failure here returns with the earlier functions of this table already added.
  for (std::size_t f = 0; f < made.size(); ++f) {
    // A new str for each function; the Ref drops its own reference once the attribute holds one.
    py::Ref owner = py::Ref::steal(PyUnicode_FromString(added_functions[f].module));
    // PyObject_SetAttrString returns -1 with an exception set on failure, and that exception is
    // left pending.
    if (!owner || PyObject_SetAttrString(made[f].get(), "__module__", owner.get()) != 0) return {};
    if (!add_to_module(module, added_functions[f].attribute, made[f].get())) return {};
  }
  return py::ok;
}

}  // namespace

// rows has static storage, so the span stays valid for the whole process. register_ufuncs and its
// docs vector both index it by row number.
std::span<const UfuncSpec> table() noexcept { return rows; }

// The docstring has a title line, the summary, the mirrored-name sentence and an optional
// differences paragraph, separated by blank lines.
std::string docstring(const UfuncSpec& row) {
  // The title uses python_name(), while register_ufuncs adds the ufunc to the module under
  // row.name.
  std::string doc(row.python_name());
  doc.append("(").append(row.arguments).append(", /, out=None");
  // A row counts as having a core axis when its first loop has an out_core. An empty loops span
  // counts as having none.
  const bool core_axis = !row.loops.empty() && row.loops.front().out_core.has_value();
  // Only rows without a core axis advertise the where keyword.
  if (!core_axis) doc.append(", *, where=True");
  doc.append(")\n\n").append(row.summary).append("\n\nMirrors ``quorix.");
  // A row with no mirrored path is referred to the special module under its own name, e.g. jv
  // gives quorix.special.jv.
  if (row.mirrored.empty()) {
    doc.append("special.").append(row.name);
  } else {
    // mirrored already includes the submodule, e.g. sw_rotate gives quorix.sw.rotate.
    doc.append(row.mirrored);
  }
  // The note goes after the closing backticks. For spherical_jn this reads: Mirrors
  // ``quorix.special.spherical_jn`` with ``derivative=False``.
  doc.append("``").append(row.mirror_note).append(".");
  // Rows such as refractive_indices and wave_vector_z have no differences paragraph, so their
  // docstring ends with the Mirrors sentence.
  if (!row.differences.empty()) doc.append("\n\n").append(row.differences);
  return doc;
}

// The order is NumPy's ufunc API, the table rows, the lattice sums, the added functions and then
// the fallbacks. Each step runs only if every earlier one succeeded.
py::Maybe<> register_ufuncs(PyObject* module) {
  // The API is loaded first, so no ufunc is created when loading fails.
  if (!ffi::load_ufunc_api()) return {};
  // Made once; NumPy keeps them for the life of the ufuncs, which is the process's.
  static const std::vector<std::string>* const docs = [] {
    // Allocated once and never freed. A second call to register_ufuncs reuses the same strings
    // instead of building new ones.
    auto* made = new std::vector<std::string>();
    // One docstring per row, in table order, so index r below pairs each ufunc with its own text.
    for (const UfuncSpec& row : table()) made->push_back(docstring(row));
    return made;
  }();
  for (std::size_t r = 0; r < table().size(); ++r) {
    const UfuncSpec& row = table()[r];
    // c_str() points into the static vector, whose strings are never freed, so the pointer stays
    // valid.
    py::Ref ufunc = ffi::create(row.python_name(), row.loops, row.signature, (*docs)[r].c_str());
    // On failure the Ref releases this ufunc, while rows added before it stay in the module.
    if (!ufunc || !add_to_module(module, std::string(row.name).c_str(), ufunc.get())) return {};
  }
  // The || short-circuits, so the three added functions are skipped when a lattice sum fails.
  if (!register_lattice_sums(module) || !register_functions(module)) return {};
  // The result of register_fallbacks becomes the result of the whole registration.
  return fast_paths::register_fallbacks();
}

}  // namespace quorix_native::ufunc::registry
