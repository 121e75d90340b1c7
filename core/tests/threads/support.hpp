// Helpers of the thread tests: a scoped thread request and a fresh copy of
// the test program run in a child process.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "threads.hpp"

extern char** environ;

namespace quorix_core::testing {

// Sets REQUESTED for one scope (0 = no request) and restores it afterwards.
class ScopedRequest {
 public:
  explicit ScopedRequest(std::size_t count) : saved_(threads::REQUESTED.load()) { threads::REQUESTED.store(count); }
  ~ScopedRequest() { threads::REQUESTED.store(saved_); }
  ScopedRequest(const ScopedRequest&) = delete;
  ScopedRequest& operator=(const ScopedRequest&) = delete;

 private:
  std::size_t saved_;
};

// Variable that makes the tests named by `child_test` run for real inside the
// child; in the normal run they skip.
inline constexpr const char* child_marker = "QUORIX_TEST_CHILD";

inline bool in_child(const char* role) {
  const char* value = std::getenv(child_marker);
  return value != nullptr && std::strcmp(value, role) == 0;
}

// Runs this test program with --gtest_filter=`filter`, the marker set to
// `role`, the thread variables removed and `extra` (NAME=value) added.
// Returns the exit status (or -1).
inline int run_child(const std::string& filter, const char* role, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name == threads::rs_threads_variable || name == threads::pool_threads_variable ||
        name == threads::omp_threads_variable || name == child_marker) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back(std::string(child_marker) + "=" + role);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = "/proc/self/exe";
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {program.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorix_core::testing
