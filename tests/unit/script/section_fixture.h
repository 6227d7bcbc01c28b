// A script machinery with everything the section runner reaches: the file table, the random
// generator and the model table besides the console, the streams and the run and script state.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "io/file_table.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "script/runner.h"
#include "support/random.h"

namespace tulm::script::testing {

class SectionFixture : public ScriptFixture {
 protected:
  // The run up to the first task: compile and define, allocate the work arrays, the equations.
  void start() {
    scriptrun1(full);
    model::allocme(console, state);
    scriptrun2(full);
  }

  // The words of the equation records, from position 11 to the final zero.
  std::vector<int32_t> records() const {
    std::vector<int32_t> w;
    for (int32_t p = 11; p <= table.modelsize; ++p) w.push_back(table[p]);
    return w;
  }

  // The lines of the message that ended the run, without the star lines and the leading blank,
  // joined by '|'.
  std::string error() const {
    const std::string l = screen.str();
    std::size_t p = l.find("ERROR in");
    if (p == std::string::npos) return "no error message";
    p = l.find('\n', p) + 1;
    const std::size_t end = l.find(" Run is ended now");
    std::string out;
    for (std::size_t q = l.find('\n', p); p < end; p = q + 1, q = l.find('\n', p)) {
      const std::string line = l.substr(p, q - p);
      if (line.starts_with(" ****")) continue;
      if (!out.empty()) out += '|';
      out.append(line, 1);
    }
    return out;
  }

  support::Random random{console};
  io::FileTable files;
  model::ModelTable table;
  int32_t alarm = 0;
  ScriptEnv full{s, console, streams, state, 1.343f, "1.343", &random, &files, &alarm, &table};
};

}  // namespace tulm::script::testing
