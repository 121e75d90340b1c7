#include "ufunc/registry.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "module.hpp"
#include "special/bessel.hpp"
#include "ufunc/loops/bessel.hpp"

namespace quorix_native::ufunc::registry {

namespace {

namespace bessel = quorix_core::special::bessel;

// The differences paragraphs, most of them shared by several rows.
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
};

}  // namespace

std::span<const UfuncSpec> table() noexcept { return rows; }

std::string docstring(const UfuncSpec& row) {
  std::string doc(row.python_name());
  doc.append("(").append(row.arguments).append(", /, out=None");
  const bool core_axis = !row.loops.empty() && row.loops.front().out_core.has_value();
  if (!core_axis) doc.append(", *, where=True");
  doc.append(")\n\n").append(row.summary).append("\n\nMirrors ``quorix.");
  if (row.mirrored.empty()) {
    doc.append("special.").append(row.name);
  } else {
    doc.append(row.mirrored);
  }
  doc.append("``").append(row.mirror_note).append(".");
  if (!row.differences.empty()) doc.append("\n\n").append(row.differences);
  return doc;
}

py::Maybe<> register_ufuncs(PyObject* module) {
  if (!ffi::load_ufunc_api()) return {};
  // Made once; NumPy keeps them for the life of the ufuncs, which is the process's.
  static const std::vector<std::string>* const docs = [] {
    auto* made = new std::vector<std::string>();
    for (const UfuncSpec& row : table()) made->push_back(docstring(row));
    return made;
  }();
  for (std::size_t r = 0; r < table().size(); ++r) {
    const UfuncSpec& row = table()[r];
    py::Ref ufunc = ffi::create(row.python_name(), row.loops, row.signature, (*docs)[r].c_str());
    if (!ufunc || !add_to_module(module, std::string(row.name).c_str(), ufunc.get())) return {};
  }
  return py::ok;
}

}  // namespace quorix_native::ufunc::registry
