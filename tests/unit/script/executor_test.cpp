/*
 * Executes small scripts on a test Machine and checks the effects of each kind of statement on
 * variables, texts, array storage, run settings, the screen and the log. The first argument of run
 * is the define section and the optional second one the equations section. A return of -1 means
 * that the run continues, 0 that the script stopped it and 1 that an error ended it, so tests
 * assert the status before they read results. Where a result depends on random numbers, the test
 * repeats the draws in the same order with a generator of its own.
 */
#include "script/executor.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "machine.h"

namespace tulm::script {
namespace {

using testing::Machine;

TEST(Executor, ForLoops) {
  Machine m;
  const int status = m.run(
      "sa = 0; for> ii = 1:1:3; sa = sa + ii; ##a = ##a, ii, '(I2)'; for!;\n"
      "sb = 0; for> ii = 5:1:3; sb = sb + 1; for!;\n"
      "##b = '>'; for> ii = 3:-1:1; ##b = ##b, ii, '(I2)'; for!;\n"
      "sc = 0; for> ii = 1:1:3; ii = 100; sc = sc + 1; for!;\n"
      "##c = '>'; for> jj = {2, 4, jj + 1}; ##c = ##c, jj, '(I2)'; for!;\n"
      "##d = '>'; for> jj = 10:-4:1; ##d = ##d, jj, '(I3)'; for!;\n"
      "##e = ' '; for> jj = 1:2:6; ##e = ##e, jj, '(I2)'; for!;");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("sa"), 6);
  // The text variable is used on the right-hand side before it has a value, so the warning text
  // itself becomes its first part.
  EXPECT_EQ(m.text('a'), " Error: this text variable has not been assigned a value! 1 2 3");
  // A start beyond the end with a positive increment gives no pass at all.
  EXPECT_EQ(m.var("sb"), 0);
  EXPECT_EQ(m.text('b'), "> 3 2 1");
  // Assigning 100 to the loop variable does not end the loop early: the passes are counted
  // independently of the variable.
  EXPECT_EQ(m.var("sc"), 3);
  // List items are evaluated when their turn comes. At the third item jj is still 4 from the pass
  // before, so jj + 1 gives 5.
  EXPECT_EQ(m.text('c'), "> 2 4 5");
  // The loop ends before the limit is passed: after 10, 6 and 2 the next value would be -2, which
  // is below 1.
  EXPECT_EQ(m.text('d'), "> 10  6  2");
  // The leading blank comes from the format, which writes 1 in two columns; the blank text
  // assigned first adds nothing.
  EXPECT_EQ(m.text('e'), " 1 3 5");
  // A loop variable does not keep its last value once the loop is done.
  EXPECT_EQ(m.var("ii"), kUninitialised);
  EXPECT_EQ(m.var("jj"), kUninitialised);
}

TEST(Executor, ConditionsAndWhile) {
  Machine m;
  // A condition holds when its value is above zero, not merely nonzero: 0.3 is true, 0 and -1 are
  // false. In the zz chain the first branch that holds is taken and the later ones are skipped,
  // which leaves 2.
  const int status = m.run(
      "xx = 0; if> 0.3; xx = 1; if!;\n"
      "yy = 0; if> 0; yy = 1; if!;\n"
      "zz = 0; if> (1 > 2); zz = 1; elseif 1; zz = 2; elseif Log{0}; zz = 3; else; zz = 4; if!;\n"
      "ww = 0; if> 0; ww = 1; elseif -1; ww = 2; else; ww = 3; if!;\n"
      "nn = 0; while> (nn < 5); nn = nn + 1; while!;\n"
      "mm = 0; while> 0; mm = 1; while!;");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("xx"), 1);
  EXPECT_EQ(m.var("yy"), 0);
  EXPECT_EQ(m.var("zz"), 2);
  EXPECT_EQ(m.var("ww"), 3);
  EXPECT_EQ(m.var("nn"), 5);
  EXPECT_EQ(m.var("mm"), 0);
}

TEST(Executor, SubroutinesPassValueResult) {
  Machine m;
  // Arguments are copied into xx and ##a at the call and copied back at the end. The first call
  // turns aa from 4 into 8 and appends the mark to ##b. The second passes an expression and a
  // literal, which have no variable to receive a result, so aa remains 8.
  const int status = m.run(
      "subroutine> Twice {xx, ##a} {}; local yy; yy = 7; xx = 2 * xx; ##a = ##a, '!';\n"
      "  ##b = 'inner'; ##z = ##b; subroutine!;\n"
      "xx = -1; yy = 3; aa = 4; ##a = 'outer'; ##b = 'level 0';\n"
      "callsubr Twice {aa, ##b} {};\n"
      "callsubr Twice {(aa + 1), 'lit'} {};\n"
      "bb = xx; cc = yy;");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("aa"), 8);   // copied back
  EXPECT_EQ(m.var("bb"), -1);  // the dummy keeps its value from before the call
  EXPECT_EQ(m.var("cc"), 3);   // the local is restored
  // Text variables are kept per call level. The dummy ##a and the assignment to ##b inside the
  // subroutine leave the outer ##a alone, and ##b changes only through the copy back.
  EXPECT_EQ(m.text('a'), "outer");
  EXPECT_EQ(m.text('b'), "level 0!");
  EXPECT_EQ(m.text('z'), " Error: this text variable has not been assigned a value!");
  // The second argument selects the call level, where ##z was assigned; at level 0 it has no
  // value.
  EXPECT_EQ(m.text('z', 1), "inner");
  EXPECT_EQ(m.text('a', 1), " This text variable is not defined any more");
  EXPECT_EQ(m.s.exec.callsubrlevel, 0);
}

TEST(Executor, NestedCallsAndArrayParameters) {
  Machine m;
  // Deep calls itself until dd reaches 5, which is exactly the permitted nesting depth. Probe is
  // called without an array, to query a dummy that is not bound.
  const int status = m.run(
      "dummyarr scriptdata, DA;\n"
      "subroutine> Fill {vv} {DA}; DA[0] = vv; nn = Arrinfo{DA, 1}; subroutine!;\n"
      "subroutine> Probe {} {DA}; pp = Arrinfo{DA, -1}; pq = Arrinfo{DA, -5e9}; subroutine!;\n"
      "subroutine> Deep {} {}; dd = dd + 1; if> (dd < 5); callsubr Deep {} {}; if!; subroutine!;\n"
      "defarr scriptdata, SA[3];\ndefarr scriptdata, SB[2];\n"
      "dd = 0; callsubr Deep {} {}; callsubr Probe {} {};",
      "callsubr Fill {4} {SA}; aa = nn; callsubr Fill {9} {SB}; bb = nn;");
  ASSERT_EQ(status, -1) << m.error(status);
  EXPECT_EQ(m.var("dd"), 5);
  EXPECT_EQ(m.var("pp"), -2);  // no actual array: the dummy is unbound
  // An argument far outside the integer range changes nothing here: the answer for an unbound
  // dummy is again -2.
  EXPECT_EQ(m.var("pq"), -2);
  // DA takes on the size of the array passed in each call, 3 for SA and then 2 for SB; nn is no
  // dummy, so its value is still there after the return.
  EXPECT_EQ(m.var("aa"), 3);
  EXPECT_EQ(m.var("bb"), 2);
  // SA lies in locations 1 to 3 and SB in 4 to 5, so writing through the dummy must reach the
  // storage of the actual arrays.
  const auto& d = m.s.exec.scriptdata;
  EXPECT_EQ(d[1], 4);
  EXPECT_EQ(d[3], 4);
  EXPECT_EQ(d[4], 9);
  EXPECT_EQ(d[5], 9);

  Machine six;
  const int deep = six.run(
      "subroutine> Deep {} {}; dd = dd + 1; callsubr Deep {} {}; subroutine!;\n"
      "dd = 0; callsubr Deep {} {};");
  EXPECT_EQ(deep, 1);
  EXPECT_EQ(six.error(deep), "* Depth of nested subr. calls exceeds maximum depth =        5\n");
  // The sixth nested call is refused before its body runs, so dd was raised only five times.
  EXPECT_EQ(six.var("dd"), 5);
}

TEST(Executor, UnboundDummyFromTheEquationsSectionOn) {
  Machine m;
  // Asking for the properties of an unbound dummy is allowed, but reading its element ends the
  // run. The error arises when the call executes, not when the subroutine is defined.
  const int status =
      m.run("dummyarr scriptdata, DA;\nsubroutine> Use {} {DA}; xx = DA[1]; subroutine!;",
            "callsubr Use {} {};");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(m.error(status),
            "*/ Trying to access the dummy array DA\n"
            "*| when it is not defined through a subroutine call,\n"
            "*\\ possibly because an array parameter was omitted from the call.\n");
}

TEST(Executor, TextStatementsAndFunctions) {
  Machine m;
  const int status = m.run(
      "##a = 'ab', '  cd  ', 'e'; ##b = 'x=', 12.6, '(I4)', ' y=', 2.5, '(F6.2)';\n"
      "##c = Iformat{12.6, '(I4)'}; ##d = Rformat{2.5, '(F5.1)'}; ##e = Iformat{1234, '(I2)'};\n"
      "##f = Concat{'ab', 0, 0, '  cd  ', 0, 0}; ##g = Concat{'abc', 2, 2};\n"
      "##h = Rformat{1, '(Q9)'};\n"
      "concat ##i, 'abc  ', 1, 0, 'xyz', 2, 3;\n"
      "concat ##j, 'abc  ', 2, -2, 'xyz', 1, 1; concat ##k, 'abc', 1, 0, 'xyz', 3, 0;\n"
      "stringcomp sa, 'abc', 'abd'; stringcomp sb, 'b', 'a'; stringcomp sc, 'a', 'a  ';");
  ASSERT_EQ(status, -1) << m.error(status);
  // Trailing blanks of a piece are dropped when texts are joined, leading ones are kept.
  EXPECT_EQ(m.text('a'), "ab  cde");
  // A number with an integer format is rounded to the nearest integer, so 12.6 becomes 13.
  EXPECT_EQ(m.text('b'), "x=  13 y=  2.50");
  EXPECT_EQ(m.text('c'), "  13");
  EXPECT_EQ(m.text('d'), "  2.5");
  // A number too wide for its field is shown as asterisks, without an error.
  EXPECT_EQ(m.text('e'), "**");
  // With 0, 0 as its range, Concat strips a piece on both sides; with 2, 2 it takes only the
  // second character.
  EXPECT_EQ(m.text('f'), "abcd");
  EXPECT_EQ(m.text('g'), "b");
  // An unusable format gives asterisks when it is passed to Rformat, whereas in a text assignment
  // it ends the run.
  EXPECT_EQ(m.text('h'), "*****");
  // In the concat statement an end of 0 stops at the last nonblank character. An end of -2, as in
  // ##j, keeps the trailing blanks.
  EXPECT_EQ(m.text('i'), "abcyz");
  EXPECT_EQ(m.text('j'), "bc  x");
  EXPECT_EQ(m.text('k'), "abc");
  EXPECT_EQ(m.var("sa"), -1);
  EXPECT_EQ(m.var("sb"), 1);
  // Trailing blanks do not count in the comparison, so the two texts are equal.
  EXPECT_EQ(m.var("sc"), 0);
}

TEST(Executor, TextConversionErrors) {
  Machine m;
  // 3e9 lies above 2147483647, the largest 32-bit integer, and is refused before it can be
  // formatted.
  int status = m.run("##a = 'v', 3e9, '(I12)';");
  EXPECT_EQ(m.error(status), "Value used as integer exceeds allowed range:***************\n");
  Machine n;
  status = n.run("##a = 'v', 2.5, '(Q9)';");
  EXPECT_EQ(n.error(status),
            "*/ Error when trying to convert to text the value        2.50000\n"
            "*\\ using the format   (Q9)\n");
}

TEST(Executor, IncrementZeroUsesTheScriptErrorReport) {
  Machine m;
  // With increment 0 the loop could never get from 1 to 3. The line break puts the statement on
  // the second script line, which the report prints as a real number.
  const int status = m.run("xx = 1;\nfor> ii = 1:0:3; for!;");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(m.error(status),
            "*/ When executing the TULM script text,\n"
            "*| on script line number        2.00000\n"
            "*| the following fatal problem occurred:\n"
            "*| increment is zero in a \"for\" statement\n"
            "*\\ Run is ended because of that error\n");
}

TEST(Executor, StopAndFinish) {
  Machine m;
  const int status = m.run("xx = 1; stop 'all done'; xx = 2;");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m.var("xx"), 1);
  const std::string screen = m.screen.str();
  EXPECT_NE(screen.find("  ***/ Command \"stop\" executed in script, with the following message:\n"
                        "  ***|   all done\n"
                        "  ***\\ Run ends now (no more output).\n"),
            std::string::npos);
  // After stop the second section is not even compiled.
  EXPECT_EQ(screen.find("Compiling equation"), std::string::npos);

  Machine n;
  EXPECT_EQ(n.run("stop;"), 0);
  EXPECT_NE(n.screen.str().find("  ***|   (No message)\n"), std::string::npos);

  Machine f;
  ASSERT_EQ(f.run("finish 'enough';"), -1);
  // finish lets the run go on and raises an alarm instead.
  EXPECT_EQ(f.alarm, 998);
  EXPECT_NE(
      f.screen.str().find("  ***/ Command \"finish\" executed in script, with following message:\n"
                          "  ***|    enough\n"
                          "  ***\\ Iteration will end for this task.\n"),
      std::string::npos);
  // Screen and alarm are cleared, so that the checks below see only the second execution of the
  // same statement.
  f.screen.str("");
  f.alarm = 0;
  f.state.endtype = 2;
  // finish is the only statement of the script and therefore the first child of the define block.
  // Executing this node directly, with endtype already set, shows that the command is then ignored
  // and raises no alarm.
  Node* stmt = f.s.tree.definblock->firstchild;
  f.s.phase = phaseExecCallback;
  mynode(f.env, stmt);
  EXPECT_EQ(f.alarm, 0);
  EXPECT_EQ(f.screen.str(), "  ***  Command \"finish\" ignored when about to end\n");
}

TEST(Executor, RunSettings) {
  Machine m;
  // convtests takes three groups of six values, and element 1, 2 or 3 of each setting comes from
  // the group with that number.
  const int status = m.run(
      "cgresets 5, 60, 2, 3, 4, 5;\n"
      "convtests 0.2, 11, 400, Log{0}, Log{0}, 0.5, 0.02, 12, 700, 1, 1, 0.25, 0.003, 13, 500, 1, "
      "1, "
      "0.125;\n"
      "jacobian 12;\nhessian 13, '(5F8.3)', 1, 0.25, 3, 4, 50;\nsleep 0;");
  ASSERT_EQ(status, -1) << m.error(status);
  const model::RunState& r = m.state;
  EXPECT_EQ(r.cgresmin, 5);
  EXPECT_EQ(r.cgresmax, 60);
  EXPECT_EQ(r.cgresfactors[1], 2);
  EXPECT_EQ(r.cgresfactors[4], 5);
  // The setting is held in single precision, so it is compared with 0.2f; the double 0.2 would
  // differ.
  EXPECT_EQ(r.chi2test[1], 0.2f);
  EXPECT_EQ(r.ministep_count[2], 12);
  EXPECT_EQ(r.max_cumul_cnt[3], 500);
  EXPECT_EQ(r.gg2convtest[3], 0.125f);
  // This is the largest of the three cumulative counts 400, 700 and 500.
  EXPECT_EQ(r.maxmaxitecnt, 700);
  EXPECT_EQ(r.dojaco, 12);
  EXPECT_EQ(r.dohess, 13);
  EXPECT_EQ(support::rtrim(m.s.exec.hessform), "(5F8.3)");
  EXPECT_EQ(r.truehess, 1);
  EXPECT_EQ(r.gradtoinf, 0.25);
  EXPECT_EQ(r.hesspackloc, 3);
  EXPECT_EQ(r.hesspackwid, 4);
  EXPECT_EQ(r.lasthdatadim, 50);

  Machine n;
  ASSERT_EQ(n.run("hessian 2, ' ', 0, 0.5;"), -1);
  // A blank format selects the default one.
  EXPECT_EQ(support::rtrim(n.s.exec.hessform), "(1000G15.7)");
  EXPECT_EQ(n.state.hesspackloc, 0);
}

TEST(Executor, SpecialVariablesAtTheSectionBoundaries) {
  Machine m;
  const int status = m.run(
      "monitor = 7; numtasks = 3; rewgrate = 0.25; degenlimit = 0.5; robust = 0.4;\n"
      "gradnorm = 99; modeldim = 5000; stepcutmax = 1.5; bdlneg = 1; posoutdist = 2.5;\n"
      "aa = itercount; ab = taskcount; ac = newlevel; ad = nolimits; ae = masked; af = eps;");
  ASSERT_EQ(status, -1) << m.error(status);
  const model::RunState& r = m.state;
  EXPECT_EQ(r.monitor, 7);
  EXPECT_EQ(r.repeats, 3);
  EXPECT_EQ(r.reweightf1, 0.25f);
  // The second factor is derived as 1 - 0.25, not set by the script.
  EXPECT_EQ(r.reweightf2, 0.75f);
  EXPECT_EQ(r.levelcancelbreaks[1], 0.5f);
  EXPECT_EQ(r.levelcancelbreaks[3], 0.5f);
  EXPECT_EQ(r.robust, 0);
  // Assigning gradnorm in the script does not reach the run state.
  EXPECT_EQ(r.gg2, 0.0);
  EXPECT_EQ(m.model.modeldim, 5000);
  EXPECT_EQ(r.stepcutmax, 1.5);
  EXPECT_EQ(r.bdlneg, 1);
  EXPECT_EQ(r.robustpos, 2.5f);
  // These variables were only read by the script, so they show the values put there before the
  // section started.
  EXPECT_EQ(m.var("aa"), 0);
  EXPECT_EQ(m.var("ab"), 1);
  EXPECT_EQ(m.var("ac"), 0);
  EXPECT_EQ(m.var("ad"), 1);
  EXPECT_EQ(m.var("ae"), -6);
  EXPECT_EQ(m.var("af"), 1e-8);

  // modeldim is taken over only while the table capacity is still 0.
  m.s.variables.vars[svModeldim] = 8000;
  setspecvars(m.env);
  EXPECT_EQ(m.model.modeldim, 5000);

  Machine n;
  const int bad = n.run("itercount = 3;");
  EXPECT_EQ(n.error(bad), "Trying to set a read-only variable or a constant. Code=        1\n");
  Machine o;
  const int big = o.run("numtasks = 3e9;");
  EXPECT_EQ(o.error(big), "Value used as integer exceeds allowed range:***************\n");
}

TEST(Executor, DebuggingOutputOnceTheStatementIsReached) {
  Machine m;
  const int status = m.run(
      "subroutine> Twice {xx, ##a} {}; xx = 2 * xx; subroutine!;\n"
      "##e = 'before'; debug on;\n"
      "aa = 3; ##b = 'q'; for> ii = 1:2:3; for!; for> ii = {4, 5}; for!;\n"
      "callsubr Twice {aa, ##b} {}; sleep 0; debug off; ##f = 'after';");
  ASSERT_EQ(status, -1) << m.error(status);
  const std::string log = m.log.str();
  // The search begins at the execution of the first section, so that nothing logged earlier can
  // satisfy the checks.
  const std::size_t start = log.find("Executing first section");
  ASSERT_NE(start, std::string::npos);
  const std::string run = log.substr(start);
  // The three numbers of the loop line are start, increment and end. The two list copy values
  // follow aa through the call: 3 goes in and 2 * 3 = 6 comes back.
  for (const char* line :
       {" Text variable assignment\n", "  For loop:        1       2       3\n",
        "  For loop, length of list =       2\n", " List copy: value =      3.000\n",
        " List copy to variable xx\n", " List copy from text variable  ##b\n",
        " List copy to text variable  ##a\n", " Entering subroutine Twice\n",
        " Leaving the subroutine Twice\n", " Copying results back from subroutine\n",
        " List copy: value =      6.000\n", " List copy to variable aa\n",
        " Going asleep, seconds:    0\n", " Waking up\n"})
    EXPECT_NE(run.find(line), std::string::npos) << line;
  // Only the assignment between "debug on" and "debug off" is logged.
  EXPECT_EQ(run.find(" Text variable assignment\n"), run.rfind(" Text variable assignment\n"));
}

TEST(Executor, RandomStatementsAndFunctions) {
  Machine m;
  const int status = m.run(
      "setrand 3, uniform, 5; ra = (0 ? 10); rb = (0 ? 10);\n"
      "setrand 3, uniform, 5; rc = (0 ? 10);\n"
      "setrand 2, normal, 7; rd = (1 ? 2);\n"
      "re = Urandom{2, 4, 1}; rf = Nrandom{0, 1, 4}; rg = Prandom{3, 5}; rh = (1 ?? 3);");
  ASSERT_EQ(status, -1) << m.error(status);
  Machine d;
  ASSERT_EQ(d.run("defarr maindata, DD[40];", "rsample 0.5, 2;"), -1) << d.error(2);

  // Each draw advances its generator, so these calls must stay in the order of the script
  // statements; swapping two draws from one generator would exchange their results.
  support::Random r(m.console);
  r.selectrand(3, 5, 0.0);
  const double a = 10 * r.rcxrand(3);
  const double b = 10 * r.rcxrand(3);
  // After the normal distribution is selected, the same operator means something else: (1 ? 2) is
  // a draw with mean 1 and standard deviation 2, no longer a value between two bounds.
  r.selectrand(2, 7, 0.0);
  const double nd = 2 * r.gausdev(2) + 1;
  const double ue = 2 + 2 * r.rcxrand(1);
  const double nf = r.gausdev(4);
  const double pg = r.poissdev(3, 5);
  const double uh = 1 + 2 * static_cast<double>(r.randu());
  EXPECT_EQ(m.var("ra"), a);
  EXPECT_EQ(m.var("rb"), b);
  // Selecting generator 3 again with the same seed restarts its sequence, so rc repeats the first
  // draw.
  EXPECT_EQ(m.var("rc"), a);
  EXPECT_EQ(m.var("rd"), nd);
  EXPECT_EQ(m.var("re"), ue);
  EXPECT_EQ(m.var("rf"), nf);
  EXPECT_EQ(m.var("rg"), pg);
  EXPECT_EQ(m.var("rh"), uh);

  // A fresh generator repeats the 40 decisions of rsample in order. Points that are kept get the
  // value 2, the others -999.
  support::Random y(d.console);
  int kept = 0;
  for (int i = 1; i <= 40; ++i) {
    const bool keep = y.randyesno(0.5, 0.0);
    EXPECT_EQ(d.state.stddevu[i], keep ? 2.0f : -999.0f) << i;
    kept += keep;
  }
  // Both outcomes must occur, otherwise the loop would have tested only one of the two values.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 40);
}

}  // namespace
}  // namespace tulm::script
