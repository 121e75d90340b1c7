// Test-build hooks of the ufunc engine: ufuncs made from the loop records of
// the fallback ufuncs, so that the Python tests drive those loops through
// NumPy before any fast path forwards to them. Compiled only into the test
// build, like python/src/test_hooks.cpp, which adds these functions to its dict.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py.hpp"
#include "ufunc/ffi.hpp"
#include "ufunc/loops/plane_translation.hpp"
#include "ufunc/loops/plane_wave.hpp"

namespace quorix_native::test_hooks::ufunc_hooks {

namespace {

struct FallbackLoops {
  std::string_view name;
  std::span<const ufunc::ffi::LoopSpec> loops;
};

constexpr FallbackLoops fallbacks[] = {
    {"translate", ufunc::loops::pw_translate_loops},
    {"vpw_M", ufunc::loops::plane_wave_loops<ufunc::loops::PlaneWave::m>},
    {"vpw_N", ufunc::loops::plane_wave_loops<ufunc::loops::PlaneWave::n>},
    {"vpw_A", ufunc::loops::plane_wave_loops<ufunc::loops::PlaneWave::a>},
};

constexpr const char fallback_doc[] = "A fallback ufunc made from its loop records by the test build.";

// fallback_ufunc(name): a new ufunc with the named fallback's loops, in their
// order, and no explicit signature.
py::Ref fallback_ufunc(py::Call& call) {
  std::string name;
  if (!call.parse(name)) return {};
  for (const FallbackLoops& fallback : fallbacks) {
    if (fallback.name == name) return ufunc::ffi::create(fallback.name, fallback.loops, std::nullopt, fallback_doc);
  }
  return py::raise(PyExc_KeyError, "no fallback loops named " + name);
}

}  // namespace

PyMethodDef functions[] = {
    py::function<fallback_ufunc, "fallback_ufunc(name)\n--\n\n">(),
    py::end_of_table,
};

}  // namespace quorix_native::test_hooks::ufunc_hooks
