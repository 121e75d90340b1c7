/*
 * Checks how the thread budget is chosen: the first usable value among QUORIX_RS_NUM_THREADS,
 * QUORIX_POOL_NUM_THREADS and OMP_NUM_THREADS, else the count of available processors. The tests
 * also cover the diagnostics recorded along the way, the set_num_threads request stored in
 * REQUESTED, and the default that is formed once per process. Environment parsing is fed from a
 * map rather than the real environment. The tests that must see a fresh DEFAULT or a fresh slot
 * table re-run this program in a child process through run_child.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <optional>
#include <string>

#include "threads.hpp"
#include "threads/support.hpp"

namespace quorix_core::threads {
namespace {

using quorix_core::testing::in_child;
using quorix_core::testing::run_child;
using quorix_core::testing::ScopedRequest;

// The variables are listed in order of precedence, which the table below confirms by mixing them.
constexpr const char* rs = "QUORIX_RS_NUM_THREADS";
constexpr const char* pool_var = "QUORIX_POOL_NUM_THREADS";
constexpr const char* omp = "OMP_NUM_THREADS";

// quoted_value is the raw value as the diagnostic shows it: in double quotes, with escapes, and
// untrimmed.
std::string ignored(const std::string& name, const std::string& quoted_value) {
  return "ignored " + name + "=" + quoted_value + ": expected a positive integer";
}

std::string oversubscribed(const std::string& name, std::size_t threads, std::size_t available) {
  return name + " requests " + std::to_string(threads) + " threads but this process may use " +
         std::to_string(available) + " CPUs; oversubscription slows dense linear algebra";
}

// This diagnostic only appears when OMP_NUM_THREADS wins and sets fewer threads than are
// available; a value of 8 out of 8 adds none.
std::string omp_limit(std::size_t threads, std::size_t available) {
  return "OMP_NUM_THREADS limits quorix-rs to " + std::to_string(threads) + " of " + std::to_string(available) +
         " CPUs; set QUORIX_RS_NUM_THREADS or call set_num_threads to override";
}

// The lookup returns nullopt for any name that is not in the map, so results never depend on the
// variables actually set in the process running the tests.
Budget from(std::size_t available, const std::map<std::string, std::string>& variables) {
  return detail::budget_from_environment(available, [&](const char* name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  });
}

// Values of 0, "000", empty or blank count as unset and fall through without a diagnostic.
// Malformed values fall through with an "ignored" diagnostic. Values above 65535 are capped at
// 65535. 2^64 does not fit in 64 bits and is rejected, whereas 2^64-1 parses and is then capped.
// OMP takes the first comma-separated entry, so "2,4" gives 2 and " ,4" counts as unset.
TEST(ThreadBudget, EnvironmentTable) {
  const std::string available_source = "available_parallelism";
  const struct {
    std::map<std::string, std::string> variables;
    std::string source;
    std::size_t threads;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {{}, available_source, 8, {}},
      {{{rs, " 4 "}}, rs, 4, {}},
      {{{rs, "+4"}}, rs, 4, {}},
      {{{rs, "\t4\n"}}, rs, 4, {}},
      {{{rs, "\u3000" "5\u00a0"}}, rs, 5, {}},  // Unicode white space is trimmed
      {{{rs, "4a"}}, available_source, 8, {ignored(rs, "\"4a\"")}},
      {{{rs, "-4"}}, available_source, 8, {ignored(rs, "\"-4\"")}},
      {{{rs, "+"}}, available_source, 8, {ignored(rs, "\"+\"")}},
      {{{rs, "-"}}, available_source, 8, {ignored(rs, "\"-\"")}},
      {{{rs, "++4"}}, available_source, 8, {ignored(rs, "\"++4\"")}},
      {{{rs, " 4 4"}}, available_source, 8, {ignored(rs, "\" 4 4\"")}},
      {{{rs, "0"}}, available_source, 8, {}},
      {{{rs, ""}}, available_source, 8, {}},
      {{{rs, "   "}}, available_source, 8, {}},
      {{{rs, "000"}, {pool_var, "3"}}, pool_var, 3, {}},
      {{{rs, "100000"}}, rs, 65535, {oversubscribed(rs, 65535, 8)}},
      {{{rs, "18446744073709551616"}}, available_source, 8, {ignored(rs, "\"18446744073709551616\"")}},
      {{{rs, "18446744073709551615"}}, rs, 65535, {oversubscribed(rs, 65535, 8)}},
      {{{rs, "9"}}, rs, 9, {oversubscribed(rs, 9, 8)}},
      {{{rs, "x"}, {pool_var, "2"}, {omp, "3"}}, pool_var, 2, {ignored(rs, "\"x\"")}},
      {{{rs, "x"}, {pool_var, "y"}, {omp, "3"}}, omp, 3,
       {ignored(rs, "\"x\""), ignored(pool_var, "\"y\""), omp_limit(3, 8)}},
      {{{omp, "2,4"}}, omp, 2, {omp_limit(2, 8)}},
      {{{omp, "8"}}, omp, 8, {}},
      {{{omp, " ,4"}}, available_source, 8, {}},
      {{{omp, "2 , 4"}}, omp, 2, {omp_limit(2, 8)}},
      {{{pool_var, "2,4"}}, available_source, 8, {ignored(pool_var, "\"2,4\"")}},  // commas only for OMP
      {{{rs, "6"}, {omp, "2"}}, rs, 6, {}},
      // The raw value, untrimmed, with escapes.
      {{{rs, " a\"b\\c\td\r\n"}}, available_source, 8, {ignored(rs, "\" a\\\"b\\\\c\\td\\r\\n\"")}},
      {{{rs, std::string("1\0" "2", 3)}}, available_source, 8, {ignored(rs, "\"1\\02\"")}},
      {{{rs, "\x01" "\x7f" "\u00e9\u200b"}}, available_source, 8, {ignored(rs, "\"\\u{1}\\u{7f}\u00e9\\u{200b}\"")}},
      // Values that are not UTF-8 are skipped without a diagnostic.
      {{{rs, "\xff" "4"}, {pool_var, "3"}}, pool_var, 3, {}},
      {{{rs, "\xc3"}}, available_source, 8, {}},
  };
  for (const auto& c : cases) {
    // The map is sorted by name and OMP_NUM_THREADS sorts first, so in cases with several
    // variables the trace shows the value of the alphabetically first one, not of
    // QUORIX_RS_NUM_THREADS.
    SCOPED_TRACE(c.variables.empty() ? std::string("(none)") : c.variables.begin()->second);
    // With 8 processors available, any request above 8 adds an oversubscription diagnostic.
    const Budget b = from(8, c.variables);
    EXPECT_EQ(b.source.text(), c.source);
    EXPECT_EQ(b.source.kind, c.source == available_source ? BudgetSource::AvailableParallelism
                                                          : BudgetSource::Environment);
    EXPECT_EQ(b.threads, c.threads);
    EXPECT_EQ(b.available, 8u);
    EXPECT_EQ(b.diagnostics, c.diagnostics);
  }
}

// A processor count of zero is raised to one, so both the available count and the thread count
// come out as 1.
TEST(ThreadBudget, NoAvailableProcessorCountsAsOne) {
  const Budget b = from(0, {});
  EXPECT_EQ(b.available, 1u);
  EXPECT_EQ(b.threads, 1u);
}

// sched_getaffinity with pid 0 reads the calling thread's CPU mask, and available_processors must
// equal the number of CPUs set in it.
TEST(ThreadBudget, AvailableProcessorsFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(detail::available_processors(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_GE(detail::available_processors(), 1u);
}

// The SetNumThreads and AvailableParallelism sources give fixed texts regardless of the name they
// carry.
TEST(ThreadBudget, SourceTexts) {
  EXPECT_EQ((BudgetSource{BudgetSource::SetNumThreads, {}}).text(), "set_num_threads");
  EXPECT_EQ((BudgetSource{BudgetSource::Environment, "OMP_NUM_THREADS"}).text(), "OMP_NUM_THREADS");
  EXPECT_EQ((BudgetSource{BudgetSource::AvailableParallelism, {}}).text(), "available_parallelism");
}

// A request of 0 leaves the default budget in force. A nonzero request replaces the thread count
// and the source but keeps the default's available count and diagnostics, appending its own
// diagnostic only when it exceeds the available count.
TEST(ThreadBudget, RequestOverridesTheDefault) {
  const Budget& fixed = default_budget();
  {
    ScopedRequest request(0);
    const Budget b = budget();
    EXPECT_EQ(b.source, fixed.source);
    EXPECT_EQ(b.threads, fixed.threads);
    EXPECT_EQ(current_num_threads(), fixed.threads);
    EXPECT_EQ(quorix_rs_num_threads(), fixed.threads);
  }
  {
    // Twice the available count is always above it, even when only one CPU is available, so the
    // oversubscription diagnostic is certain.
    const std::size_t over = 2 * fixed.available;
    ScopedRequest request(over);
    const Budget b = budget();
    EXPECT_EQ(b.source.kind, BudgetSource::SetNumThreads);
    EXPECT_EQ(b.source.text(), "set_num_threads");
    EXPECT_EQ(b.threads, over);
    EXPECT_EQ(b.available, fixed.available);
    std::vector<std::string> expected = fixed.diagnostics;
    expected.push_back(oversubscribed("set_num_threads", over, fixed.available));
    EXPECT_EQ(b.diagnostics, expected);
    EXPECT_EQ(current_num_threads(), over);
    EXPECT_EQ(quorix_rs_num_threads(), over);
  }
  {
    ScopedRequest request(1);
    EXPECT_EQ(budget().diagnostics, fixed.diagnostics);
  }
}

// Calling request() directly stores min(asked, 65535), and the ScopedRequest restores the previous
// value once the loop ends.
TEST(ThreadBudget, RequestsAreCapped) {
  ScopedRequest restore(0);
  const struct {
    std::size_t asked, stored;
  } cases[] = {{0, 0}, {1, 1}, {65535, 65535}, {65536, 65535}, {SIZE_MAX, 65535}};
  for (const auto& c : cases) {
    request(c.asked);
    EXPECT_EQ(REQUESTED.load(), c.stored);
  }
}

// The default budget is formed once: later changes of the environment are
// not seen. Runs in a fresh process so that this test forms DEFAULT itself.
TEST(ThreadBudget, DefaultIsFormedOncePerProcess) {
  // The child sets QUORIX_RS_NUM_THREADS=3, and the exit status 0 means every check in the child
  // passed.
  EXPECT_EQ(run_child("ThreadsChildDefault.*", "default", {"QUORIX_RS_NUM_THREADS=3"}), 0);
}

TEST(ThreadsChildDefault, FormedOnFirstUse) {
  if (!in_child("default")) GTEST_SKIP() << "runs in a child process";
  // DEFAULT is still null here, and the first call to quorix_rs_num_threads forms it from the
  // variable set to 3.
  EXPECT_EQ(DEFAULT.load(), nullptr);
  EXPECT_EQ(quorix_rs_num_threads(), 3u);
  const Budget* first = DEFAULT.load();
  ASSERT_NE(first, nullptr);
  // Changing the variable after DEFAULT is formed has no effect, because every later call reuses
  // the same Budget object.
  ASSERT_EQ(setenv("QUORIX_RS_NUM_THREADS", "5", 1), 0);
  EXPECT_EQ(current_num_threads(), 3u);
  EXPECT_EQ(budget().threads, 3u);
  EXPECT_EQ(budget().source.text(), "QUORIX_RS_NUM_THREADS");
  EXPECT_EQ(&default_budget(), first);
}

// info in a process that never asked for a pool: no pool, not forked, slot 0
// left unset; after a fork generation step it reports forked.
TEST(ThreadInfo, FreshProcessAndAfterFork) {
  EXPECT_EQ(run_child("ThreadsChildInfo.*", "info", {"QUORIX_RS_NUM_THREADS=2"}), 0);
}

// The test expects pool() to store this process's pid in the slot of the current generation: slot
// 0 at first, and slot 1 after after_fork advances the generation. Until pool() is called again,
// info reports forked but no pool.
TEST(ThreadsChildInfo, Snapshot) {
  if (!in_child("info")) GTEST_SKIP() << "runs in a child process";
  ThreadInfo first = info();
  EXPECT_FALSE(first.pool_threads.has_value());
  EXPECT_FALSE(first.forked);
  EXPECT_EQ(first.budget.threads, 2u);
  EXPECT_EQ(SLOTS[0].pid.load(), 0);

  ASSERT_NE(pool(), nullptr);
  EXPECT_EQ(info().pool_threads, std::optional<std::size_t>(2));
  EXPECT_EQ(SLOTS[0].pid, getpid());

  after_fork();
  ThreadInfo after = info();
  EXPECT_TRUE(after.forked);
  EXPECT_FALSE(after.pool_threads.has_value());
  EXPECT_EQ(SLOTS[1].pid.load(), 0);
  ASSERT_NE(pool(), nullptr);
  EXPECT_EQ(SLOTS[1].pid, getpid());
  EXPECT_EQ(info().pool_threads, std::optional<std::size_t>(2));
  EXPECT_TRUE(info().forked);
}

}  // namespace
}  // namespace quorix_core::threads
