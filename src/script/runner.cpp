/*
 * Runs the script section by section and carries values between the run state and the script
 * around each execution. The definitions are compiled and executed first, because the array
 * storage they assign must be known when the other sections are parsed and when the run is sized.
 * The later runners each set the phase and the error text, load the special variables and a
 * working copy of the factor values, run one block of the tree, and copy both back. The model
 * table is open only while the equations run. Errors are located through the terminal message and
 * code kept in the console.
 */
#include "script/runner.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "fit/true_hessian.h"
#include "format/format.h"
#include "model/model_table.h"
#include "script/arrays.h"
#include "script/executor.h"
#include "script/parser.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

// The text is brought to exactly 70 characters: a shorter one is padded with blanks, a longer one
// would be cut.
void setterminalmess(support::Console& console, std::string_view text) {
  std::string mess(text);
  mess.resize(70, ' ');
  console.terminalmess = mess;
}

// The phase and the section name are set before mynewnode, as they are parser state: the name is
// the one expected after "section>". The terminal code is cleared last, so that an error after the
// section is not reported with one of its lines.
void compilesection(ScriptEnv& env, Node* section, int32_t phase, std::string_view heading,
                    std::string_view name) {
  setterminalmess(env.console, kTerminalCompile);
  env.script.phase = phase;
  env.console.message0(heading);
  env.console.message0(" ");
  env.script.sectionname = std::string(name);
  mynewnode(env, section, expBlock);
  env.console.terminalcode = 0;
}

}  // namespace

void scriptrun1(ScriptEnv& env) {
  Script& s = env.script;
  support::Console& con = env.console;
  setterminalmess(con, kTerminalCompile);
  s.phase = phaseCompileDefines;
  inittulm(env);
  con.message0(" ");
  con.message0(" ");
  con.message0(" **** Compiling first section (definitions) of TULM script ****");
  con.message0(" ");
  s.sectionname = "defines";
  mynewnode(env, s.tree.definblock, expBlock);
  con.terminalcode = 0;

  // The definitions section runs before the other sections are compiled, so that all array
  // storage is known when they are parsed.
  s.exec.currcommcod = 1;
  con.terminalcode = 0;
  // The file table is null in a compile-only environment, which then skips the file set-up.
  if (env.files != nullptr) {
    env.files->initfils();
    env.files->myopen(con, io::kKeyboardUnit, 80);
  }
  setterminalmess(con, kTerminalExecute);
  s.phase = phaseExecDefines;
  con.message0(" **** Executing first section (definitions) of TULM script ***");
  // FREEFACTS gets its first storage; the first free factor array then starts at position 1.
  defarr(env, 1, {1, 1, 1, 1, 1}, 0);
  s.arrays.orig(typeFreeFact) -= 1;
  s.variables.vars[svNumbfreef] = s.arrays.orig(typeFreeFact);
  env.state.endtype = 0;
  env.state.ending = 0;
  // Called directly and not through entersection, so no factor values are copied here: this
  // function runs before the work arrays are allocated.
  getspecvars(env);
  mynode(env, s.tree.definblock);
  setspecvars(env);
  con.terminalcode = 0;
  renumberconst(env);

  // Tested after the definitions have run, since the assignment to "version" sets scriptversion. A
  // script that names no version leaves it at 0 and passes, and so does an equal version; with
  // 1.343 here, a script asking for 1.4 ends the run.
  if (env.vrkversion < s.scriptversion) {
    con.fasolerror0("*/ Version number of this TULM program is " +
                    std::string(support::rtrim(env.vrkverstext)));
    con.fasolerrorr("*| The script specifies a larger version number ", s.scriptversion);
    con.fasolerror0("*| Please install a newer version of TULM!");
    con.fasolerror0("*| If this is impossible, try to change the version number in script.");
    con.fatal0("*\\ Maybe the script does not actually need the newest TULM features.");
  }

  // The sections are compiled before runsizes reads the storage totals, so the sizes are taken
  // when all parsing is over.
  compilelater(env);
  runsizes(env);

  con.message0(" ");
  con.message0(" ");
  // freespecvar is the next free slot, so the number in use is one less.
  con.messagei("# of variables used by this script =", s.variables.freespecvar - 1);
  con.messagei("# of arrays defined by this script =", s.arrays.arrdimdef);
  con.messagei("Maximum # of used variables =", kNumKeywords);
  con.messagei("Maximum # of defined arrays =", kMaxArrays);
  s.exec.currcommcod = 1;
  con.terminalcode = 0;
}

namespace {

// The end of every section runner: later errors outside the script carry no script line.
void leavesection(ScriptEnv& env) {
  env.script.exec.currcommcod = 1;
  env.console.terminalcode = 0;
}

// The run settings into the special variables and the factor values into the script's copy.
void entersection(ScriptEnv& env) {
  getspecvars(env);
  // The section works on ffscr, and ff keeps its old values until endsection copies the result
  // back.
  env.state.ffscr = env.state.ff;
}

// The script's factor values and settings back into the run state.
void endsection(ScriptEnv& env) {
  env.state.ff = env.state.ffscr;
  setspecvars(env);
}

// Ends in fatal0 and does not return. The writer relies on this: after a failed parse it goes on
// to use the format without another test.
[[noreturn]] void hesswritefails(support::Console& con, int32_t unit, std::string_view format) {
  con.fasolerrori("*/ Error when trying to write array block to file # ", unit);
  con.fasolerror0("*| It might be a format error, ");
  con.fasolerror0("*| or exceeding max_rec_length when writing to one line,");
  con.fasolerror0("*| or writing so much that the disk becomes full?");
  con.fatal0("*\\ using the (real?) format   " + std::string(support::rtrim(format)));
}

// The Hessian file: rows 1..R of infmat, columns 1..C, one record per row with the format
// hessform, then an empty record.
void writehessian(ScriptEnv& env, const MatrixView& infmat) {
  model::RunState& r = env.state;
  support::Console& con = env.console;
  if (env.files == nullptr) con.ifatal0("File status table not initialized");
  const fit::HessianShape shape = fit::hessianshape(r);
  const int32_t rows = shape.rows;
  // A negative column count becomes 0, since it would turn into a huge size when the item vector
  // is created.
  const int32_t cols = static_cast<int32_t>(std::max<int64_t>(shape.cols, 0));
  const std::string& hessform = env.script.exec.hessform;
  // The format is parsed once, ahead of the loop, so an unreadable one ends the run before any row
  // is written.
  const std::optional<format::Format> format = format::Format::parse(support::rtrim(hessform));
  if (!format) hesswritefails(con, r.dohess, hessform);
  // One buffer serves all rows: column j goes to items[j - 1] and is overwritten by the next row.
  // Elements that infmat does not hold come back as 0, so the file keeps its full shape even with
  // the default empty view.
  std::vector<format::FormatItem> items(static_cast<std::size_t>(cols));
  for (int32_t i = 1; i <= rows; ++i) {
    for (int32_t j = 1; j <= cols; ++j)
      items[static_cast<std::size_t>(j - 1)] = format::FormatItem::real8(infmat.at(i, j));
    if (!env.files->write(con, r.dohess, *format, items).ok)
      hesswritefails(con, r.dohess, hessform);
  }
  const std::optional<format::Format> empty = format::Format::parse("(1X)");
  if (!env.files->write(con, r.dohess, *empty, {}).ok) hesswritefails(con, r.dohess, "(1X)");
}

}  // namespace

void scriptrun2(ScriptEnv& env) {
  Script& s = env.script;
  support::Console& con = env.console;
  model::RunState& r = env.state;
  // From now on the script can read the lines after its last section as file 4.
  if (env.files != nullptr) env.files->myopen(con, kScriptUnit, kScriptLineLength);
  // Both the opening and the closing of the table dereference the model, so a null pointer has to
  // stop here.
  if (env.model == nullptr) con.ifatal0("Setmodel: model vector not allocated");
  model::openModelTable(con, *env.model, r);

  // Data values that no equation command touches keep C1 = C2 = C3 = 0 and error model 0.
  r.stddevt.fill(0.0f);
  r.stddevu.fill(0.0f);
  r.stddevv.fill(0.0f);
  r.errormodels.fill(0);
  r.aux1.fill(0.0);
  r.aux2.fill(0.0);
  r.aux3.fill(0.0);
  r.aux4.fill(0.0);
  // Each data value starts with the run-wide robust settings, before the equations are executed.
  r.robustposi.fill(r.robustpos);
  r.robustnega.fill(r.robustneg);

  leavesection(env);
  setterminalmess(con, kTerminalExecute);
  s.phase = phaseExecEquations;
  con.message0(" ");
  con.message0(" **** Executing section \"equations\" ***");
  con.message0(" ");

  // The writer starts each run of the equations at position 10. The position it has reached
  // afterwards is handed to closeModelTable, so nothing may reset it in between.
  s.writer.modelequori = 10;
  entersection(env);
  mynode(env, s.tree.equblock);
  endsection(env);

  // This follows endsection, which brings the script's settings into the run state; a mode other
  // than 0 is kept as it is.
  if (r.precondmode == 0) r.precondmode = -1;
  model::closeModelTable(con, *env.model, s.writer.modelequori);
  // The index buffer is needed only while equations are generated, so its storage is given back
  // here.
  s.equbuf.release();
  leavesection(env);
}

void scriptrun3a(ScriptEnv& env) {
  Script& s = env.script;
  support::Console& con = env.console;
  model::RunState& r = env.state;
  setterminalmess(con, kTerminalExecute);
  // Only raised: a later task's "preproc" runs with the phase left by "postproc".
  if (s.phase < phaseExecPreproc) s.phase = phaseExecPreproc;
  // Clears the end request that the callback of an earlier task may have left.
  r.endtype = 0;
  r.ending = 0;
  r.ffscr = r.ff;
  getspecvars(env);
  // endused is -1 once "section>" has been seen, and only then did compilelater compile a
  // "preproc" block. Without one, the copying before and after still takes place.
  if (s.endused < 0) {
    con.message0(" ");
    con.message0(" **** Executing section \"preproc\", preparing initial values for fit ***");
    con.message0(" ");
    mynode(env, s.tree.preblock);
  }
  endsection(env);

  // The Jacobian and Hessian files must be open for writing.
  if (r.dojaco > 0 || r.dohess > 0) {
    if (env.files == nullptr) con.ifatal0("File status table not initialized");
    if (r.dojaco > 0) env.files->checkfil(con, r.dojaco, static_cast<int32_t>(io::FileOp::Write));
    if (r.dohess > 0) {
      env.files->checkfil(con, r.dohess, static_cast<int32_t>(io::FileOp::Write));
      // Checked after endsection, so that it sees the settings as the script left them. With 5
      // free factors the codes -5 to 5 are accepted.
      if (r.hesspackloc < -r.numffr || r.hesspackloc > r.numffr)
        con.fatali("Bad packing code for the Hessian:", r.hesspackloc);
      if (r.hesspackloc > 0) ++r.hesspackloc;
    }
  }
  leavesection(env);
}

void scriptrun4(ScriptEnv& env) {
  Script& s = env.script;
  support::Console& con = env.console;
  model::RunState& r = env.state;
  setterminalmess(con, kTerminalExecute);
  s.phase = phaseExecCallback;
  // Set before entersection, which loads the special variables, and cleared again after the
  // section. It is the limit count only when there are new limits, otherwise 0.
  r.newlevel = r.newlims != 0 ? r.limscnt : 0;
  entersection(env);
  mynode(env, s.tree.callbackblock);
  endsection(env);
  r.newlevel = 0;
  // The script's end-of-task request.
  r.endtype = testintvalue(con, s.variables.vars[svEndingnow]);
  // Only a positive request ends the task: "endingnow" = 2 gives endtype 2 and ending 1, while -1
  // gives endtype -1 and ending 0.
  r.ending = r.endtype > 0 ? 1 : 0;
  leavesection(env);
}

void scriptrun3b(ScriptEnv& env, const MatrixView& infmat) {
  Script& s = env.script;
  support::Console& con = env.console;
  setterminalmess(con, kTerminalExecute);
  s.phase = phaseExecPostproc;
  con.message0(" ");
  con.message0(" **** Executing section \"postproc\" of TULM script ***");
  con.message0(" ");
  entersection(env);
  // The rows are written before the "postproc" body runs, so the format in force is the one set
  // earlier. Anything the body writes to the same file comes after the matrix.
  if (env.state.dohess >= 1) writehessian(env, infmat);
  mynode(env, s.tree.postblock);
  endsection(env);
  s.exec.currcommcod = 1;
  // The alert count belongs to one task and starts again from 0 for the next.
  con.alertcnttask = 0;
  con.terminalcode = 0;
}

void runsizes(ScriptEnv& env) {
  Script& s = env.script;
  Arrays& t = s.arrays;
  model::RunState& r = env.state;
  r.datadim = t.orig(typeAuxData);
  r.data1dim = t.orig(typeMainData);
  // Main and auxiliary data share one numbering, the main data first. Totals of 100 for main and
  // 130 for auxiliary data give datadim 130, data1dim 100 and data2dim 30.
  r.data2dim = t.orig(typeAuxData) - t.orig(typeMainData);
  r.numffr = t.orig(typeFreeFact);
  if (t.se1st == 0) {
    // Without SE factors the range numfse1..numff2 is made empty: 20 free factors give 21..20, and
    // subexpressions becomes false. With se1st 21 and a last position of 25 the range is 21..25
    // and the flag is true.
    r.numfse1 = r.numffr + 1;
    r.numff2 = r.numffr;
  } else {
    r.numfse1 = t.se1st;
    r.numff2 = t.orig(typeSeFact);
  }
  r.subexpressions = r.numfse1 <= r.numff2;
  // Both stores include position 0 and are filled with their start values, -990 and blank text.
  // Failing memory is turned into a fatal message, so no exception leaves this function.
  try {
    s.exec.scriptdata.allocate(0, t.orig(typeScriptData), -990.0);
    s.exec.scripttext.allocate(0, t.orig(typeScriptText), std::string(kLongTextLength, ' '));
  } catch (const std::bad_alloc&) {
    env.console.fatal0("Out of memory");
  }
}

void compilelater(ScriptEnv& env) {
  Script& s = env.script;
  Tree& tree = s.tree;
  compilesection(env, tree.equblock, phaseCompileEquations,
                 " **** Compiling equation-specifying section of TULM script ****", "equations");
  // Tested only after the equations are compiled, because the parser sets endused while it reads.
  if (s.endused == -1)
    compilesection(env, tree.preblock, phaseCompilePreproc,
                   " **** Compiling preprocessing section of TULM script ****", "preproc");
  compilesection(env, tree.postblock, phaseCompilePostproc,
                 " **** Compiling postprocessing section of TULM script ****", "postproc");
  compilesection(env, tree.callbackblock, phaseCompileCallback,
                 " **** Compiling callback section of TULM script ****", "callback");
  // All sections have been parsed, so no further include can need the library. A blank name means
  // that none was ever used.
  if (!support::rtrim(s.source.libfilnam).empty()) env.streams.close(kLibraryUnit);
  if (s.fulldebug != 0) {
    TreePrinter printer(env.console);
    for (const Node* section :
         {tree.definblock, tree.equblock, tree.preblock, tree.postblock, tree.callbackblock}) {
      printer.endline("  ");
      printer.endline("  ");
      printer.printtree(*section, 1);
    }
    printer.endline("  ");
    printer.endline("  ");
  }
}

}  // namespace tulm::script
