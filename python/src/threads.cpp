// Thread control from Python (group "threads"): the process budget, the fork
// generation and a snapshot of both. None of them starts or resizes a pool.
#include <algorithm>
#include <atomic>
#include <optional>

#include "module.hpp"
#include "threads.hpp"

namespace quorix_native::threads {

namespace {

namespace core = quorix_core::threads;

// Adding one to the shared generation counter is the whole action, with sequentially consistent
// ordering; no pool is touched and the call returns None.
py::Ref after_fork(py::Call&) {
  core::GENERATION.fetch_add(1, std::memory_order_seq_cst);
  return py::none();
}

// An omitted or None argument leaves the optional empty and is stored as 0; any request is capped
// at core::max_threads, so 10^9 is stored as max_threads. The release store publishes the value
// for whichever code later reads REQUESTED.
py::Ref set_num_threads(py::Call& call) {
  std::optional<std::uint64_t> threads;
  if (!call.parse(threads)) return {};
  const std::uint64_t requested = std::min<std::uint64_t>(threads.value_or(0), core::max_threads);
  core::REQUESTED.store(std::size_t(requested), std::memory_order_release);
  return py::none();
}

// The list is created at its final length and each slot is filled with PyList_SET_ITEM, which
// takes over the item's reference. PyList_New starts the slots as NULL, so the list can be dropped
// part-filled when a conversion fails.
py::Ref string_list(const std::vector<std::string>& items) {
  py::Ref list = py::Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return {};
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::Ref item = py::to_python(std::string_view(items[i]));
    if (!item) return {};
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), item.release());
  }
  return list;
}

// Every value is converted before the dict exists; a null value means a failed conversion with its
// Python error set, and the whole call then returns null. pool_threads is None when the core
// reports no pool size.
py::Ref thread_info(py::Call&) {
  const core::ThreadInfo info = core::info();
  const std::pair<const char*, py::Ref> entries[] = {
      {"threads", py::to_python(std::uint64_t(info.budget.threads))},
      {"source", py::to_python(std::string_view(info.budget.source.text()))},
      {"available", py::to_python(std::uint64_t(info.budget.available))},
      {"pool_threads", info.pool_threads ? py::to_python(std::uint64_t(*info.pool_threads)) : py::none()},
      {"forked", py::to_python(info.forked)},
      {"diagnostics", string_list(info.budget.diagnostics)},
      {"environment",
       string_list({core::rs_threads_variable, core::pool_threads_variable, core::omp_threads_variable})},
  };
  py::Ref dict = py::Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : entries) {
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return {};
  }
  return dict;
}

PyMethodDef functions[] = {
    py::function<after_fork,
                 "after_fork()\n--\n\n"
                 "Move a forked child to a fresh pool slot: `threads::after_fork`. Python calls it\n"
                 "through `os.register_at_fork`.">(),
    py::function<set_num_threads,
                 "set_num_threads(threads)\n--\n\n"
                 "Override the process budget; `None` restores the default: `threads::set_num_threads`.">(),
    py::function<thread_info,
                 "thread_info()\n--\n\n"
                 "The budget, its source and the pool state: `threads::info`. Never starts the pool.">(),
};

}  // namespace

const Group group{"threads", {}, functions};

}  // namespace quorix_native::threads
