/*
 * Computes single points of the vector plane waves, the translation phase and the cell volume and
 * reciprocal in native code, and hands any call it cannot serve this way unchanged to the fallback
 * ufunc of the same slot. Each body binds its named parameters with bind, takes a floating-point
 * mode guard, and forwards at once when extra positional arguments or unknown keywords are
 * present. It then reads every argument on the direct path and forwards on the first argument it
 * cannot read. Failures from the core computations are passed through context::error or
 * context::value, and the body returns an empty reference when those report failure. The wave
 * methods are merged with the coordinate and scalar methods into one table sorted by name for the
 * module group, while translate, volume and reciprocal are exported as their own method records.
 */
#include "fast_paths.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include "context.hpp"
#include "fast_paths_binding.hpp"
#include "fast_paths_coordinates.hpp"
#include "fast_paths_scalars.hpp"
#include "lattice/geometry/cell_vectors.hpp"
#include "numpy.hpp"
#include "pw/field.hpp"
#include "pw/polarization.hpp"
#include "ufunc/fallbacks.hpp"

namespace quorix_native::ufunc::fast_paths {

namespace {

using quorix_core::Complex;
namespace geometry = quorix_core::lattice::geometry;
namespace pw_polarization = quorix_core::pw::polarization;

// ---- Waves -------------------------------------------------------------------------------

// A float (or subclass), complex (or subclass) or int (or subclass, bool
// among them) as the real and imaginary parts of a complex number; false for
// anything else and for an int too large for a float. (The parts go to their
// own slots: a complex value handed back through memory stalls the loads
// that read it.)
inline bool wave_scalar(PyObject* object, double& re, double& im) {
  // PyFloat_AS_DOUBLE reads the value without an error check, which holds here because the check
  // has just accepted a float or a float subclass.
  if (PyFloat_Check(object)) {
    re = PyFloat_AS_DOUBLE(object);
    im = 0.0;
    return true;
  }
  if (PyComplex_Check(object)) {
    const Py_complex value = PyComplex_AsCComplex(object);
    re = value.real;
    im = value.imag;
    return true;
  }
  if (PyLong_Check(object)) {
    // On an int too large for a double, such as 10**400, PyFloat_AsDouble sets OverflowError. The
    // error is cleared so that the caller forwards the call to the ufunc instead of raising.
    const double value = PyFloat_AsDouble(object);
    // A result of -1.0 is also a valid value (the int -1), so only the error indicator marks a
    // failure.
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return false;
    }
    re = value;
    im = 0.0;
    return true;
  }
  return false;
}

enum class Wave { a, m, n, translate };

// vpw_A takes seven parameters because of "pol". The other waves take the first six names of
// wave_names.
template <Wave wave>
inline constexpr std::size_t wave_parameters = wave == Wave::a ? 7 : 6;

constexpr std::array<const char*, 7> wave_names = {"kx", "ky", "kz", "x", "y", "z", "pol"};

// Copies the first wave_parameters entries of wave_names at compile time. For M, N and translate
// this drops "pol".
template <Wave wave>
constexpr std::array<const char*, wave_parameters<wave>> parameter_names() {
  std::array<const char*, wave_parameters<wave>> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = wave_names[i];
  return names;
}

// This is the function name that bind uses in its TypeError messages.
template <Wave wave>
inline constexpr const char* function_name = wave == Wave::a   ? "vpw_A"
                                             : wave == Wave::m ? "vpw_M"
                                             : wave == Wave::n ? "vpw_N"
                                                               : "translate";

// Selects the fallback ufunc that forward_call uses for this wave.
template <Wave wave>
inline constexpr std::size_t wave_slot = wave == Wave::a   ? Slot::vpw_A
                                         : wave == Wave::m ? Slot::vpw_M
                                         : wave == Wave::n ? Slot::vpw_N
                                                           : Slot::translate;

// A new one-dimensional complex128 array of the three components.
py::Ref vector_array(const pw_polarization::Vector& value) {
  if (!numpy::ready()) return {};
  npy_intp length = 3;
  // complex128 stores each element as two adjacent doubles, real part first. Component c therefore
  // lands at data[2c] and data[2c+1]; for example, c = 1 fills indices 2 and 3.
  py::Ref array = py::Ref::steal(PyArray_SimpleNew(1, &length, NPY_COMPLEX128));
  if (!array) return {};
  auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
  for (std::size_t c = 0; c < 3; ++c) {
    data[2 * c] = value[c].re;
    data[2 * c + 1] = value[c].im;
  }
  return array;
}

template <Wave wave>
py::Ref wave_function(PyObject* const* args, std::size_t positional, PyObject* kwnames) {
  // The names are static so that bind and every forward_call of this function read one array with
  // static storage.
  static constexpr std::array<const char*, wave_parameters<wave>> names = parameter_names<wave>();
  Bound<names.size()> bound;
  // When bind fails, it has already raised the TypeError.
  if (!bind(bound, function_name<wave>, names, args, positional, kwnames)) return {};
  // The guard is taken before the options check, so both the forwarded path and the direct path
  // run under it.
  py::FpModeGuard mode;
  const auto forwarded = [&] { return forward_call(wave_slot<wave>, bound, names); };
  if (bound.options()) return forwarded();
  // Only vpw_A has a seventh parameter, the helicity label. For the other waves label stays null
  // and is never read, because the next check stops at the wave test.
  PyObject* label = wave == Wave::a ? bound.named[6] : nullptr;
  // A label that is not an int, such as 1.0 or an array, goes to the ufunc.
  if (wave == Wave::a && !PyLong_Check(label)) return forwarded();
  // Each part goes straight to its place: values moved between differently
  // sized slots stall the loads that read them.
  pw_polarization::Vector k;
  for (std::size_t i = 0; i < 3; ++i) {
    // The wave vector may be complex. Anything that is not a float, complex or int, such as an
    // array or a string, forwards the call.
    if (!wave_scalar(bound.named[i], k[i].re, k[i].im)) return forwarded();
  }
  quorix_core::pw::field::Position r;
  std::array<double, 3> r_im;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!wave_scalar(bound.named[3 + i], r[i], r_im[i])) return forwarded();
  }
  // Positions with a nonzero (or NaN) imaginary part go to the ufunc.
  for (const double part : r_im) {
    // A position of 1+0j passes this test, and so does -0.0, which compares equal to zero. A
    // position of 1+1e-300j forwards.
    if (!(part == 0.0)) return forwarded();
  }
  if constexpr (wave == Wave::translate) {
    const quorix_core::Result<Complex> phase = quorix_core::pw::field::translate(k, r);
    // A failed Result is handed to context::error, and its return value is passed on.
    if (!phase.ok()) return context::error(phase.error());
    return py::Ref::steal(PyComplex_FromDoubles(phase->re, phase->im));
  } else {
    // N starts with p = 1 and M with p = 0, both with helicity off. For vpw_A, p comes from the
    // label and helicity is on, so one polarization call covers all three waves.
    std::uint8_t p = wave == Wave::n ? 1 : 0;
    bool helicity = false;
    if constexpr (wave == Wave::a) {
      const long value = PyLong_AsLong(label);
      // An int outside the range of long, such as 2**70, leaves its OverflowError set and is
      // returned as an error. This differs from wave_scalar, which clears its error and forwards.
      if (value == -1 && PyErr_Occurred() != nullptr) return {};
      // Only 0 and 1 are accepted. A label of 2 gives the invalid error with label_text.
      if (value != 0 && value != 1) return context::error(quorix_core::Error::invalid(pw_polarization::label_text));
      p = static_cast<std::uint8_t>(value);
      helicity = true;
    }
    const py::Maybe<pw_polarization::Vector> e = context::value(pw_polarization::polarization(k, p, helicity));
    if (!e) return {};
    // field_value takes complex vectors, so the real position is rebuilt with zero imaginary
    // parts.
    const pw_polarization::Vector position{Complex(r[0], 0.0), Complex(r[1], 0.0), Complex(r[2], 0.0)};
    const py::Maybe<pw_polarization::Vector> field = context::value(pw_polarization::field_value(*e, k, position));
    if (!field) return {};
    return vector_array(*field);
  }
}

// ---- Cells --------------------------------------------------------------------------------

// The rows of a cell given as exactly an ndarray of float64, C-contiguous,
// aligned, of shape (d, d) with d from 1 to 3; nothing for anything else.
struct CellRows {
  geometry::Matrix3 rows{};
  std::size_t d = 0;
};

// Only an exact ndarray qualifies. Subclasses, lists and integer arrays return nothing, and the
// caller forwards them.
std::optional<CellRows> cell_rows(PyObject* object) {
  if (!PyArray_CheckExact(object)) return std::nullopt;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 2) return std::nullopt;
  // PyArray_DescrFromType returns a new reference, so it is released right after the comparison.
  PyArray_Descr* float64 = PyArray_DescrFromType(NPY_DOUBLE);
  const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), float64);
  Py_DECREF(float64);
  if (!equivalent || !PyArray_IS_C_CONTIGUOUS(array)) return std::nullopt;
  const npy_intp d = PyArray_DIM(array, 0);
  // The array must be square with d from 1 to 3. Shape (2, 2) passes, while (2, 3) or (4, 4) falls
  // back.
  if (d < 1 || d > 3 || PyArray_DIM(array, 1) != d) return std::nullopt;
  if (PyArray_DATA(array) == nullptr || !PyArray_ISALIGNED(array)) return std::nullopt;
  const auto* flat = static_cast<const double*>(PyArray_DATA(array));
  CellRows cell;
  cell.d = static_cast<std::size_t>(d);
  for (std::size_t r = 0; r < cell.d; ++r) {
    // C-contiguity puts element (r, c) at flat[r*d + c]; for d = 3, element (1, 2) is at index 5.
    // Entries of rows outside d×d stay zero from the {} initialisation.
    for (std::size_t c = 0; c < cell.d; ++c) cell.rows[r][c] = flat[r * cell.d + c];
  }
  return cell;
}

template <bool reciprocal>
py::Ref cell_function(PyObject* const* args, std::size_t positional, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> names = {"cell"};
  constexpr const char* name = reciprocal ? "reciprocal" : "volume";
  constexpr std::size_t slot = reciprocal ? Slot::reciprocal : Slot::volume;
  Bound<1> bound;
  if (!bind(bound, name, names, args, positional, kwnames)) return {};
  py::FpModeGuard mode;
  if (bound.options()) return forward_call(slot, bound, names);
  // NumPy must be ready before cell_rows, because cell_rows uses the NumPy C API.
  if (!numpy::ready()) return {};
  const std::optional<CellRows> cell = cell_rows(bound.named[0]);
  // Batched shapes such as (..., d, d) and non-float64 cells go to the ufunc. According to the
  // docstring, integer cells stay integer there.
  if (!cell) return forward_call(slot, bound, names);
  if constexpr (!reciprocal) {
    const py::Maybe<double> volume = context::value(geometry::volume(cell->rows, cell->d));
    if (!volume) return {};
    return py::to_python(*volume);
  } else {
    const py::Maybe<geometry::Matrix3> rows = context::value(geometry::reciprocal(cell->rows, cell->d));
    if (!rows) return {};
    // The output has the input's shape (d, d), and only the top-left d×d block of the Matrix3 is
    // copied.
    const npy_intp dims[2] = {static_cast<npy_intp>(cell->d), static_cast<npy_intp>(cell->d)};
    py::Ref array = py::Ref::steal(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
    if (!array) return {};
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    for (std::size_t r = 0; r < cell->d; ++r) {
      for (std::size_t c = 0; c < cell->d; ++c) data[r * cell->d + c] = (*rows)[r][c];
    }
    return array;
  }
}

// ---- Docstrings ---------------------------------------------------------------------------

constexpr char vpw_A_doc[] =
    "vpw_A(kx, ky, kz, x, y, z, pol, *args, **kwargs)\n--\n\n"
    "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``pol`` (1 positive, 0 negative).\n\n"
    "The last axis holds x, y and z. Python scalars take a direct native path\n"
    "that also accepts complex positions with zero imaginary part. Arrays and\n"
    "ufunc options use the ufunc of the same name, which requires real\n"
    "positions.\n\n"
    "Mirrors ``quorix.special.vpw_A``.\n\n"
    "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for\n"
    "non-finite input.";

constexpr char vpw_M_doc[] =
    "vpw_M(kx, ky, kz, x, y, z, *args, **kwargs)\n--\n\n"
    "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``.\n\n"
    "The last axis holds x, y and z. Python scalars take a direct native path\n"
    "that also accepts complex positions with zero imaginary part. Arrays and\n"
    "ufunc options use the ufunc of the same name, which requires real\n"
    "positions.\n\n"
    "Mirrors ``quorix.special.vpw_M``.\n\n"
    "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for\n"
    "non-finite input.";

constexpr char vpw_N_doc[] =
    "vpw_N(kx, ky, kz, x, y, z, *args, **kwargs)\n--\n\n"
    "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``.\n\n"
    "The last axis holds x, y and z. Python scalars take a direct native path\n"
    "that also accepts complex positions with zero imaginary part. Arrays and\n"
    "ufunc options use the ufunc of the same name, which requires real\n"
    "positions.\n\n"
    "Mirrors ``quorix.special.vpw_N``.\n\n"
    "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for\n"
    "non-finite input.";

constexpr char translate_doc[] =
    "translate(kx, ky, kz, x, y, z, *args, **kwargs)\n--\n\n"
    "Plane-wave translation phase exp(i k.r) with array broadcasting.\n\n"
    "Python scalars take a direct native path that also accepts complex\n"
    "positions with zero imaginary part. Arrays and ufunc options use the\n"
    "ufunc of the same name, which requires real positions.\n\n"
    "Mirrors ``quorix.pw.translate``.\n\n"
    "Differences from quorix: real positions; ``ValueError`` for non-finite input.";

constexpr char volume_doc[] =
    "volume(cell, *args, **kwargs)\n--\n\n"
    "Signed volume (area, length) of cells whose rows are lattice vectors.\n\n"
    "Cells have shape (..., d, d) with d = 1, 2 or 3; integer cells stay integer.\n\n"
    "Mirrors ``quorix.lattice.volume``.\n\n"
    "Differences from quorix: also one-dimensional cells.";

constexpr char reciprocal_doc[] =
    "reciprocal(cell, *args, **kwargs)\n--\n\n"
    "Reciprocal lattice vectors as rows, with `a_i . b_j = 2 pi delta_ij`.\n\n"
    "Cells have shape (..., d, d) with d = 1, 2 or 3 and rows as lattice vectors.\n\n"
    "Mirrors ``quorix.lattice.reciprocal``.\n\n"
    "Differences from quorix: also one-dimensional cells.";

// Only vpw_A, vpw_M and vpw_N are listed here. translate is exported separately as
// pw_translate_method.
const PyMethodDef wave_methods[] = {
    method<wave_function<Wave::a>>("vpw_A", vpw_A_doc),
    method<wave_function<Wave::m>>("vpw_M", vpw_M_doc),
    method<wave_function<Wave::n>>("vpw_N", vpw_N_doc),
};

// The table size is the sum of the three sources, so the three copies in alphabetical() fill every
// entry.
constexpr std::size_t function_count = std::size(wave_methods) + coordinate_function_count + scalar_function_count;

// The waves, the coordinate functions and the one-element functions, in
// alphabetical order.
std::array<PyMethodDef, function_count> alphabetical() {
  std::array<PyMethodDef, function_count> all{};
  auto end = std::copy(std::begin(wave_methods), std::end(wave_methods), all.begin());
  end = std::copy(coordinate_methods().begin(), coordinate_methods().end(), end);
  std::copy(scalar_methods().begin(), scalar_methods().end(), end);
  // Entries are ordered by strcmp on ml_name, that is, byte-wise ASCII order of the Python names.
  std::sort(all.begin(), all.end(),
            [](const PyMethodDef& a, const PyMethodDef& b) { return std::strcmp(a.ml_name, b.ml_name) < 0; });
  return all;
}

// The table is built once during static initialisation, and group refers to this storage.
std::array<PyMethodDef, function_count> functions = alphabetical();

}  // namespace

// These records are registered under other attribute names: pw_translate, cell_volume and
// cell_reciprocal.
PyMethodDef pw_translate_method = method<wave_function<Wave::translate>>("translate", translate_doc);
PyMethodDef cell_volume_method = method<cell_function<false>>("volume", volume_doc);
PyMethodDef cell_reciprocal_method = method<cell_function<true>>("reciprocal", reciprocal_doc);

const Group group{"ufunc::fast_paths", {}, functions};

}  // namespace quorix_native::ufunc::fast_paths
