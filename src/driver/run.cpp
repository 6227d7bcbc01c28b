#include "driver/run.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "driver/fit_task.h"
#include "driver/jacobian_output.h"
#include "fit/error_models.h"
#include "format/format.h"
#include "model/allocation.h"
#include "model/model_build.h"
#include "script/runner.h"
#include "support/threads.h"

namespace tulm::driver {

using format::FormatItem;
using support::rtrim;

using io::kScriptUnit;
using model::kNoMemory;
using script::kScriptLineLength;

Run::Run(std::vector<std::string> arguments, std::ostream& screen, std::istream& keyboard)
    : args(std::move(arguments)),
      console(screen, keyboard),
      history(console, clock),
      random(console),
      streams(console),
      breakFile(console) {}

int Run::exec() {
  int status = 0;
  try {
    startup();
    sequence();
    finish();
  } catch (const support::RunEnded& end) {
    status = end.status;
  }
  return closeAll(status);
}

int Run::closeAll(int status) {
  // A run that ends by an error may leave output files open; what cannot be written to them now
  // is said, and a run that had ended well then ends as failed.
  const std::vector<std::string> lost = files.closeoutputfiles();
  if (!lost.empty()) {
    io::reportlostoutput(console, lost);
    status = std::max(status, 1);
  }
  console.screen().flush();
  if (logFile.is_open()) {
    logFile.flush();
    const bool written = logFile.good();
    logFile.close();
    if (!written || logFile.fail()) {
      console.attachLog(nullptr);
      loglost();
      status = std::max(status, 1);
    }
  }
  console.attachLog(nullptr);
  console.screen().flush();
  streams.close(kScriptUnit);
  return status;
}

void Run::loglost() {
  console.screenText("Writing the log file TULM.LOG failed: the log of this run is lost or");
  console.screenText("incomplete. Is the disk full, or is the file not writable?");
}

void Run::checklog() {
  if (!logFile.is_open()) return;
  logFile.flush();
  if (logFile.good()) return;
  console.attachLog(nullptr);
  logFile.close();
  loglost();
  console.stop(1);
}

void Run::checkoutputs() {
  const std::vector<std::string> lost = files.flushoutputfiles();
  if (!lost.empty()) io::lostoutput(console, lost);
}

void Run::startup() {
  // The product name used in the messages, and the script name from the command line.
  console.myself = "TULM";
  myname = args.size() > 1 ? args[1] : std::string();
  // The random generator needs nothing here: its constructor seeds it (seed 1, portable
  // generator).

  // The log, which every run extends.
  logFile.open("TULM.LOG", std::ios::out | std::ios::app);
  if (!logFile) {
    console.screenText("Could not open old or new file with the name TULM.LOG!");
    console.screenText("Check if the file is in use by some other program, e.g. an editor");
    console.stop(1);
  }
  console.attachLog(&logFile);
  files.reservedpaths.push_back("TULM.LOG");

  // Two blank lines open the run's messages.
  console.message0(" ");
  console.message0(" ");

  // The threads of the passes over the data values; the results do not depend on them.
  std::optional<std::string> badthreads;
  fit.chunks.setthreads(support::passthreads(&badthreads));
  if (badthreads) {
    console.fasolerror0("*/ TULM_THREADS in the environment must be a whole number of threads");
    console.fasolerror0("*| from 1 to " + std::to_string(support::kMaxThreads) +
                        " (without it, the cores this run may use). It is now:");
    console.fatal0("*\\ " + *badthreads);
  }

  // The script's file name: ".ini" is appended to a name without extension.
  std::string trimmed(rtrim(myname));
  myfilename = support::isperiod(trimmed) ? trimmed : trimmed + ".ini";
  // The script stays open as file 4 for the whole run; the script may not write into it.
  files.reservedpaths.push_back(myfilename);

  // Open the script, read as a byte stream.
  streams.close(kScriptUnit);
  streams.openforstream(kScriptUnit, myfilename, "old");
  if (int32_t code = streams.fileerr(kScriptUnit); code != 0) {
    console.fasolerror0("*/ Script file (.ini file) could not be opened with name ");
    console.fasolerror0("*|   " + myfilename);
    for (const std::string& why : streams.refusal(kScriptUnit)) console.fasolerror0("*| " + why);
    console.fasolerrori("*| Error code: ", code);
    console.fasolerror0("*| It should be in current directory. If the file exists OK,");
    console.fatal0("*\\ check if the file is in use by some other program, e.g. an editor");
  }

  // Echo the script's lines up to and including the first non-blank one.
  std::string line;
  while (true) {
    int linesRead = 0;
    int length = 0;
    ++state.linenumber;
    streams.readstream(kScriptUnit, 1, linesRead, line, kScriptLineLength, length);
    if (linesRead < 0 || streams.fileerr(kScriptUnit) != 0)
      console.fatal0("* Error or end of file when reading first line of .ini file");
    console.message0(line);
    if (!rtrim(line).empty()) break;
  }

  // That line must carry the marker of a script.
  if (line.find("##TULM") == std::string::npos)
    console.fatal0("First line of script file does not contain the text  ##TULM");

  // The banner: a note on the screen about where error messages will be found, then the program's
  // name, date and version. A run without a script name ends after it.
  for (const std::string& record : format::formatRecords(
           "(A/A/A////A)",
           {FormatItem::text(" This is the screen output, written by " + console.myself + "."),
            FormatItem::text(" If the run ends in Fixform error, the message will "
                             "only be found"),
            FormatItem::text(" at the end of this screen output (not in the .log "
                             "file)!"),
            FormatItem::text(" ")}))
    console.writeScreen(record);
  console.message0(" ");
  console.message0(" ");
  console.message0("  Tulmar " + console.myself + "   (" + std::string(rtrim(vrkdatetext)) +
                   ") vers. " + std::string(rtrim(vrkverstext)));
  console.message0(" ");
  support::LocalTime now = clock.now();
  if (rtrim(myname).empty()) {
    console.message0("No script file name found on command line!");
    console.message0("Restart " + console.myself +
                     ", give as 1st parameter the name of your .ini file");
    console.stop(1);
  }

  // The banner ends with the date and time the run started.
  for (int i = 0; i < 4; ++i) console.message0(" ");
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02d     %02d:%02d:%02d", now.year, now.month,
                now.day, now.hour, now.minute, now.second);
  console.message0(std::string("               Date and time: ") + when);
}

script::ScriptEnv Run::scriptEnv() {
  script::ScriptEnv env{script,  console, streams,    state,  vrkversion, vrkverstext,
                        &random, &files,  &alarmstop, &model, &fit.precm, &fit.rotation};
  env.watch = watch;
  env.threads = fit.chunks.threads();
  return env;
}

void Run::sequence() {
  script::ScriptEnv env = scriptEnv();
  script::scriptrun1(env);
  if (bound != nullptr) bound(*this);
  if (state.monitor < 0) {
    int32_t flag = 0;
    io::underflow(flag);
  }
  state.subexpressions = state.numfse1 <= state.numff2 && state.numffr < state.numfse1;
  model::allocme(console, state);
  if (state.repeats < 1) state.repeats = 1;
  script::scriptrun2(env);

  state.repeat = 1;
  while (true) {
    model::growqhistory(state);
    script::scriptrun3a(env);
    if (bound != nullptr) bound(*this);
    if (state.repeat > 1) {
      console.message0(" ");
      if (state.monitor < 20) {
        console.message0(" ");
        console.messagei("Starting to process with the same .INI file next task:", state.repeat);
      }
    }
    TaskParts parts{console,   history,   state,   model,       fit,    env,
                    breakFile, alarmstop, passes_, oniteration, nullptr};
    tasks_.push_back(fittask(parts));
    history.histor(")iterall");
    // The task's report is in the log before its results are written, and the results (the
    // Jacobian file included) have reached their files before the next task starts.
    checklog();
    const fit::DenseMatrix& infmat = fit.hessian.infmat;
    script::scriptrun3b(env, script::MatrixView{infmat.v.data(), infmat.rows, infmat.cols});
    checkoutputs();
    console.message0(" ");
    ++state.repeat;
    // Read again: the script may change the number of tasks while the run goes on.
    if (state.repeat > state.repeats) break;
  }
}

void Run::finish() {
  if (state.monitor < 11) {
    history.histor("?.......", 24);
    console.message0(" ");
    console.message0(" ");
  }
  if (const std::vector<std::string> lost = files.closeoutputfiles(); !lost.empty())
    io::lostoutput(console, lost);
  for (const std::string& record : format::formatRecords("(///)", {})) console.writeLog(record);
  io::endlinewhenclosing(24);
  checklog();
}

}  // namespace tulm::driver
