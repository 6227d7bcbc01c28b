/*
 * Checks how BreakFile reacts when a break file appears or disappears between calls of mybreak.
 * BreakFixture puts the file in a scratch directory, scripts the keyboard answers and collects the
 * screen text. The flag marks a change rather than the mere presence of the file, so the first two
 * tests call check both before and after create.
 */
#include "io/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tulm::io {
namespace {

namespace fs = std::filesystem;

// The directory name depends on the process id alone, so two fixtures alive at once in one process
// would share it. Members are built in declaration order: name needs dir, and console needs both
// streams.
struct BreakFixture {
  fs::path dir = fs::temp_directory_path() / ("tulm-break-" + std::to_string(::getpid()));
  std::string name = (dir / "tulm").string();
  std::ostringstream screen;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  BreakFile breakFile{console};
  BreakFixture(const std::string& answers = "") : keyboard(answers) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~BreakFixture() { fs::remove_all(dir); }
  void create() { std::ofstream(name + "break") << "anything"; }
  void remove() { fs::remove(name + "break"); }
  int32_t check(int32_t& mode) {
    // Starts at -1, which no test expects, so a call that leaves the flag unset cannot pass as 0
    // or 1.
    int32_t flag = -1;
    breakFile.mybreak(name, mode, flag);
    return flag;
  }
};

const std::string kNotice =
    " The program will compute another iteration step\n"
    " and write the results to disk.\n"
    " If you need immediate full stop, try\n"
    " pressing Control-C or Control-Break.\n";

TEST(BreakFile, CreationAndDeletionEachCountOnce) {
  BreakFixture f;
  int32_t mode = 1;
  EXPECT_EQ(f.check(mode), 0);
  mode = 2;
  EXPECT_EQ(f.check(mode), 0);
  f.create();
  EXPECT_EQ(f.check(mode), 1);
  // The file is still there, but its creation was already counted, so the flag falls back to 0.
  EXPECT_EQ(f.check(mode), 0);
  f.remove();
  EXPECT_EQ(f.check(mode), 1);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(f.screen.str(), " Status change has been noted for file " + f.name + "break\n" +
                                kNotice + " Status change has been noted for file " + f.name +
                                "break\n" + kNotice);
}

TEST(BreakFile, PromptAnswersDecideWhetherFurtherTasksRun) {
  const std::string prompt =
      " Type 1 if you wish that run will continue with next task(s).\n"
      " Type 0 if you wish to end the run after writing the results.\n"
      "      Type 1 or 0 : ";
  struct Case {
    std::string answers;
    int32_t modeAfter;
    int prompts;
  } cases[] = {
      {"0\n", 2, 1},       // end the run after this task
      {"1\n", 3, 1},       // go on
      {"7\n", 3, 1},       // anything but 0 goes on
      {"x\n\n0\n", 2, 2},  // an unreadable answer asks again; a blank line is passed over
      {"", 3, 1},          // end of input answers 1
  };
  for (const Case& c : cases) {
    BreakFixture f(c.answers);
    int32_t mode = 0;
    // Runs while the file is absent, so that create() below is a change to report.
    f.check(mode);
    f.create();
    mode = 3;
    EXPECT_EQ(f.check(mode), 1);
    EXPECT_EQ(mode, c.modeAfter) << c.answers;
    std::string screen = f.screen.str();
    int count = 0;
    for (std::size_t p = screen.find(prompt); p != std::string::npos;
         p = screen.find(prompt, p + 1))
      ++count;
    EXPECT_EQ(count, c.prompts) << c.answers;
  }
}

TEST(BreakFile, ModesOutsideTheRangeDoNothing) {
  BreakFixture f;
  f.create();
  // These values border the modes 0 to 3 used above; the file exists throughout, so a report would
  // be visible.
  for (int32_t m : {-1, 4}) {
    int32_t mode = m;
    EXPECT_EQ(f.check(mode), 0);
    EXPECT_EQ(mode, m);
  }
  EXPECT_EQ(f.screen.str(), "");
}

}  // namespace
}  // namespace tulm::io
