/*
 * Exposes test-support functions to Python as the "testing" group. Each wrapper parses its Python
 * arguments through py::Call, calls a core routine through context::value, and packs the resulting
 * numbers into Python tuples and lists. A wrapper returns an empty Ref when parsing, the core call
 * or building a Python object fails. Two probes change process state: one tries to start the pool
 * library's global pool, which only the first successful call in a process can do. The other runs
 * a Python callable with the floating-point flush bits changed, then puts them back.
 */
#include "testing.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "context.hpp"
#include "convert.hpp"
#include "cw/cartesian.hpp"
#include "fields/wave_jet.hpp"
#include "numerics/fpmode.hpp"
#include "special/bessel_radial.hpp"
#include "sw/cartesian.hpp"
#include "threads/worker_pool.hpp"

namespace quorix_native::testing {

namespace {

namespace fpmode = quorix_core::numerics::fpmode;
using quorix_core::Complex;
using Position = std::array<double, 3>;

// A new list of the given numbers as Python complex objects.
py::Ref complex_list(std::span<const Complex> values) {
  py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(values.size())));
  // An empty Ref here means the list could not be allocated, so nothing is filled.
  if (!list) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    py::Ref item = py::to_python(values[i]);
    // Returning early drops the partly filled list; its unfilled slots are still NULL, which list
    // deallocation tolerates.
    if (!item) return {};
    // PyList_SET_ITEM takes over the reference, so release() hands ownership to the list and
    // avoids a double decrement.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), item.release());
  }
  return list;
}

// The answer is fixed at compile time by whether NDEBUG was defined.
py::Ref build_profile(py::Call&) {
#ifdef NDEBUG
  return py::to_python(std::string_view("release"));
#else
  return py::to_python(std::string_view("debug"));
#endif
}

// (value, [d/dx, d/dy, d/dz], d/dk, extra derivatives...) of a jet whose
// tangents start with the three displacement directions.
template <std::size_t N>
py::Ref translation_tuple(const quorix_core::numerics::jet::Jet<N>& jet) {
  // The array has N - 1 slots because the first three tangents fold into one list. For N = 5 the
  // items are value, [t0, t1, t2], t3 and t4, filling indices 0 to 3.
  std::array<py::Ref, N - 1> items;
  items[0] = py::to_python(jet.value);
  items[1] = complex_list(std::span(jet.tangents).first(3));
  // Tangent i goes to slot i - 1, so tangents after the first three keep their order.
  for (std::size_t i = 3; i < N; ++i) items[i - 1] = py::to_python(jet.tangents[i]);
  return py::tuple(std::span<py::Ref>(items));
}

py::Ref cartesian_translation_jet(py::Call& call) {
  convert::SwMode destination, source;
  Complex k;
  Position position{};
  bool helicity = false, singular = false;
  if (!call.parse(destination, source, k, position, helicity, singular)) return {};
  auto jet = context::value(quorix_core::sw::cartesian::cartesian_translation(destination.mode, source.mode,
                                                                             position, helicity, singular, k));
  // An empty result leaves nothing to pack, so the empty Ref is passed back.
  if (!jet) return {};
  return translation_tuple(*jet);
}

py::Ref cylindrical_cartesian_translation_jet(py::Call& call) {
  convert::CwMode destination, source;
  Complex k;
  Position position{};
  bool singular = false;
  if (!call.parse(destination, source, k, position, singular)) return {};
  auto jet = context::value(quorix_core::cw::cartesian::cartesian_translation(
      destination.mode, source.mode, position[0], position[1], position[2], singular, k));
  if (!jet) return {};
  return translation_tuple(*jet);
}

py::Ref cylindrical_radial_jet(py::Call& call) {
  std::int32_t m = 0;
  Complex z;
  bool singular = false;
  if (!call.parse(m, z, singular)) return {};
  auto radial = context::value(quorix_core::special::bessel::cylindrical_radial(m, singular, z));
  if (!radial) return {};
  // The tuple holds the value and its first and second derivatives, in that order.
  return py::tuple(py::to_python(radial->value), py::to_python(radial->first), py::to_python(radial->second));
}

// Starts the pool library's global pool with one thread and waits for its
// worker; false when it existed already or cannot be built.
py::Ref global_pool_unused(py::Call&) {
  struct Started {
    std::mutex mutex;
    std::condition_variable signal;
    bool done = false;
  };
  // The state is shared through shared_ptr because the start callback captures a copy. The state
  // therefore stays alive even if the pool keeps or runs the callback after this function returns.
  auto started = std::make_shared<Started>();
  const auto built = quorix_core::threads::worker_pool::build_global(
      1, [](std::size_t i) { return "quorix-global-" + std::to_string(i); },
      [started] {
        std::lock_guard lock(started->mutex);
        started->done = true;
        started->signal.notify_all();
      });
  // When the pool was not built by this call, no one waits for the callback.
  if (built != quorix_core::threads::worker_pool::GlobalBuild::built) return py::to_python(false);
  std::unique_lock lock(started->mutex);
  // The predicate covers a worker that signals before the wait begins, as well as spurious
  // wakeups.
  started->signal.wait(lock, [&] { return started->done; });
  return py::to_python(true);
}

// Sets the bit that flushes subnormal results (the entry guard has cleared
// both flush bits) and puts back the bits as found, also on unwinding.
class FlushResults {
 public:
  // Only the flush bits are saved; every other control bit is left as the destructor finds it.
  FlushResults() noexcept : saved_(fpmode::read_control() & fpmode::flush_bits()) {
    const std::uint64_t control = fpmode::read_control();
    // Clears both flush bits, then sets only the bit that flushes results.
    fpmode::write_control((control & ~fpmode::flush_bits()) | fpmode::flush_results_bit());
  }
  ~FlushResults() {
    const std::uint64_t control = fpmode::read_control();
    // Restores the saved flush bits over whatever the control word holds at exit, keeping changes
    // to other bits.
    fpmode::write_control((control & ~fpmode::flush_bits()) | saved_);
  }
  FlushResults(const FlushResults&) = delete;
  FlushResults& operator=(const FlushResults&) = delete;

 private:
  std::uint64_t saved_;
};

py::Ref run_flushing_for_tests(py::Call& call) {
  PyObject* work = nullptr;
  if (!call.parse(work)) return {};
  py::Ref result;
  {
    // The scope ends before the error checks, so the caller's mode is back in place before
    // anything is returned or raised.
    FlushResults flushing;
    result = py::Ref::steal(PyObject_CallNoArgs(work));
  }
  // A null result with no exception set is turned into a SystemError, so the caller never gets a
  // null without an exception.
  if (!result && !PyErr_Occurred())
    return py::raise(PyExc_SystemError, "attempted to fetch exception but none was set");
  return result;
}

py::Ref spherical_wave_jet(py::Call& call) {
  convert::SwMode mode;
  Complex k;
  Position position{};
  bool helicity = false, singular = false;
  if (!call.parse(mode, k, position, helicity, singular)) return {};
  auto jet = context::value(quorix_core::fields::spherical_wave(mode.mode.l, mode.mode.m, mode.mode.polarization,
                                                                position, helicity, singular, k));
  if (!jet) return {};
  // The jet is read as 15 complex values: indices 0 to 2, then three rows of three, then 12 to 14.
  const std::span<const Complex> c(*jet);
  py::Ref rows = py::Ref::steal(PyList_New(3));
  if (!rows) return {};
  for (std::size_t j = 0; j < 3; ++j) {
    // Row j takes indices 3 + 3j to 5 + 3j; for example, j = 2 takes indices 9 to 11.
    py::Ref row = complex_list(c.subspan(3 + 3 * j, 3));
    if (!row) return {};
    PyList_SET_ITEM(rows.get(), Py_ssize_t(j), row.release());
  }
  return py::tuple(complex_list(c.first(3)), std::move(rows), complex_list(c.subspan(12, 3)));
}

// Each docstring begins "name(args)\n--\n\n", the form CPython reads as the function's text
// signature.
PyMethodDef functions[] = {
    py::function<build_profile,
                 "build_profile()\n--\n\n"
                 "The build profile of this build: \"debug\" or \"release\".">(),
    py::function<cartesian_translation_jet,
                 "cartesian_translation_jet(destination, source, k, position, helicity, singular)\n--\n\n"
                 "A spherical translation coefficient with its derivatives: `sw::cartesian_translation`.">(),
    py::function<cylindrical_cartesian_translation_jet,
                 "cylindrical_cartesian_translation_jet(destination, source, k, position, singular)\n--\n\n"
                 "A cylindrical translation coefficient with its derivatives: `cw::cartesian_translation`.">(),
    py::function<cylindrical_radial_jet,
                 "cylindrical_radial_jet(m, z, singular)\n--\n\n"
                 "A cylindrical radial function with its first two derivatives: `special::cylindrical_radial`.">(),
    py::function<global_pool_unused,
                 "global_pool_unused()\n--\n\n"
                 "Test support only: whether the thread-pool library's global pool was never started in this\n"
                 "process; every parallel region runs on the module's own pool instead. The probe starts the\n"
                 "global pool with one thread, so later calls return False.">(),
    py::function<run_flushing_for_tests,
                 "_run_flushing_for_tests(work)\n--\n\n"
                 "Test support only: runs `work()` while the calling thread flushes subnormal results to zero\n"
                 "in the way host array compilers do, then restores the caller's mode and returns the result.\n"
                 "Native calls made inside `work()` keep subnormals while Python arithmetic there flushes; on\n"
                 "targets other than x86-64 and AArch64, `work()` runs unchanged.">(),
    py::function<spherical_wave_jet,
                 "spherical_wave_jet(mode, k, position, helicity, singular)\n--\n\n"
                 "A spherical vector wave with its derivatives: `fields::spherical_wave`.">(),
};

}  // namespace

// Registers the functions above under the name "testing", with the second member left empty.
const Group group{"testing", {}, functions};

}  // namespace quorix_native::testing
