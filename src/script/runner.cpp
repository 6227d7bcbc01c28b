#include "script/runner.h"

#include <new>

#include "script/arrays.h"
#include "script/executor.h"
#include "script/parser.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

void setterminalmess(support::Console& console, std::string_view text) {
  std::string mess(text);
  mess.resize(70, ' ');
  console.terminalmess = mess;
}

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
  if (env.files != nullptr) {
    env.files->initfils();
    env.files->myopen(con, 5, 80);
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
  getspecvars(env);
  mynode(env, s.tree.definblock);
  setspecvars(env);
  con.terminalcode = 0;
  renumberconst(env);

  if (env.vrkversion < s.scriptversion) {
    con.fasolerror0("*/ Version number of this TULM program is " +
                    std::string(support::rtrim(env.vrkverstext)));
    con.fasolerrorr("*| The script specifies a larger version number ", s.scriptversion);
    con.fasolerror0("*| Please install a newer version of TULM!");
    con.fasolerror0("*| If this is impossible, try to change the version number in script.");
    con.fatal0("*\\ Maybe the script does not actually need the newest TULM features.");
  }

  compilelater(env);
  runsizes(env);

  con.message0(" ");
  con.message0(" ");
  con.messagei("# of variables used by this script =", s.variables.freespecvar - 1);
  con.messagei("# of arrays defined by this script =", s.arrays.arrdimdef);
  con.messagei("Maximum # of used variables =", kNumKeywords);
  con.messagei("Maximum # of defined arrays =", kMaxArrays);
  s.exec.currcommcod = 1;
  con.terminalcode = 0;
}

void runsizes(ScriptEnv& env) {
  Script& s = env.script;
  Arrays& t = s.arrays;
  model::RunState& r = env.state;
  r.datadim = t.orig(typeAuxData);
  r.data1dim = t.orig(typeMainData);
  r.data2dim = t.orig(typeAuxData) - t.orig(typeMainData);
  r.numffr = t.orig(typeFreeFact);
  if (t.se1st == 0) {
    r.numfse1 = r.numffr + 1;
    r.numff2 = r.numffr;
  } else {
    r.numfse1 = t.se1st;
    r.numff2 = t.orig(typeSeFact);
  }
  r.subexpressions = r.numfse1 <= r.numff2;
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
  if (s.endused == -1)
    compilesection(env, tree.preblock, phaseCompilePreproc,
                   " **** Compiling preprocessing section of TULM script ****", "preproc");
  compilesection(env, tree.postblock, phaseCompilePostproc,
                 " **** Compiling postprocessing section of TULM script ****", "postproc");
  compilesection(env, tree.callbackblock, phaseCompileCallback,
                 " **** Compiling callback section of TULM script ****", "callback");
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
