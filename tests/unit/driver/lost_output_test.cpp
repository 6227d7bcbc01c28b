// Results that cannot be written are never reported as success: a result file or the log on a
// full disk ends the run with exit status 1 and a message, and the log holds the task's report
// before "postproc" writes the results.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>

#include "driver/run.h"
#include "run_script.h"
#include "scratch_folder.h"

namespace tulm::driver {
namespace {

using testsupport::ScratchFolder;

// A linear fit of three values; "postproc" writes a marker line on the screen and `lines` lines
// of the factors to the file named `result` (with "closefile" when `close`, else the end of the
// run closes it). Without `advance` the one line stays unfinished in the program until its file
// is closed; twenty lines stay in the stream's buffer until then.
std::string script(const std::string& result, bool close, int lines = 20, bool advance = true) {
  return testsupport::linearscript(
      "results on a disk that may be full", advance ? "advance = 1;\n" : "",
      "write 6, '(A)', 'POSTPROC STARTS';\n"
      "openfile 11, '" +
          result + "', W, 'unknown', 200;\nfor> kk = 1:1:" + std::to_string(lines) +
          ";\n  write 11, '(3F30.5)', FF[0];\nfor!;\n" + (close ? "closefile 11;\n" : ""));
}

int run(std::ostream& screen) {
  std::istringstream keyboard;
  driver::Run r({"tulm", "job"}, screen, keyboard);
  return r.exec();
}

// Runs the job.ini of dir, which writes its results to `name` and cannot complete them: the run
// ends with the boxed error naming the file, on the screen and in the log.
void expectlost(const ScratchFolder& dir, const std::string& name) {
  std::ostringstream screen;
  EXPECT_EQ(run(screen), 1);
  const std::string text = screen.str();
  EXPECT_NE(text.find(" ERROR in using TULM:\n"
                      " ************************************************************  1\n"
                      " */ Writing a result file failed: what was written to it is lost or\n"
                      " *| incomplete. Is the disk full, or is the file not writable?\n"
                      " *\\ File name: " +
                      name + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(dir.get("TULM.LOG").find("*\\ File name: " + name), std::string::npos);
}

TEST(LostOutput, AResultFileOnAFullDeviceEndsTheRunNamingTheFile) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed by closefile" : "closed at the end of the run");
    ScratchFolder dir("tulm-lost-output");
    dir.put("job.ini", script("/dev/full", close, 1, false));
    expectlost(dir, "/dev/full");
  }
}

TEST(LostOutput, ALogOnAFullDiskEndsTheRunWithAMessageOnTheScreen) {
  ScratchFolder dir("tulm-lost-log");
  dir.put("job.ini", script("factors.txt", true));
  std::filesystem::create_symlink("/dev/full", "TULM.LOG");
  std::ostringstream screen;
  EXPECT_EQ(run(screen), 1);
  const std::string text = screen.str();
  const std::string message = "Writing the log file TULM.LOG failed: the log of this run is lost";
  ASSERT_NE(text.find(message), std::string::npos) << text;
  EXPECT_EQ(text.find(message), text.rfind(message)) << "said once";
  // It is found before "postproc" writes the results.
  EXPECT_EQ(text.find("POSTPROC STARTS"), std::string::npos) << text;
}

// The screen of a run that looks at the log file on disk when "postproc" begins.
class LogWatcher : public std::stringbuf {
 public:
  std::string logAtPostproc;
  bool seen = false;

 protected:
  int sync() override {
    if (!seen && str().find("POSTPROC STARTS") != std::string::npos) {
      seen = true;
      std::ifstream in("TULM.LOG", std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      logAtPostproc = s.str();
    }
    return std::stringbuf::sync();
  }
};

TEST(LostOutput, TheLogHoldsTheTasksReportWhenPostprocStarts) {
  ScratchFolder dir("tulm-log-flushed");
  dir.put("job.ini", script("factors.txt", true) + "\n");
  LogWatcher watcher;
  std::ostream screen(&watcher);
  std::istringstream keyboard;
  driver::Run r({"tulm", "job"}, screen, keyboard);
  // Every line on the screen is flushed, so the watcher sees the marker as it is written.
  screen << std::unitbuf;
  EXPECT_EQ(r.exec(), 0);
  ASSERT_TRUE(watcher.seen);
  EXPECT_NE(watcher.logAtPostproc.find("Final Q="), std::string::npos) << watcher.logAtPostproc;
}

// A real small disk: a tmpfs of 64 KiB, where the program may mount one (as root), filled
// before the run. The results stay in the stream's buffer until their file is closed, and only
// then does the disk refuse them.
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory("small");
    if (::mount("tmpfs", "small", "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
    mounted_ = true;
    std::ofstream filler("small/filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (int k = 0; k < 64 && filler; ++k) filler << block << std::flush;
  }
  void TearDown() override {
    if (mounted_) ::umount("small");
  }
  ScratchFolder dir_{"tulm-small-disk"};
  bool mounted_ = false;
};

TEST_F(SmallDisk, AResultFileThatCannotBeClosedEndsTheRunNamingTheFile) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed by closefile" : "closed at the end of the run");
    dir_.put("job.ini", script("small/factors.txt", close));
    expectlost(dir_, "small/factors.txt");
    std::filesystem::remove("TULM.LOG");
  }
}

TEST_F(SmallDisk, ALargeResultEndsTheRunWhileItIsWritten) {
  dir_.put("job.ini", script("small/factors.txt", true, 200));
  std::ostringstream screen;
  EXPECT_EQ(run(screen), 1);
  EXPECT_NE(screen.str().find("*/ Error when trying to write array block to file #       11"),
            std::string::npos)
      << screen.str();
}

}  // namespace
}  // namespace tulm::driver
