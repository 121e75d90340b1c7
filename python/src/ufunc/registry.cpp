#include "ufunc/registry.hpp"

#include <array>
#include <cstddef>
#include <string>

#include "module.hpp"
#include "special/bessel.hpp"
#include "ufunc/loops/bessel.hpp"

namespace quorix_native::ufunc::registry {

namespace {

namespace bessel = quorix_core::special::bessel;

// A docstring made at compile time: the paragraphs joined by one empty line,
// no line feed after the last, NUL-terminated.
template <std::size_t... N>
consteval auto paragraphs(const char (&... parts)[N]) {
  std::array<char, ((N - 1) + ...) + 2 * (sizeof...(N) - 1) + 1> text{};
  std::size_t at = 0;
  bool first = true;
  const auto append = [&](const char* part, std::size_t length) {
    if (!first) {
      text[at++] = '\n';
      text[at++] = '\n';
    }
    first = false;
    for (std::size_t k = 0; k < length; ++k) text[at++] = part[k];
  };
  (append(parts, N - 1), ...);
  text[at] = '\0';
  return text;
}

// Differences paragraphs shared by several rows.
constexpr char differences_1[] =
    "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = "
    "pi``) at ``z < 0``, where quorix returns NaN for non-integer ``v``; ``ValueError`` for non-finite input, at a "
    "pole and on overflow.";
constexpr char differences_2[] =
    "Differences from quorix: complex128 results also for real ``z``, with the principal-branch value (``arg z = "
    "pi``) at ``z < 0``, where quorix returns NaN; ``ValueError`` for non-finite input, at ``z = 0`` and on "
    "overflow.";
constexpr char differences_3[] =
    "Differences from quorix: ``ValueError`` for non-finite input, at ``z = 0`` and on overflow, where quorix "
    "returns NaN or infinity.";
constexpr char differences_4[] =
    "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input and on "
    "overflow.";
constexpr char differences_5[] =
    "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at ``z "
    "= 0``, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``.";
constexpr char differences_6[] =
    "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for "
    "non-finite input, on overflow and for ``n = 0`` at ``|z|`` below about ``1e-162``.";
constexpr char differences_7[] =
    "Differences from quorix: complex128 results also for real ``z``; ``ValueError`` for non-finite input, at ``z "
    "= 0`` and on overflow.";
constexpr char differences_8[] =
    "Differences from quorix: ``ValueError`` at ``z = 0``, where quorix raises ``ZeroDivisionError``; also for "
    "non-finite input and on overflow.";

// Bessel and Hankel functions of real order and complex argument.
constexpr auto jv_doc = paragraphs(
    "jv(v, z, /, out=None, *, where=True)",
    "``J_v(z)``, the Bessel function of the first kind of real order ``v``.",
    "Mirrors ``quorix.special.jv``.",
    differences_1);
constexpr auto yv_doc = paragraphs(
    "yv(v, z, /, out=None, *, where=True)",
    "``Y_v(z)``, the Bessel function of the second kind of real order ``v``.",
    "Mirrors ``quorix.special.yv``.",
    differences_2);
constexpr auto hankel1_doc = paragraphs(
    "hankel1(v, z, /, out=None, *, where=True)",
    "``H1_v(z) = J_v(z) + i Y_v(z)``, the Hankel function of the first kind.",
    "Mirrors ``quorix.special.hankel1``.",
    differences_3);
constexpr auto hankel2_doc = paragraphs(
    "hankel2(v, z, /, out=None, *, where=True)",
    "``H2_v(z) = J_v(z) - i Y_v(z)``, the Hankel function of the second kind.",
    "Mirrors ``quorix.special.hankel2``.",
    differences_3);
constexpr auto jv_d_doc = paragraphs(
    "jv_d(v, z, /, out=None, *, where=True)",
    "``J_v'(z) = (J_(v-1)(z) - J_(v+1)(z)) / 2``, the derivative of ``J_v``.",
    "Mirrors ``quorix.special.jv_d``.",
    differences_1);
constexpr auto yv_d_doc = paragraphs(
    "yv_d(v, z, /, out=None, *, where=True)",
    "``Y_v'(z) = (Y_(v-1)(z) - Y_(v+1)(z)) / 2``, the derivative of ``Y_v``.",
    "Mirrors ``quorix.special.yv_d``.",
    differences_2);
constexpr auto hankel1_d_doc = paragraphs(
    "hankel1_d(v, z, /, out=None, *, where=True)",
    "``H1_v'(z) = (H1_(v-1)(z) - H1_(v+1)(z)) / 2``, the derivative of ``H1_v``.",
    "Mirrors ``quorix.special.hankel1_d``.",
    differences_3);
constexpr auto hankel2_d_doc = paragraphs(
    "hankel2_d(v, z, /, out=None, *, where=True)",
    "``H2_v'(z) = (H2_(v-1)(z) - H2_(v+1)(z)) / 2``, the derivative of ``H2_v``.",
    "Mirrors ``quorix.special.hankel2_d``.",
    differences_3);
constexpr auto spherical_jn_doc = paragraphs(
    "spherical_jn(n, z, /, out=None, *, where=True)",
    "``j_n(z) = sqrt(pi / (2 z)) J_(n+1/2)(z)``, the spherical Bessel function of the first kind.",
    "Mirrors ``quorix.special.spherical_jn`` with ``derivative=False``.",
    differences_4);
constexpr auto spherical_yn_doc = paragraphs(
    "spherical_yn(n, z, /, out=None, *, where=True)",
    "``y_n(z) = sqrt(pi / (2 z)) Y_(n+1/2)(z)``, the spherical Bessel function of the second kind.",
    "Mirrors ``quorix.special.spherical_yn`` with ``derivative=False``.",
    differences_5);
constexpr auto spherical_hankel1_doc = paragraphs(
    "spherical_hankel1(n, z, /, out=None, *, where=True)",
    "``h1_n(z) = j_n(z) + i y_n(z)``, the spherical Hankel function of the first kind.",
    "Mirrors ``quorix.special.spherical_hankel1``.",
    differences_6);
constexpr auto spherical_hankel2_doc = paragraphs(
    "spherical_hankel2(n, z, /, out=None, *, where=True)",
    "``h2_n(z) = j_n(z) - i y_n(z)``, the spherical Hankel function of the second kind.",
    "Mirrors ``quorix.special.spherical_hankel2``.",
    differences_6);
constexpr auto spherical_jn_d_doc = paragraphs(
    "spherical_jn_d(n, z, /, out=None, *, where=True)",
    "``j_n'(z) = (n j_(n-1)(z) - (n + 1) j_(n+1)(z)) / (2 n + 1)``, the derivative of ``j_n``.",
    "Mirrors ``quorix.special.spherical_jn_d``.",
    differences_4);
constexpr auto spherical_yn_d_doc = paragraphs(
    "spherical_yn_d(n, z, /, out=None, *, where=True)",
    "``y_n'(z) = (n y_(n-1)(z) - (n + 1) y_(n+1)(z)) / (2 n + 1)``, the derivative of ``y_n``.",
    "Mirrors ``quorix.special.spherical_yn_d``.",
    differences_7);
constexpr auto spherical_hankel1_d_doc = paragraphs(
    "spherical_hankel1_d(n, z, /, out=None, *, where=True)",
    "``h1_n'(z) = (n h1_(n-1)(z) - (n + 1) h1_(n+1)(z)) / (2 n + 1)``, the derivative of ``h1_n``.",
    "Mirrors ``quorix.special.spherical_hankel1_d``.",
    differences_8);
constexpr auto spherical_hankel2_d_doc = paragraphs(
    "spherical_hankel2_d(n, z, /, out=None, *, where=True)",
    "``h2_n'(z) = (n h2_(n-1)(z) - (n + 1) h2_(n+1)(z)) / (2 n + 1)``, the derivative of ``h2_n``.",
    "Mirrors ``quorix.special.spherical_hankel2_d``.",
    differences_8);

// The rows in table order; the rows of further ufuncs join the table in its
// order as their loops are built.
constexpr UfuncSpec rows[] = {
    {"jv", "jv", loops::bessel_loops<bessel::Kind::j, false, 0>,
     jv_doc.data(), std::nullopt},
    {"yv", "yv", loops::bessel_loops<bessel::Kind::y, false, 0>,
     yv_doc.data(), std::nullopt},
    {"hankel1", "hankel1", loops::bessel_loops<bessel::Kind::h1, false, 0>,
     hankel1_doc.data(), std::nullopt},
    {"hankel2", "hankel2", loops::bessel_loops<bessel::Kind::h2, false, 0>,
     hankel2_doc.data(), std::nullopt},
    {"jv_d", "jv_d", loops::bessel_loops<bessel::Kind::j, false, 1>,
     jv_d_doc.data(), std::nullopt},
    {"yv_d", "yv_d", loops::bessel_loops<bessel::Kind::y, false, 1>,
     yv_d_doc.data(), std::nullopt},
    {"hankel1_d", "hankel1_d", loops::bessel_loops<bessel::Kind::h1, false, 1>,
     hankel1_d_doc.data(), std::nullopt},
    {"hankel2_d", "hankel2_d", loops::bessel_loops<bessel::Kind::h2, false, 1>,
     hankel2_d_doc.data(), std::nullopt},
    {"spherical_jn", "spherical_jn", loops::bessel_loops<bessel::Kind::j, true, 0>,
     spherical_jn_doc.data(), std::nullopt},
    {"spherical_yn", "spherical_yn", loops::bessel_loops<bessel::Kind::y, true, 0>,
     spherical_yn_doc.data(), std::nullopt},
    {"spherical_hankel1", "spherical_hankel1", loops::bessel_loops<bessel::Kind::h1, true, 0>,
     spherical_hankel1_doc.data(), std::nullopt},
    {"spherical_hankel2", "spherical_hankel2", loops::bessel_loops<bessel::Kind::h2, true, 0>,
     spherical_hankel2_doc.data(), std::nullopt},
    {"spherical_jn_d", "spherical_jn_d", loops::bessel_loops<bessel::Kind::j, true, 1>,
     spherical_jn_d_doc.data(), std::nullopt},
    {"spherical_yn_d", "spherical_yn_d", loops::bessel_loops<bessel::Kind::y, true, 1>,
     spherical_yn_d_doc.data(), std::nullopt},
    {"spherical_hankel1_d", "spherical_hankel1_d", loops::bessel_loops<bessel::Kind::h1, true, 1>,
     spherical_hankel1_d_doc.data(), std::nullopt},
    {"spherical_hankel2_d", "spherical_hankel2_d", loops::bessel_loops<bessel::Kind::h2, true, 1>,
     spherical_hankel2_d_doc.data(), std::nullopt},
};

}  // namespace

std::span<const UfuncSpec> table() noexcept { return rows; }

int register_ufuncs(PyObject* module) {
  if (ffi::load_ufunc_api() < 0) return -1;
  for (const UfuncSpec& row : table()) {
    PyObject* ufunc = ffi::create(row.ufunc_name, row.loops, row.signature, row.doc);
    if (ufunc == nullptr) return -1;
    const bool added = add_to_module(module, std::string(row.name).c_str(), ufunc);
    Py_DECREF(ufunc);
    if (!added) return -1;
  }
  return 0;
}

}  // namespace quorix_native::ufunc::registry
