// The hooks of a run for a host that runs untrusted scripts: bound() is called once after the
// compilation, before the work arrays exist, and once before each task, after "preproc", where
// the settings it changes are the ones the task runs with and where it may end the run; watch()
// sees the script's nodes in every section, the callback's among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_script.h"
#include "script/tree.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;

// Three tasks of a linear fit of three values; the callback section writes nothing but runs at
// every restart.
const std::string kScript = testsupport::linearscript("three tasks of a small linear fit",
                                                      "numtasks = 3;\n", "", "xx = 1;\n");

// What the hooks saw: per call of bound(), the task number and whether the work arrays and the
// model's index arrays existed; the number of nodes watched.
struct Seen {
  std::vector<int32_t> tasks;
  std::vector<bool> arrays;
  std::vector<bool> built;
  int64_t nodes = 0;
  int64_t callbacknodes = 0;
  bool intask = false;
};
Seen seen;

void record(Run& run) {
  seen.tasks.push_back(run.state.repeat);
  seen.arrays.push_back(run.state.ff.contains(3));
  seen.built.push_back(run.state.maxequsize > 0);
  seen.intask = seen.tasks.size() > 1;
}

void count(script::ScriptEnv&, const script::Node& node) {
  ++seen.nodes;
  // The assignment of the callback section runs only inside a fit.
  if (seen.intask && node.nt1 == script::kindStatement && node.nt2 == script::cmdNumAssign)
    ++seen.callbacknodes;
}

TEST(RunHooks, BoundRunsAfterTheCompilationAndBeforeEachTaskAndWatchSeesEveryNode) {
  seen = Seen{};
  ScriptRun r(kScript, {}, "", [](driver::Run& run) {
    run.bound = &record;
    run.watch = &count;
  });
  ASSERT_EQ(r.status, 0) << r.screen.str();
  EXPECT_EQ(seen.tasks, (std::vector<int32_t>{1, 1, 2, 3}));
  EXPECT_EQ(seen.arrays, (std::vector<bool>{false, true, true, true}));
  EXPECT_EQ(seen.built, (std::vector<bool>{false, false, true, true}));
  EXPECT_GT(seen.nodes, 0);
  EXPECT_GT(seen.callbacknodes, 0);
  // Without hooks the run is the same.
  ScriptRun plain(kScript);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.state().itecnt, r.state().itecnt);
}

void budgets(Run& run) {
  for (int32_t l = 1; l <= 3; ++l) run.state.max_cumul_cnt[l] = l;
}

TEST(RunHooks, IterationBudgetsCutInBoundHoldForTheTask) {
  ScriptRun plain(kScript);
  ASSERT_EQ(plain.status, 0) << plain.screen.str();
  ASSERT_GT(plain.state().itecnt, 4) << "the fit must need more steps than the cut budgets allow";
  ScriptRun cut(kScript, {}, "", [](driver::Run& run) { run.bound = &budgets; });
  ASSERT_EQ(cut.status, 0) << cut.screen.str();
  // The largest budget plus one bounds a task: at most four iterations each.
  EXPECT_LE(cut.state().itecnt, 4);
  EXPECT_NE(cut.screen.str().find("Step count limit exceeded with level"), std::string::npos);
  EXPECT_EQ(cut.screen.str().find("Step count limit exceeded with level"),
            cut.screen.str().find("Step count limit exceeded with level       1"));
}

void stopsecond(Run& run) {
  if (run.state.repeat == 2) run.console.stop(0);
}

TEST(RunHooks, BoundEndsTheRunBeforeATask) {
  ScriptRun r(kScript, {}, "", [](driver::Run& run) { run.bound = &stopsecond; });
  EXPECT_EQ(r.status, 0);
  const std::string screen = r.screen.str();
  std::size_t fits = 0;
  for (std::size_t at = screen.find("Initial Q"); at != std::string::npos;
       at = screen.find("Initial Q", at + 1))
    ++fits;
  EXPECT_EQ(fits, 1u) << screen;
}

}  // namespace
}  // namespace tulm::driver
