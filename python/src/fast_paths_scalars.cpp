/*
 * Thirteen one-element Python functions each parse their arguments through `py::Call`, check sizes
 * and ranges, and compute one element through a core loop element, returning a Python float or
 * complex. A core error is raised through `context::value`, and a function returns an empty
 * reference once its error is set. Integer arguments parse into `Integer<T>` through the `convert`
 * overload below. The lattice sums share `direct_cylindrical`, and the translation function shares
 * `cw_translate_scalar`; both are also declared for other files. `scalar_methods` builds the
 * method table once, on its first call.
 */
#include "fast_paths_scalars.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "args.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "lattice/cell/bloch_lattice.hpp"
#include "lattice/evaluate.hpp"
#include "lattice/sum_part.hpp"
#include "numerics/integers.hpp"
#include "numpy.hpp"
#include "special/wigner/three_j.hpp"
#include "ufunc/loops/bessel.hpp"
#include "ufunc/loops/cylindrical_translation.hpp"
#include "ufunc/loops/integrals.hpp"
#include "ufunc/loops/plane_permutation.hpp"
#include "ufunc/loops/rotation.hpp"
#include "ufunc/loops/special_scalars.hpp"

namespace quorix_native::ufunc::fast_paths {

using quorix_core::Complex;
using quorix_core::Error;

// Lifts the cell into a 3x3 row matrix and the Bloch vector into three components, both with zero
// z parts, then builds a `BlochLattice` of the given dimension and evaluates only the requested
// shell of the sum. The jet of order 0 carries just the value, which is returned. A failure in
// either core step has already been raised when the empty result comes back.
py::Maybe<Complex> direct_cylindrical(std::int32_t m, const std::array<double, 4>& a, std::int64_t shell,
                                      std::uint64_t dimension, Complex k, const std::array<double, 2>& bloch,
                                      const std::array<double, 2>& shift) {
  namespace lattice = quorix_core::lattice;
  // The third row is all zero. The one-dimensional callers pass {a, 0, 0, 0}, so that only the
  // first row holds a nonzero entry.
  const lattice::geometry::Matrix3 rows{{{a[0], a[1], 0.0}, {a[2], a[3], 0.0}, {0.0, 0.0, 0.0}}};
  const lattice::geometry::Vector3 kpar{bloch[0], bloch[1], 0.0};
  py::Maybe<lattice::cell::BlochLattice> made =
      context::value(lattice::cell::BlochLattice::from_array(rows, kpar, dimension));
  if (!made) return {};
  // A cylindrical order keeps its 32 bits in the first label; the shell index
  // goes on as the same 64 bits (a negative one is out of range), with eta 0.
  const lattice::WaveLabels wave{static_cast<std::uint32_t>(lattice::WaveKind::cylindrical),
                                 static_cast<std::uint32_t>(m), 0};
  // The shift likewise gets a zero z component. `SumPart::shell` restricts the sum to the single
  // shell numbered `shell`.
  py::Maybe<quorix_core::numerics::jet::Jet<0>> sum = context::value(
      lattice::evaluate_shared<0>(wave, *made, {shift[0], shift[1], 0.0}, lattice::SumPart::shell,
                                  static_cast<std::uint64_t>(shell), nullptr, k, Complex{}));
  if (!sum) return {};
  return sum->value;
}

// Exported with this signature so that other files can compute the same coefficient.
py::Maybe<Complex> cw_translate_scalar(double kz, std::int64_t mu, std::int64_t p, double qz, std::int64_t m,
                                       std::int64_t q, Complex kr, double phi, double z, bool singular) {
  // The guard is held for the whole element computation, whichever instantiation runs.
  py::FpModeGuard mode;
  // `singular` chooses between two compile-time instantiations at run time: true gives
  // `cw_translate_s`, false gives `cw_translate_r`.
  return context::value(singular ? loops::cw_translate_element<true, Complex>(kz, mu, p, qz, m, q, kr, phi, z)
                                 : loops::cw_translate_element<false, Complex>(kz, mu, p, qz, m, q, kr, phi, z));
}

namespace {

using convert::Flag;
using Vector = numpy::Array<double, 1>;
using Matrix = numpy::Array<double, 2>;

inline constexpr const char* two_dimensional_text = "require two-component vectors and a 2x2 cell";
inline constexpr const char* shift_text = "shift must have two components";
// The range quoted here must match `wigner_label_limit` below.
inline constexpr const char* wigner_labels_text = "Wigner labels must be integers in [-260, 260]";
// The largest magnitude of a Wigner label.
inline constexpr std::uint32_t wigner_label_limit = 260;

// The integer kinds of these functions: the interpreter's own conversion of an
// integer object to a signed 64-bit integer (its own OverflowError beyond),
// and for a 32-bit label then the layer's range check.
template <class T>
struct Integer {
  // Zero-initialised, so an `Integer` that was never converted reads as 0.
  T value = 0;
};

// `PyNumber_Index` takes any object with `__index__` (int, bool, NumPy integers) and raises
// TypeError for a float. `PyLong_AsLongLong` raises OverflowError beyond 64 bits, and the `-1`
// plus error check tells a failure from a true -1. The `in_range` test only bites for 32-bit
// labels. For example, 2**31 fits a long long but fails `in_range<int32_t>`, which gives
// `integer_range_error`.
template <class T>
py::Maybe<> convert(PyObject* object, Integer<T>& out) {
  const py::Ref index = py::Ref::steal(PyNumber_Index(object));
  if (!index) return {};
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return {};
  if (!std::in_range<T>(value)) return py::integer_range_error();
  out.value = T(value);
  return py::ok;
}

using Int32 = Integer<std::int32_t>;
using Int64 = Integer<std::int64_t>;

// The entry at `offset` bytes from an array's data, any alignment.
double entry_at(PyArrayObject* array, npy_intp offset) {
  double value = 0.0;
  // `memcpy` reads an unaligned entry without undefined behaviour. The offset counts bytes.
  std::memcpy(&value, PyArray_BYTES(array) + offset, sizeof value);
  return value;
}

// NumPy strides are in bytes and may be negative, so entry i sits at i times the stride from the
// data pointer. This makes any strided or reversed view work.
double entry(const Vector& v, npy_intp i) { return entry_at(v.get(), i * PyArray_STRIDE(v.get(), 0)); }

// Entry (i, j) combines both axis strides. A transposed 2x2 view is therefore read correctly with
// no copy.
double entry(const Matrix& a, npy_intp i, npy_intp j) {
  return entry_at(a.get(), i * PyArray_STRIDE(a.get(), 0) + j * PyArray_STRIDE(a.get(), 1));
}

// A result, or the core's error raised.
py::Ref complex_result(quorix_core::Result<Complex>&& result) {
  // A core result is unwrapped, and on error the exception is raised here and the result is empty.
  const py::Maybe<Complex> value = context::value(std::move(result));
  if (!value) return {};
  return py::to_python(*value);
}

// Used for values whose error, if any, was already raised (from `direct_cylindrical` and
// `cw_translate_scalar`).
py::Ref complex_result(const py::Maybe<Complex>& value) {
  if (!value) return {};
  return py::to_python(*value);
}

// ---- The functions, in the order of their table -----------------------------------------------

py::Ref hankel_scalar(py::Call& call) {
  double order = 0.0;
  Complex z;
  Flag first;
  // `first` true selects `hankel1`, false selects `hankel2`.
  if (!call.parse(order, z, first)) return {};
  namespace bessel = quorix_core::special::bessel;
  return complex_result(first.value ? loops::bessel_element<bessel::Kind::h1, false, 0>(order, z)
                                    : loops::bessel_element<bessel::Kind::h2, false, 0>(order, z));
}

py::Ref tl_vcw_scalar(py::Call& call) {
  double kz = 0.0, qz = 0.0, phi = 0.0, z = 0.0;
  Int64 mu, m;
  Complex kr;
  Flag singular;
  // `mu` and `m` are 64-bit integers. `singular` picks the instantiation below.
  if (!call.parse(kz, mu, qz, m, kr, phi, z, singular)) return {};
  return complex_result(singular.value ? loops::tl_vcw_element<true, Complex>(kz, mu.value, qz, m.value, kr, phi, z)
                                       : loops::tl_vcw_element<false, Complex>(kz, mu.value, qz, m.value, kr, phi, z));
}

py::Ref angular_scalar(py::Call& call) {
  double degree = 0.0, order = 0.0;
  Complex z;
  std::string function;
  if (!call.parse(degree, order, z, function)) return {};
  // The function name string maps to a kind code. An unknown name raises the core's error here,
  // before any computation.
  const py::Maybe<std::uint8_t> kind = context::value(args::angular_function(function));
  if (!kind) return {};
  return complex_result(quorix_core::special::legendre::angular_value(*kind, degree, order, z));
}

py::Ref dsumcw1d_scalar(py::Call& call) {
  Int32 m;
  Complex k;
  double q = 0.0, a = 0.0, r = 0.0;
  Int64 shell;
  if (!call.parse(m, k, q, a, r, shell)) return {};
  // The one-dimensional lattice: the constant `a` is the only cell entry, and the Bloch vector `q`
  // and the shift `r` lie along x. The dimension is 1.
  return complex_result(direct_cylindrical(m.value, {a, 0.0, 0.0, 0.0}, shell.value, 1, k, {q, 0.0}, {r, 0.0}));
}

py::Ref dsumcw2d_scalar(py::Call& call) {
  Int32 m;
  Complex k;
  Vector q, r;
  Matrix a;
  Int64 shell;
  if (!call.parse(m, k, q, a, r, shell)) return {};
  // Rejects any other size before reading entries. For example, a 3x3 cell or a three-component
  // `q` raises ValueError, because `entry` below would otherwise read past the data.
  if (q.size() != 2 || r.size() != 2 || a.shape(0) != 2 || a.shape(1) != 2) {
    return py::raise(PyExc_ValueError, two_dimensional_text);
  }
  // The cell rows are read row by row through the strides, so a 2x2 array in any memory order
  // gives the same cell.
  return complex_result(direct_cylindrical(m.value, {entry(a, 0, 0), entry(a, 0, 1), entry(a, 1, 0), entry(a, 1, 1)},
                                           shell.value, 2, k, {entry(q, 0), entry(q, 1)}, {entry(r, 0), entry(r, 1)}));
}

py::Ref incgamma_scalar(py::Call& call) {
  double n = 0.0;
  Complex z;
  if (!call.parse(n, z)) return {};
  return complex_result(loops::gamma_element(n, z));
}

py::Ref intkambe_scalar(py::Call& call) {
  // `n` must fit 32 bits, or it raises through the integer range check.
  Int32 n;
  Complex z, eta;
  if (!call.parse(n, z, eta)) return {};
  return complex_result(quorix_core::special::integrals::intkambe_value(n.value, z, eta));
}

py::Ref wigner3j_scalar(py::Call& call) {
  std::array<Int32, 6> labels;
  // The six labels are parsed in the order j1, j2, j3, m1, m2, m3.
  if (!call.parse(labels[0], labels[1], labels[2], labels[3], labels[4], labels[5])) return {};
  std::array<std::int32_t, 6> j{};
  for (std::size_t i = 0; i < j.size(); ++i) {
    j[i] = labels[i].value;
    // Each label is checked as it is copied. For example, j = 261 raises ValueError, while -260
    // and 260 pass.
    if (quorix_core::numerics::order_magnitude(j[i]) > wigner_label_limit) {
      return py::raise(PyExc_ValueError, wigner_labels_text);
    }
  }
  // The result goes straight to Python. No core error path exists here, unlike the functions that
  // use `complex_result`.
  return py::to_python(quorix_core::special::wigner::wigner3j(j[0], j[1], j[2], j[3], j[4], j[5]));
}

py::Ref cw_rotate_scalar(py::Call& call) {
  double kz = 0.0, qz = 0.0, phi = 0.0;
  Int64 mu, p, m, q;
  if (!call.parse(kz, mu, p, qz, m, q, phi)) return {};
  // All four mode labels are 64-bit integers, and there is no singular flag.
  return complex_result(loops::cw_rotate_element(kz, mu.value, p.value, qz, m.value, q.value, phi));
}

py::Ref lpmv_real_scalar(py::Call& call) {
  double degree = 0.0, order = 0.0, x = 0.0;
  if (!call.parse(degree, order, x)) return {};
  // The element takes the order first, as lpmv(m, v, x) does.
  const py::Maybe<double> value = context::value(loops::legendre_real_element(order, degree, x));
  if (!value) return {};
  return py::to_python(*value);
}

py::Ref cw_translate_scalar_function(py::Call& call) {
  double kz = 0.0, qz = 0.0, phi = 0.0, z = 0.0;
  Int64 mu, p, m, q;
  Complex kr;
  Flag singular;
  if (!call.parse(kz, mu, p, qz, m, q, kr, phi, z, singular)) return {};
  // Forwards to the exported helper, which holds the floating-point guard around the element.
  return complex_result(cw_translate_scalar(kz, mu.value, p.value, qz, m.value, q.value, kr, phi, z, singular.value));
}

py::Ref dsumcw1d_shift_scalar(py::Call& call) {
  Int32 m;
  Complex k;
  double q = 0.0, a = 0.0;
  Vector r;
  Int64 shell;
  if (!call.parse(m, k, q, a, r, shell)) return {};
  // The lattice is one-dimensional, but the shift has an x and a y component, so `r` must hold
  // exactly two.
  if (r.size() != 2) return py::raise(PyExc_ValueError, shift_text);
  return complex_result(direct_cylindrical(m.value, {a, 0.0, 0.0, 0.0}, shell.value, 1, k, {q, 0.0}, {entry(r, 0), entry(r, 1)}));
}

py::Ref pw_permute_xyz_scalar(py::Call& call) {
  Complex kx, ky, kz;
  Int64 p, q;
  Flag helicity, inverse;
  if (!call.parse(kx, ky, kz, p, q, helicity, inverse)) return {};
  using loops::forward_turns;
  using loops::inverse_turns;
  using loops::pw_permute_element;
  // The two flags select one of four instantiations, which all share one signature, so that the
  // nested conditionals yield a single function pointer that is then called once. `inverse` picks
  // the turn direction and `helicity` the basis.
  const auto element = helicity.value ? (inverse.value ? &pw_permute_element<inverse_turns, true, Complex>
                                                       : &pw_permute_element<forward_turns, true, Complex>)
                                      : (inverse.value ? &pw_permute_element<inverse_turns, false, Complex>
                                                       : &pw_permute_element<forward_turns, false, Complex>);
  return complex_result(element(kx, ky, kz, p.value, q.value));
}

}  // namespace

const std::array<PyMethodDef, scalar_function_count>& scalar_methods() {
  // A function-local static is initialised once, on first use, and that initialisation is
  // thread-safe in C++. The table's order fixes the order in which the functions are exposed. Each
  // docstring opens with "name(signature)\n--\n\n", which CPython reads as the text signature.
  static const std::array<PyMethodDef, scalar_function_count> methods = {
      py::function<hankel_scalar,
                   "hankel_scalar(order, z, first)\n--\n\n"
                   "One element of `hankel1` (`first`) or `hankel2`: `special::bessel`.">(),
      py::function<tl_vcw_scalar,
                   "tl_vcw_scalar(kz, mu, qz, m, kr, phi, z, singular)\n--\n\n"
                   "One element of `tl_vcw` (`singular`) or `tl_vcw_r`: `cw::tl_vcw`.">(),
      py::function<angular_scalar,
                   "angular_scalar(degree, order, z, function)\n--\n\n"
                   "One element of `lpmv`, `pi_fun` or `tau_fun`: `special::angular_value`.">(),
      py::function<dsumcw1d_scalar,
                   "dsumcw1d_scalar(m, k, q, a, r, shell)\n--\n\n"
                   "One element of `dsumcw1d`: `lattice::sum_part`.">(),
      py::function<dsumcw2d_scalar,
                   "dsumcw2d_scalar(m, k, q, a, r, shell)\n--\n\n"
                   "One element of `dsumcw2d`: `lattice::sum_part`.">(),
      py::function<incgamma_scalar,
                   "incgamma_scalar(n, z)\n--\n\n"
                   "One element of `incgamma`: `special::incgamma`.">(),
      py::function<intkambe_scalar,
                   "intkambe_scalar(n, z, eta)\n--\n\n"
                   "One element of `intkambe`: `special::intkambe`.">(),
      py::function<wigner3j_scalar,
                   "wigner3j_scalar(j1, j2, j3, m1, m2, m3)\n--\n\n"
                   "One element of `wigner3j`: `special::wigner3j`.">(),
      py::function<cw_rotate_scalar,
                   "cw_rotate_scalar(kz, mu, p, qz, m, q, phi)\n--\n\n"
                   "One element of `cw_rotate`: `rotation::cw_rotate`.">(),
      py::function<lpmv_real_scalar,
                   "lpmv_real_scalar(degree, order, x)\n--\n\n"
                   "One element of `lpmv` with real arguments: `special::lpmv_real`.">(),
      py::function<cw_translate_scalar_function,
                   "cw_translate_scalar(kz, mu, p, qz, m, q, kr, phi, z, singular)\n--\n\n"
                   "One element of `cw_translate_s` (`singular`) or `cw_translate_r`: `cw::translate`.">(),
      py::function<dsumcw1d_shift_scalar,
                   "dsumcw1d_shift_scalar(m, k, q, a, r, shell)\n--\n\n"
                   "One element of `dsumcw1d_shift`: `lattice::sum_part`.">(),
      py::function<pw_permute_xyz_scalar,
                   "pw_permute_xyz_scalar(kx, ky, kz, p, q, helicity, inverse)\n--\n\n"
                   "One element of the `pw_permute_xyz_*` ufuncs: `pw::permute_xyz`.">(),
  };
  // The reference stays valid for the rest of the program.
  return methods;
}

}  // namespace quorix_native::ufunc::fast_paths
