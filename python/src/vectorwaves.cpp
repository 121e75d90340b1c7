/*
 * Exposes the vector-wave functions to Python as a record function, a rebuild function and a
 * context type with derivatives. A function name selects a table row, which fixes the core wave
 * kind, the singular flag, how many argument arrays are taken and how label polarizations are
 * rewritten. prepare checks the shapes, copies each argument array into its slot and builds the
 * core residual. record evaluates it and wraps the values together with the Prepared in a context,
 * while rebuild makes the context without evaluating. pushforward and pullback later read that
 * Prepared back from the context.
 */
#include "vectorwaves.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "broadcast.hpp"
#include "context.hpp"
#include "convert.hpp"
#include "family.hpp"
#include "numerics/memory.hpp"

namespace quorix_native::vectorwaves {

namespace core = quorix_core::vectorwaves;
using quorix_core::Complex;
using core::VectorWaveKind;

namespace {

// The polarization a name writes into every label: M 0, N 1, A keeps it
// (as the helicity); the harmonics write 0.
enum class Polarization : std::uint8_t { zero, one, kept };

// One row per public name; `arguments` is how many argument arrays the caller must pass, and the
// residual's other slots get a single zero.
struct Function {
  std::string_view name;
  VectorWaveKind kind;
  bool singular;
  std::size_t arguments;  // continuous arguments, in slot order
  Polarization polarization;
};

// Names may share a kind: vsh_Z and sph_harm are both HarmonicZ and differ only through the name
// comparison with scalar_harmonic. An r after the prefix marks the non-singular row.
constexpr std::array<Function, 19> functions_table{{
    {"vsh_X", VectorWaveKind::HarmonicX, false, 2, Polarization::zero},
    {"vsh_Y", VectorWaveKind::HarmonicY, false, 2, Polarization::zero},
    {"vsh_Z", VectorWaveKind::HarmonicZ, false, 2, Polarization::zero},
    {"sph_harm", VectorWaveKind::HarmonicZ, false, 2, Polarization::zero},
    {"vsw_M", VectorWaveKind::SphericalWave, true, 3, Polarization::zero},
    {"vsw_N", VectorWaveKind::SphericalWave, true, 3, Polarization::one},
    {"vsw_A", VectorWaveKind::SphericalWave, true, 3, Polarization::kept},
    {"vsw_rM", VectorWaveKind::SphericalWave, false, 3, Polarization::zero},
    {"vsw_rN", VectorWaveKind::SphericalWave, false, 3, Polarization::one},
    {"vsw_rA", VectorWaveKind::SphericalWave, false, 3, Polarization::kept},
    {"vcw_M", VectorWaveKind::CylindricalWave, true, 4, Polarization::zero},
    {"vcw_N", VectorWaveKind::CylindricalWave, true, 5, Polarization::one},
    {"vcw_A", VectorWaveKind::CylindricalWave, true, 5, Polarization::kept},
    {"vcw_rM", VectorWaveKind::CylindricalWave, false, 4, Polarization::zero},
    {"vcw_rN", VectorWaveKind::CylindricalWave, false, 5, Polarization::one},
    {"vcw_rA", VectorWaveKind::CylindricalWave, false, 5, Polarization::kept},
    {"vpw_M", VectorWaveKind::PlaneWave, true, 6, Polarization::zero},
    {"vpw_N", VectorWaveKind::PlaneWave, true, 6, Polarization::one},
    {"vpw_A", VectorWaveKind::PlaneWave, true, 6, Polarization::kept},
}};

// Matching this name sets Prepared's scalar flag, which switches the output to one component per
// point and pullback to its adjoint.
constexpr std::string_view scalar_harmonic = "sph_harm";

// Linear search; an unknown name yields null, which prepare reports as ValueError.
const Function* find_function(std::string_view name) {
  for (const Function& f : functions_table)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

// Keeps l, m and polarization of the parsed mode; prepare may still overwrite the polarization for
// M and N names.
py::Maybe<> convert(PyObject* object, LabelInput& out) {
  convert::SwMode mode;
  if (!convert::convert(object, mode)) return {};
  out.label = {mode.mode.l, mode.mode.m, mode.mode.polarization};
  return py::ok;
}

py::Maybe<Prepared> prepare(const std::string& function, std::vector<LabelInput>&& labels,
                            std::vector<numpy::Array<Complex, 1>>& arguments, broadcast::Shape&& shape,
                            std::vector<broadcast::Shape>&& argument_shapes) {
  const Function* f = find_function(function);
  if (f == nullptr) return py::raise(PyExc_ValueError, "unknown vector-wave function");
  if (arguments.size() != f->arguments || argument_shapes.size() != f->arguments)
    return py::raise(PyExc_ValueError, "wave arguments must match the function");
  // The shapes are checked before any array is copied.
  if (!broadcast::checked_broadcast(shape, argument_shapes)) return {};

  std::vector<core::WaveLabel> core_labels;
  core_labels.reserve(labels.size());
  for (const LabelInput& input : labels) {
    core::WaveLabel label = input.label;
    // For example, label (2, 1, 1) given to vsw_M becomes (2, 1, 0), while vsw_A keeps the 1 as
    // the helicity.
    if (f->polarization == Polarization::zero) label.pol = 0;
    if (f->polarization == Polarization::one) label.pol = 1;
    core_labels.push_back(label);
  }
  // Releases the caller's label vector now that core_labels holds the rewritten labels.
  labels = {};

  // Each array copied once; the slots beyond the function's hold one zero.
  core::WaveArgumentLists slots;
  // For vsw_M with 3 arguments, slots 0 to 2 take the arrays and each slot from 3 on holds one
  // zero.
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (s >= f->arguments) {
      slots[s].assign(1, Complex{});
      continue;
    }
    auto flat = family::pooled_values(arguments[s]);
    if (!flat) return {};
    slots[s] = std::move(*flat);
    // Arguments are taken by lvalue so their array references can be dropped here, right after the
    // copy.
    arguments[s].ref = py::Ref{};  // the borrow ends with the copy
  }

  // Entry 0 is the label count and entry s+1 the length of slot s, so unused slots count as 1.
  std::array<std::uint64_t, 7> lengths{std::uint64_t(core_labels.size())};
  for (std::size_t s = 0; s < slots.size(); ++s) lengths[s + 1] = std::uint64_t(slots[s].size());
  if (!broadcast::checked_flat_shape(shape, lengths)) return {};

  // The last flag tells the core to keep each label's polarization (the A rows); a core failure
  // becomes a Python error through context::value.
  auto residual = context::value(core::VectorWaveResidual::create(f->kind, f->singular, std::move(core_labels),
                                                                  std::move(slots),
                                                                  f->polarization == Polarization::kept));
  if (!residual) return {};
  // The output shape and the per-argument shapes are kept so the derivatives can check tangents
  // and reduce gradients later.
  return Prepared{std::move(*residual), {std::move(shape), std::move(argument_shapes)}, function == scalar_harmonic};
}

namespace {

// The values or tangents of a context as an array: `shape` + (3,), or for the
// scalar harmonic -i times each first component, compacted in place, of `shape`.
py::Ref shaped_output(std::vector<Complex>&& components, const Prepared& prepared) {
  if (!prepared.scalar) {
    broadcast::Shape shape = prepared.shapes.output;
    shape.push_back(3);
    return broadcast::shaped(std::move(components), shape);
  }
  // Writing index i only ever reads index 3i ≥ i, so no triple is overwritten before it is read.
  // Example: r = 2+1i gives {1, −2}, i.e. 1−2i.
  const std::size_t n = components.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    const Complex r = components[3 * i];
    components[i] = Complex{r.im, -r.re};  // -i r
  }
  components.resize(n);
  return broadcast::shaped(std::move(components), prepared.shapes.output);
}

// Gathers the parsed call arguments so that the rvalue-only prepared() can move them into prepare.
struct Inputs {
  std::string function;
  std::vector<LabelInput> labels;
  std::vector<numpy::Array<Complex, 1>> arguments;
  broadcast::Shape shape;
  std::vector<broadcast::Shape> argument_shapes;

  py::Maybe<Prepared> prepared() && {
    return prepare(function, std::move(labels), arguments, std::move(shape), std::move(argument_shapes));
  }
};

// The traits that family::Context uses: the type name, the docstrings of both module functions and
// the derivative methods.
struct VectorWaveFamily {
  static constexpr const char* context_name = "VectorWaveContext";
  static constexpr py::Text record_doc =
      "vector_wave_record(function, labels, arguments, shape, argument_shapes)\n--\n\n"
      "Record vector spherical harmonics or vector waves: `vectorwaves::vector_wave_array`.";
  static constexpr py::Text rebuild_doc =
      "vector_wave_context(function, labels, arguments, shape, argument_shapes)\n--\n\n"
      "Reconstruct vector-wave derivative inputs without evaluating the waves.";

  static py::Ref record(py::Call& call);
  static py::Ref rebuild(py::Call& call);
  static py::Ref pushforward(py::Call& call);
  static py::Ref pullback(py::Call& call);

  static auto derivatives() {
    return std::array{py::method<pushforward, "pushforward($self, *tangents)\n--\n\n">(),
                      py::method<pullback, "pullback($self, cotangent)\n--\n\n">()};
  }
};

using VectorWave = family::Context<VectorWaveFamily, Prepared>;

// The parse order (function, labels, arguments, shape, argument_shapes) matches both docstrings.
py::Maybe<Prepared> parse_and_prepare(py::Call& call) {
  Inputs inputs;
  if (!call.parse(inputs.function, inputs.labels, inputs.arguments, inputs.shape, inputs.argument_shapes)) return {};
  return std::move(inputs).prepared();
}

py::Ref VectorWaveFamily::record(py::Call& call) {
  auto prepared = parse_and_prepare(call);
  if (!prepared) return {};
  auto values = context::detached([&residual = prepared->residual] { return residual.values(); });
  if (!values) return {};
  py::Ref array = shaped_output(std::move(*values), *prepared);
  if (!array) return {};
  // The Prepared is stored with the array so that pushforward and pullback can reuse the residual
  // without parsing again.
  return VectorWave::recorded(std::move(array), std::move(*prepared));
}

py::Ref VectorWaveFamily::rebuild(py::Call& call) {
  auto prepared = parse_and_prepare(call);
  if (!prepared) return {};
  // Builds the same context as record but never calls values(), so derivatives are available
  // without evaluating the waves.
  return VectorWave::make(std::move(*prepared));
}

py::Ref VectorWaveFamily::pushforward(py::Call& call) {
  const Prepared& prepared = py::payload<Prepared>(call.self());
  auto flat = broadcast::tangents(call.varargs(), prepared.shapes);
  if (!flat) return {};
  // The given tangents first, one zero in every slot beyond them.
  std::vector<std::vector<Complex>> tangents = std::move(*flat);
  // Padding with one zero each mirrors prepare's padding of unused slots. The vectors are moved
  // into the lambda, so the spans point into storage that the lambda owns.
  tangents.resize(6, std::vector<Complex>{Complex{}});
  auto values = context::detached([&residual = prepared.residual, tangents = std::move(tangents)] {
    std::array<std::span<const Complex>, 6> spans;
    for (std::size_t s = 0; s < 6; ++s) spans[s] = tangents[s];
    return residual.pushforward(spans);
  });
  if (!values) return {};
  return shaped_output(std::move(*values), prepared);
}

py::Ref VectorWaveFamily::pullback(py::Call& call) {
  convert::Cotangent given;
  if (!call.parse(given)) return {};
  const Prepared& prepared = py::payload<Prepared>(call.self());
  broadcast::Shape expected = prepared.shapes.output;
  // The cotangent must have the shape of the forward output: the output shape, plus a trailing 3
  // unless scalar.
  if (!prepared.scalar) expected.push_back(3);
  auto flat = broadcast::cotangent(given, expected);
  if (!flat) return {};
  // The cotangent array reference is released once it has been flattened.
  given.ref = py::Ref{};
  std::vector<Complex> components;
  if (prepared.scalar) {
    // The adjoint of -i: (i c, 0, 0).
    auto spread = context::value(quorix_core::numerics::memory::filled(std::uint64_t(flat->size()) * 3));
    if (!spread) return {};
    // Example: c = 1+2i gives {−2, 1}, i.e. i·c = −2+i, in the first component of its triple.
    for (std::size_t i = 0; i < flat->size(); ++i) (*spread)[3 * i] = Complex{-(*flat)[i].im, (*flat)[i].re};
    components = std::move(*spread);
  } else {
    components = std::move(*flat);
  }
  auto gradients = context::detached([&residual = prepared.residual, components = std::move(components)] {
    return residual.pullback(components);
  });
  if (!gradients) return {};
  broadcast::Gradients reduced;
  // Only the function's own arguments keep a gradient; those of padded slots are dropped before
  // reducing to the argument shapes.
  for (std::size_t a = 0; a < prepared.shapes.arguments.size(); ++a) reduced.flat.push_back(std::move((*gradients)[a]));
  return std::move(reduced).reduce(prepared.shapes);
}

// Only rebuild and the record function are module-level; pushforward and pullback are methods of
// the context type.
PyMethodDef functions[] = {py::function<VectorWaveFamily::rebuild, VectorWaveFamily::rebuild_doc>(),
                           VectorWave::record_function()};

py::ClassBase* const classes[] = {&VectorWave::type};

}  // namespace

// Registers the context class and both functions under the group name "vectorwaves".
const Group group{"vectorwaves", classes, functions};

}  // namespace quorix_native::vectorwaves
