// Runs the real tulm binary on every case folder below tests/e2e and compares what it wrote
// with the expected copies, after normalising dates, times and elapsed times.
//
// A case folder holds:
//   args            the command-line arguments, one line (may be empty or absent: no argument)
//   input/          files copied into the scratch folder before the run (script, data, an old log)
//   stdin           optional keyboard input (else the keyboard is at end of input)
//   environment     optional variables for the run, one NAME=value per line
//   expected/       screen.txt (standard output), status (exit status), and every file the run
//                   must leave in the folder (TULM.LOG, result files) under its own name
// Every case runs with 1, 2, 3 and 4 threads for the passes over the data (TULM_THREADS), and
// each run must write exactly the expected files: no result may depend on the thread count.
// With TULM_E2E_UPDATE=1 in the environment the expected files are rewritten from the run with
// one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string trimLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Dates, times and elapsed times change from run to run; everything else must match exactly.
std::string normalise(const std::string& text) {
  static const std::regex dateTime(R"(\d{4}-\d\d-\d\d     \d\d:\d\d:\d\d)");
  static const std::regex historyDate(R"(Run history on  DATE: .*)");
  static const std::regex historyRow(R"(^( \S[^\n]{6}\s+-?\d+\s+-?\d+)\s+-?\d+\.\d{3}$)");
  std::string out = std::regex_replace(text, dateTime, "<date>     <time>");
  out = std::regex_replace(out, historyDate, "Run history on <date and time>");
  std::istringstream lines(out);
  std::string line, result;
  bool inHistory = false;
  while (std::getline(lines, line)) {
    if (line.find("Routine,  Count1,  Count2") != std::string::npos)
      inHistory = true;
    else if (line.empty() || line == " ")
      inHistory = false;
    else if (inHistory)
      line = std::regex_replace(line, historyRow, "$1   <elapsed>");
    result += line;
    result += '\n';
  }
  return result;
}

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(TULM_E2E_DIR))
    if (entry.is_directory() && fs::exists(entry.path() / "expected"))
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// The variables of the case's environment file as shell assignments.
std::string environment(const fs::path& caseDir) {
  std::string assignments;
  std::istringstream lines(fs::exists(caseDir / "environment") ? readFile(caseDir / "environment")
                                                               : std::string());
  std::string line;
  while (std::getline(lines, line)) {
    line = trimLine(line);
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    assignments += line.substr(0, eq) + "=" + shellQuote(line.substr(eq + 1)) + " ";
  }
  return assignments;
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, OutputsMatchExpected) {
  const fs::path caseDir = fs::path(TULM_E2E_DIR) / GetParam();
  const fs::path expected = caseDir / "expected";
  const bool update = std::getenv("TULM_E2E_UPDATE") != nullptr;
  for (int threads = 1; threads <= (update ? 1 : 4); ++threads) {
    SCOPED_TRACE("TULM_THREADS=" + std::to_string(threads));
    const fs::path scratch =
        fs::temp_directory_path() / ("tulm-e2e-" + GetParam() + "-" + std::to_string(::getpid()) +
                                     "-" + std::to_string(threads));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    if (fs::exists(caseDir / "input"))
      fs::copy(caseDir / "input", scratch, fs::copy_options::recursive);

    std::string args = fs::exists(caseDir / "args") ? trimLine(readFile(caseDir / "args")) : "";
    std::string stdinFile =
        fs::exists(caseDir / "stdin") ? (caseDir / "stdin").string() : std::string("/dev/null");
    std::string command = "cd " + shellQuote(scratch.string()) +
                          " && TULM_THREADS=" + std::to_string(threads) + " " +
                          environment(caseDir) + shellQuote(TULM_BINARY) + " " + args + " <" +
                          shellQuote(stdinFile) + " >screen.txt 2>stderr.txt";
    int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << "tulm did not exit normally";
    int status = WEXITSTATUS(raw);
    EXPECT_EQ(readFile(scratch / "stderr.txt"), "");

    if (update) {
      // A written file equal to its input copy is expected only when it was expected before.
      std::vector<std::string> before;
      for (const auto& entry : fs::directory_iterator(expected)) {
        before.push_back(entry.path().filename().string());
        fs::remove(entry.path());
      }
      writeFile(expected / "status", std::to_string(status) + "\n");
      for (const auto& entry : fs::directory_iterator(scratch)) {
        std::string name = entry.path().filename().string();
        if (name == "stderr.txt" || !entry.is_regular_file()) continue;
        fs::path input = caseDir / "input" / name;
        if (fs::exists(input) && readFile(input) == readFile(entry.path()) &&
            std::find(before.begin(), before.end(), name) == before.end())
          continue;
        writeFile(expected / name, normalise(readFile(entry.path())));
      }
    } else {
      EXPECT_EQ(std::to_string(status), trimLine(readFile(expected / "status")));
      for (const auto& entry : fs::directory_iterator(expected)) {
        std::string name = entry.path().filename().string();
        if (name == "status") continue;
        ASSERT_TRUE(fs::exists(scratch / name)) << "the run did not write " << name;
        EXPECT_EQ(normalise(readFile(scratch / name)), readFile(entry.path()))
            << "in file " << name << " of case " << GetParam();
      }
    }
    if (HasFailure()) return;
    fs::remove_all(scratch);
  }
}

GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EndToEnd);
INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace_if(
                               n.begin(), n.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return n;
                         });

}  // namespace
