// A small model for the tests of the fit computations: index spaces, work arrays, a model table
// written word by word and built, and the equation buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fit/equation.h"
#include "fit/error_models.h"
#include "fit/fitted_values.h"
#include "model/index_spaces.h"
#include "model/model_build.h"
#include "model/model_table.h"
#include "model/run_state.h"
#include "support/clock.h"
#include "support/console.h"
#include "support/history.h"

namespace tulm::fit::testing {

struct FitModel {
  std::ostringstream screen, log;
  std::istringstream keyboard;
  support::Console console{screen, keyboard};
  support::Clock clock{[] { return support::LocalTime{}; }};
  support::History history{console, clock};
  model::RunState s;
  model::ModelTable table;
  EquationWork work;  // the workspace of the equation being evaluated
  Equation e;         // the equation last located
  Residual r;         // its evaluation

  FitModel(int32_t data1dim, int32_t data2dim, int32_t numfc, int32_t numffr, int32_t numfse1,
           int32_t numff2) {
    console.attachLog(&log);
    s = model::spaces(data1dim, data2dim, numfc, numffr, numfse1, numff2);
    s.subexpressions = numffr < numfse1 && numfse1 <= numff2;
    model::allocme(console, s);
    // What the script driver sets before the equations section.
    s.stddevt.fill(0.0f);
    s.stddevu.fill(0.0f);
    s.stddevv.fill(0.0f);
    s.errormodels.fill(0);
    s.robustposi.fill(s.robustpos);
    s.robustnega.fill(s.robustneg);
    s.ee.fill(0.0);
    s.aastddev.fill(1.0f);
    s.resi.fill(0.0);
    s.monitor = 100;  // no model summary
  }

  // Writes the records after the header, closes the table and builds the model.
  void build(const std::vector<int32_t>& words) {
    model::openModelTable(console, table, s);
    int32_t p = 10;
    for (int32_t w : words) table.setmodel(console, ++p, w);
    model::closeModelTable(console, table, p);
    model::modelbuild(console, s, table);
    work.allocate(console, s);
  }

  // The equation of data value i located in e (with its factor list when expand = 1).
  void extract(int32_t i, int32_t expand, int32_t mode) {
    extractequ(s, table, work, e, i, expand, mode);
  }
  // The located equation evaluated through its error model into r.
  const Residual& evaluate(int32_t dojaco, int32_t newstddev, int32_t i) {
    r = meqq(console, s, work, e, dojaco, newstddev, i);
    return r;
  }

  // Runs f; returns the exit status when it ends the run, -1 when it returns.
  int ends(const std::function<void()>& f) {
    try {
      f();
    } catch (const support::RunEnded& end) {
      return end.status;
    }
    return -1;
  }
};

inline const std::string kStars(60, '*');

// The log of a single-line error ending the run.
inline std::string single(const std::string& line, bool internal = false) {
  return std::string(" \n ") + (internal ? "INTERNAL ERROR in TULM:" : "ERROR in using TULM:") +
         "\n " + line + "\n Run is ended now because of this error!\n";
}

// The log of a boxed error ("*/" ... "*\" or a single "* " line) ending the run.
inline std::string boxed(const std::vector<std::string>& lines, bool internal = false) {
  std::string out = std::string(" \n ") +
                    (internal ? "INTERNAL ERROR in TULM:" : "ERROR in using TULM:") + "\n " +
                    kStars + "  1\n";
  for (const std::string& l : lines) out += " " + l + "\n";
  return out + " " + kStars + "  1\n Run is ended now because of this error!\n";
}

// A message text (trailing blanks removed, as the message routines do) followed by an integer in
// a field of width w.
inline std::string withint(std::string text, int64_t v, int w = 9) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  std::string n = std::to_string(v);
  return text + std::string(n.size() < static_cast<std::size_t>(w) ? w - n.size() : 0, ' ') + n;
}

}  // namespace tulm::fit::testing
