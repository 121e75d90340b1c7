// Vector harmonics and vector waves from Python (group "vectorwaves"): the
// broadcast family `vector_wave_record`, `vector_wave_context` and
// `VectorWaveContext`, the function chosen by its name.
#pragma once

#include <string>
#include <vector>

#include "module.hpp"
#include "numpy.hpp"
#include "shapes.hpp"
#include "vectorwaves/vector_wave_array.hpp"

namespace quorix_native::vectorwaves {

extern const Group group;

// A label (l, m, polarization) read as (i32, i32, u8). A negative degree
// becomes one beyond every valid degree, so that the core refuses it.
struct LabelInput {
  quorix_core::vectorwaves::WaveLabel label;
};

// What a context owns: the record, the broadcast shapes (one argument shape
// per argument of the function) and whether the output is the scalar
// spherical harmonic.
struct Prepared {
  quorix_core::vectorwaves::VectorWaveResidual residual;
  broadcast::BroadcastShapes shapes;
  bool scalar = false;
};

// The checks and the context content shared by both module functions, in
// order: the name, the argument count, the broadcast of the shapes, the
// polarization rewrite, the copies, the flat lengths and the core's length rule.
py::Maybe<Prepared> prepare(const std::string& function, std::vector<LabelInput>&& labels,
                            std::vector<numpy::Array<quorix_core::Complex, 1>>& arguments, broadcast::Shape&& shape,
                            std::vector<broadcast::Shape>&& argument_shapes);

}  // namespace quorix_native::vectorwaves
