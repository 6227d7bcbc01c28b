#include "script/runner.h"

#include "script/parser.h"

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

  // The definitions section is executed here, before the later sections are compiled.

  compilelater(env);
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
