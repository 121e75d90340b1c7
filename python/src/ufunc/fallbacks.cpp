/*
 * Creates the fast paths' fallback ufuncs and records them in FALLBACKS. register_fallbacks first
 * builds the first group from the first_group table, then one point ufunc and one vector ufunc per
 * coordinate transform through registry::coordinate_ufuncs. Each ufunc is placed in a
 * FallbackSlots array. Failures travel as an empty py::Maybe with the Python exception left
 * pending. The names, docstrings and signatures of the coordinate ufuncs are composed once from
 * the systems and transform_names tables and then kept for the life of the process.
 */
#include "ufunc/fallbacks.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>

#include "ufunc/ffi.hpp"
#include "ufunc/loops/cells.hpp"
#include "ufunc/loops/coordinates.hpp"
#include "ufunc/loops/plane_translation.hpp"
#include "ufunc/loops/plane_wave.hpp"

namespace quorix_native::ufunc {

namespace {

namespace coordinates = quorix_core::special::coordinates;
using coordinates::Kind;

// ---- The first group -------------------------------------------------------------------------

constexpr char translate_doc[] =
    "translate(kx, ky, kz, x, y, z, /, out=None, *, where=True)\n\n"
    "``exp(i (kx x + ky y + kz z))``, the phase that translates a plane wave by ``(x, y, z)``.\n\n"
    "Mirrors ``quorix.pw.translate``.\n\n"
    "Differences from quorix: real positions only; ``ValueError`` for non-finite input.";

constexpr char vpw_M_doc[] =
    "vpw_M(kx, ky, kz, x, y, z, /, out=None)\n\n"
    "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``, in Cartesian components.\n\n"
    "Mirrors ``quorix.special.vpw_M``.\n\n"
    "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input.";

constexpr char vpw_N_doc[] =
    "vpw_N(kx, ky, kz, x, y, z, /, out=None)\n\n"
    "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``, in Cartesian components.\n\n"
    "Mirrors ``quorix.special.vpw_N``.\n\n"
    "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input.";

constexpr char vpw_A_doc[] =
    "vpw_A(kx, ky, kz, x, y, z, p, /, out=None)\n\n"
    "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``p`` (1 positive, 0 "
    "negative), in Cartesian components.\n\n"
    "Mirrors ``quorix.special.vpw_A``.\n\n"
    "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input.";

constexpr char volume_doc[] =
    "volume(a, /, out=None)\n\n"
    "The signed volume (area, length) of the cell whose rows ``a`` are the lattice vectors; integer cells give "
    "integers.\n\n"
    "Mirrors ``quorix.lattice.volume``.\n\n"
    "Differences from quorix: also one-dimensional cells.";

constexpr char reciprocal_doc[] =
    "reciprocal(a, /, out=None)\n\n"
    "The reciprocal lattice vectors ``b`` as rows, with ``a_i . b_j = 2 pi delta_ij`` for the lattice vectors "
    "``a_i``, the rows of ``a``.\n\n"
    "Mirrors ``quorix.lattice.reciprocal``.\n\n"
    "Differences from quorix: also one-dimensional cells.";

// With signature nullopt, ffi::create derives "(),...,()->(k)" from the loops' out_core, or uses
// no signature when out_core is absent. An explicit signature is accepted only for loops without
// out_core; otherwise create fails with "invalid loops of ufunc".
struct FirstGroupSpec {
  std::string_view name;
  std::span<const ffi::LoopSpec> loops;
  std::optional<std::string_view> signature;
  // NumPy keeps this pointer, so it must stay valid for the process; the constexpr doc arrays
  // above have static storage.
  const char* doc;
};

// In slot order; the signatures of the vector plane waves come from their
// output core length.
constexpr FirstGroupSpec first_group[fast_paths::first_group_size] = {
    {"translate", loops::pw_translate_loops, std::nullopt, translate_doc},
    {"vpw_M", loops::plane_wave_loops<loops::PlaneWave::m>, std::nullopt, vpw_M_doc},
    {"vpw_N", loops::plane_wave_loops<loops::PlaneWave::n>, std::nullopt, vpw_N_doc},
    {"vpw_A", loops::plane_wave_loops<loops::PlaneWave::a>, std::nullopt, vpw_A_doc},
    {"volume", loops::volume_loops, "(i,i)->()", volume_doc},
    {"reciprocal", loops::reciprocal_loops, "(i,i)->(i,i)", reciprocal_doc},
};

// ---- The coordinate transforms ---------------------------------------------------------------

struct System {
  // The three-letter code as it appears in a transform name, e.g. "cyl" in "car2cyl".
  std::string_view code;
  std::string_view leading;  // at the start of a sentence
  std::string_view inner;    // inside a sentence
};

// system_named returns the first entry for an unknown code, so Cartesian doubles as the default.
constexpr System systems[] = {
    {"car", "Cartesian", "Cartesian"},
    {"cyl", "Cylindrical", "cylindrical"},
    {"sph", "Spherical", "spherical"},
    {"pol", "Polar", "polar"},
};

// Index t must equal static_cast<Kind>(t): coordinate_texts fills slots 2t and 2t+1 from entry t,
// and coordinate_ufuncs reads slot 2*kind.
constexpr std::string_view transform_names[coordinates::kind_count] = {
    "car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car",
};

// Linear search over four entries; an unknown code yields Cartesian rather than an error.
const System& system_named(std::string_view code) {
  for (const System& system : systems) {
    if (system.code == code) return system;
  }
  return systems[0];
}

// Relies on names of the form "xxx2yyy": characters 0-2 name the source system and 4-6 the target.
// For example, "car2sph" gives "car2sph(r, /, out=None)" followed by "Cartesian points ``r`` in
// spherical coordinates; ...".
std::string point_doc(std::string_view t) {
  const System& from = system_named(t.substr(0, 3));
  const System& to = system_named(t.substr(4, 3));
  std::string doc(t);
  doc.append("(r, /, out=None)\n\n").append(from.leading).append(" points ``r`` in ").append(to.inner);
  doc.append(" coordinates; the last axis holds the components.\n\nMirrors ``quorix.special.").append(t);
  doc.append("``.\n\nDifferences from quorix: ``ValueError`` for non-finite input.");
  return doc;
}

// Same split as point_doc, with a "v" prefix on the name. For example, "cyl2car" gives
// "vcyl2car(v, r, /, out=None)" followed by "Cylindrical vector components ``v`` at the
// cylindrical points ``r`` in the Cartesian basis; ...".
std::string vector_doc(std::string_view t) {
  const System& from = system_named(t.substr(0, 3));
  const System& to = system_named(t.substr(4, 3));
  std::string doc("v");
  doc.append(t).append("(v, r, /, out=None)\n\n").append(from.leading).append(" vector components ``v`` at the ");
  doc.append(from.inner).append(" points ``r`` in the ").append(to.inner);
  doc.append(" basis; the last axis holds the components.\n\nMirrors ``quorix.special.v").append(t);
  doc.append("``.\n\nDifferences from quorix: ``ValueError`` for non-finite input.");
  return doc;
}

// The names, docstrings and signatures of the 16 coordinate ufuncs, in slot
// order; made once and kept (NumPy keeps the docstring pointers).
struct CoordinateTexts {
  // Transform t has its point ufunc at index 2t and its vector ufunc at 2t+1.
  std::array<std::string, 2 * coordinates::kind_count> names;
  std::array<std::string, 2 * coordinates::kind_count> docs;
  // d = 2 gives "(2)->(2)" and d = 3 gives "(3)->(3)". The vector form for d = 3 is
  // "(3),(3)->(3)".
  std::array<std::string, 2> point_signatures;   // by d - 2
  std::array<std::string, 2> vector_signatures;  // by d - 2
};

const CoordinateTexts& coordinate_texts() {
  // The lambda runs once, under the thread-safe initialisation of a function-local static. The
  // object is never deleted, so the c_str pointers handed to NumPy stay valid until the process
  // ends.
  static const CoordinateTexts* const texts = [] {
    auto* made = new CoordinateTexts();
    for (std::size_t t = 0; t < coordinates::kind_count; ++t) {
      made->names[2 * t] = std::string(transform_names[t]);
      made->names[2 * t + 1] = "v" + std::string(transform_names[t]);
      made->docs[2 * t] = point_doc(transform_names[t]);
      made->docs[2 * t + 1] = vector_doc(transform_names[t]);
    }
    for (std::size_t d = 2; d <= 3; ++d) {
      const std::string digit = std::to_string(d);
      made->point_signatures[d - 2] = "(" + digit + ")->(" + digit + ")";
      made->vector_signatures[d - 2] = "(" + digit + "),(" + digit + ")->(" + digit + ")";
    }
    return made;
  }();
  return *texts;
}

// One Python exception taken out of the interpreter and put back later.
struct Pending {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  // PyErr_Fetch also clears the error indicator, so the next creation starts with no exception
  // pending.
  void take() noexcept { PyErr_Fetch(&type, &value, &traceback); }
  void restore() noexcept {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
  ~Pending() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
};

// Step one: the six ufuncs of the first group, each creation attempted;
// then the first failure in slot order is raised and everything made is
// released.
py::Maybe<std::array<py::Ref, fast_paths::first_group_size>> create_first_group() {
  // A slot left empty marks a creation that failed.
  std::array<py::Ref, fast_paths::first_group_size> made;
  std::array<Pending, fast_paths::first_group_size> failures;
  for (std::size_t s = 0; s < fast_paths::first_group_size; ++s) {
    const FirstGroupSpec& spec = first_group[s];
    made[s] = ffi::create(spec.name, spec.loops, spec.signature, spec.doc);
    // Each failure is taken at once, so the later creations still run with no exception set.
    if (!made[s]) failures[s].take();
  }
  // Only the first failure in slot order is raised. On return, the remaining Pending objects drop
  // their exceptions and the ufuncs in made are released.
  for (std::size_t s = 0; s < fast_paths::first_group_size; ++s) {
    if (!made[s]) {
      failures[s].restore();
      return {};
    }
  }
  // volume and reciprocal get the cell check before any call. With a NumPy lacking the slot,
  // set_core_dimension_check does nothing and the loops' own test is the only check.
  ffi::set_core_dimension_check(made[fast_paths::Slot::volume].get(), &loops::cell_dimension_check);
  ffi::set_core_dimension_check(made[fast_paths::Slot::reciprocal].get(), &loops::cell_dimension_check);
  return made;
}

// Step two: the coordinate transforms in their order, point before vector.
template <std::size_t... t>
py::Maybe<> create_coordinate_ufuncs(fast_paths::FallbackSlots<py::Ref>& slots, std::index_sequence<t...>) {
  // Because of the short-circuiting &&, each fold step runs only while ok is still true. The first
  // failing kind therefore stops the rest and leaves its exception pending.
  bool ok = true;
  ((ok = ok && [&] {
     py::Maybe<std::pair<py::Ref, py::Ref>> pair = registry::coordinate_ufuncs<static_cast<Kind>(t)>();
     if (!pair) return false;
     // point_slot(kind) holds the point ufunc and the slot after it holds the vector ufunc.
     slots[fast_paths::point_slot(static_cast<Kind>(t))] = std::move(pair->first);
     slots[fast_paths::point_slot(static_cast<Kind>(t)) + 1] = std::move(pair->second);
     return true;
   }()),
   ...);
  if (!ok) return {};
  return py::ok;
}

}  // namespace

namespace registry {

// d - 2 indexes arrays of two, so dimension(kind) must be 2 or 3. The point ufunc is created
// before the vector ufunc.
template <Kind kind>
py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs() {
  const CoordinateTexts& texts = coordinate_texts();
  const std::size_t slot = 2 * static_cast<std::size_t>(kind);
  const std::size_t d = coordinates::dimension(kind);
  py::Ref point = ffi::create(texts.names[slot], loops::coordinate_point_loops<kind>, texts.point_signatures[d - 2],
                              texts.docs[slot].c_str());
  if (!point) return {};
  py::Ref vector = ffi::create(texts.names[slot + 1], loops::coordinate_vector_loops<kind>,
                               texts.vector_signatures[d - 2], texts.docs[slot + 1].c_str());
  // Returning here drops the point ufunc already made, so a failed pair leaves nothing behind.
  if (!vector) return {};
  return std::pair<py::Ref, py::Ref>(std::move(point), std::move(vector));
}

// The template is defined only in this file, so every Kind used through the header is instantiated
// here.
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::car2cyl>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::car2sph>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::cyl2car>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::cyl2sph>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::sph2car>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::sph2cyl>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::car2pol>();
template py::Maybe<std::pair<py::Ref, py::Ref>> coordinate_ufuncs<Kind::pol2car>();

}  // namespace registry

namespace fast_paths {

// The first group fills slots 0 to first_group_size - 1, and the coordinate step fills its
// point_slot positions. Only after both succeed is the record of raw pointers offered to
// FALLBACKS.
py::Maybe<> register_fallbacks() {
  py::Maybe<std::array<py::Ref, first_group_size>> first = create_first_group();
  if (!first) return {};
  FallbackSlots<py::Ref> slots;
  for (std::size_t s = 0; s < first_group_size; ++s) slots[s] = std::move((*first)[s]);
  if (!create_coordinate_ufuncs(slots, std::make_index_sequence<coordinates::kind_count>{})) return {};

  Fallbacks record{};
  // Borrowed pointers: the Refs in slots still own the references at this point.
  for (std::size_t s = 0; s < fallback_count; ++s) record[s] = slots[s].get();
  // The store takes the references it keeps; a second set is released here.
  if (FALLBACKS.set(record)) {
    for (py::Ref& ufunc : slots) ufunc.release();
  }
  return py::ok;
}

}  // namespace fast_paths

}  // namespace quorix_native::ufunc
