/*
 * Checks three things about the run state: the values a fresh RunState starts with, the bounds and
 * fill values allocme gives its arrays, and how growqhistory extends the Q history. The allocation
 * tests take a state from spaces, which fixes the index ranges, pass it to allocme with a scratch
 * console, and then inspect the arrays. growqhistory is called only after allocme, since it
 * extends an existing history. Element types are checked by static assertions, so a wrong type
 * stops the build instead of failing a test.
 */
#include "model/run_state.h"

#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>
#include <utility>

#include "index_spaces.h"
#include "support/console.h"
#include "test_support.h"

namespace tulm::model {
namespace {

using testsupport::Sinks;

// Accepts a Bounded array of whatever element type and compares both ends of its index range,
// which are inclusive. The callers loop over lists of array addresses, and such a list compiles
// only if all its arrays share one element type, so each grouping below also checks that. The name
// is printed on failure; arrays in one loop share it.
template <typename T>
void expectBounds(const support::Bounded<T>& a, int64_t lower, int64_t upper, const char* name) {
  EXPECT_EQ(a.lower(), lower) << name;
  EXPECT_EQ(a.upper(), upper) << name;
}

// 3 main and 2 auxiliary data values, 2 constant and 4 free factor elements, a gap at 5 and the
// SE elements 6..8.
TEST(Allocme, GivesEveryArrayItsNaturalBounds) {
  Sinks k;
  // The arguments are, in order, main data values, auxiliary data values, constant elements, free
  // elements, and the first and last SE position. Here the SE elements start at 6 although the
  // free ones end at 4, which is what leaves position 5 unused.
  RunState s = spaces(3, 2, 2, 4, 6, 8);
  allocme(k.console, s);
  // Over data values.
  for (auto* a : {&s.aa, &s.stddevt, &s.stddevu, &s.stddevv, &s.aastddev})
    expectBounds(*a, 1, 5, "single over data");
  for (auto* a : {&s.ee, &s.resi}) expectBounds(*a, 1, 5, "double over data");
  for (auto* a : {&s.errormodels, &s.equf, &s.equs}) expectBounds(*a, 1, 5, "integer over data");
  // Auxiliary values follow the main ones in the same numbering, so with 3 main and 2 auxiliary
  // values these arrays start at 3 + 1 = 4 and end at 5.
  for (auto* a : {&s.aux1, &s.aux2, &s.aux3, &s.aux4}) expectBounds(*a, 4, 5, "aux");
  // Only the main data values have outlier distances, so the range stops at 3 and not at 5.
  for (auto* a : {&s.robustposi, &s.robustnega}) expectBounds(*a, 1, 3, "outlier distances");
  // SE arrays.
  for (auto* a : {&s.equf3, &s.equff3, &s.equs3, &s.seusecount, &s.jaco30s})
    expectBounds(*a, 6, 8, "SE index arrays");
  expectBounds(s.separam, 6, 8, "separam");
  // Over factor elements.
  for (auto* a : {&s.ff, &s.ffscr}) expectBounds(*a, -2, 8, "factor values");
  // Constant elements sit at negative positions, so the lower bound is minus their number, here
  // -2. Position 0 and the gap at 5 get storage too, which lets one index run from the constants
  // through to the last SE element.
  expectBounds(s.ffusecnt, -2, 8, "ffusecnt");
  for (auto* a : {&s.ffstep, &s.gradnew}) expectBounds(*a, 1, 8, "double 1..numff2");
  expectBounds(s.fftype, 1, 8, "integer 1..numff2");
  for (auto* a : {&s.fflow, &s.ffhigh}) expectBounds(*a, 1, 8, "limits");
  // These arrays cover the free elements alone; an SE position such as 6 is outside them.
  for (auto* a : {&s.fii2i, &s.fii2inew, &s.ffslow}) expectBounds(*a, 1, 4, "double 1..numffr");
  for (auto* a : {&s.ffprecc, &s.ffcut}) expectBounds(*a, 1, 4, "integer 1..numffr");
  // The upper bound is the default iteration limit plus one, 1000 + 1, and index 0 is for the
  // initial Q.
  expectBounds(s.qhistory, 0, 1001, "qhistory");
  // A successful allocation writes nothing to the log.
  EXPECT_EQ(k.log.str(), "");
}

TEST(Allocme, SetsTheInitialValues) {
  Sinks k;
  RunState s = spaces(3, 2, 2, 4, 6, 8);
  allocme(k.console, s);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(s.aa[i], -999.9f);
    EXPECT_EQ(s.stddevt[i], 0.0f);
    EXPECT_EQ(s.errormodels[i], 0);
  }
  // The loop crosses the constants, position 0, the free elements, the gap and the SE elements, so
  // the fill must also reach positions that belong to no element.
  for (int f = -2; f <= 8; ++f) {
    EXPECT_EQ(s.ff[f], 0.0);
    EXPECT_EQ(s.ffusecnt[f], 0);
  }
  for (int f = 1; f <= 8; ++f) {
    EXPECT_EQ(s.fftype[f], 1);
    EXPECT_EQ(s.fflow[f], 0.0f);
    // The float suffix matters: 999.999 as a double differs from the stored single precision
    // value, and the exact comparison would fail.
    EXPECT_EQ(s.ffhigh[f], 999.999f);
  }
  for (int f = 1; f <= 4; ++f) EXPECT_EQ(s.ffprecc[f], 0);
  for (int j = 6; j <= 8; ++j) {
    EXPECT_EQ(s.jaco30s[j], -50000000);
    EXPECT_EQ(s.seusecount[j], 0);
    EXPECT_EQ(s.separam[j], 0.0);
  }
}

TEST(Allocme, ModelWithoutSubexpressionsOrAuxiliaryEquationsGetsEmptyArrays) {
  Sinks k;
  // The first SE position, 4, is one past the last position, 3. That range of length zero is how a
  // model without SE elements is expressed, and allocme must accept it.
  RunState s = spaces(4, 0, 0, 3, 4, 3);
  allocme(k.console, s);
  for (auto* a : {&s.equf3, &s.equff3, &s.equs3, &s.seusecount, &s.jaco30s})
    EXPECT_TRUE(a->empty());
  EXPECT_TRUE(s.separam.empty());
  for (auto* a : {&s.aux1, &s.aux2, &s.aux3, &s.aux4}) EXPECT_TRUE(a->empty());
  // With no constant elements the range begins at 0, so position 0 is there even though no element
  // uses it.
  EXPECT_TRUE(s.ffusecnt.contains(0));
  EXPECT_FALSE(s.ffusecnt.contains(-1));
  EXPECT_EQ(s.ff.size(), 4u);  // 0..3
}

TEST(Allocme, ReplacesArraysAllocatedBefore) {
  Sinks k;
  RunState s = spaces(3, 2, 2, 4, 6, 8);
  allocme(k.console, s);
  // These writes leave marks in the old arrays, and the larger numff2 changes the range. The
  // second allocme must therefore both resize and refill: a surviving 7.0 or -5 would show that
  // old contents were kept.
  s.ff[3] = 7.0;
  s.fftype[2] = -5;
  s.numff2 = 9;
  allocme(k.console, s);
  expectBounds(s.ff, -2, 9, "ff");
  EXPECT_EQ(s.ff[3], 0.0);
  EXPECT_EQ(s.fftype[2], 1);
}

// Comparisons are exact on purpose. Single precision members are compared with float literals,
// because for example 0.01f and 0.01 are different numbers once both are widened to double.
TEST(RunState, DefaultsOfTheRunParameters) {
  RunState s;
  EXPECT_EQ(s.monitor, -3);
  EXPECT_EQ(s.robust, 1);
  EXPECT_EQ(s.robustpos, 4.0f);
  EXPECT_EQ(s.stabilizer, 0.01f);
  EXPECT_EQ(s.reweightf1, 1.0f);
  EXPECT_EQ(s.reweightf2, 0.0f);
  EXPECT_EQ(s.missingdatalimit, -7.7e17f);
  EXPECT_EQ(s.undersamplelimit1, -0.5f);
  EXPECT_EQ(s.qlast, 1.0);
  EXPECT_EQ(s.highqlimit, 1e40);
  EXPECT_EQ(s.stepcutmax, 1.07);
  EXPECT_EQ(s.cgresmax, 80);
  EXPECT_EQ(s.cgresfactors[3], 2);
  EXPECT_EQ(s.cgresfactors[4], 1);
  EXPECT_EQ(s.chi2test[3], 0.001f);
  EXPECT_EQ(s.levelstiffmax[3], 1e-6f);
  EXPECT_EQ(s.levelcancelbreaks[2], 0.95f);
  EXPECT_EQ(s.levelunimoddefdamp[1], 0.4f);
  EXPECT_EQ(s.levelundersampleind[2], 0);
  EXPECT_EQ(s.max_cumul_cnt[2], 600);
  EXPECT_EQ(s.maxmaxitecnt, 1000);
  EXPECT_EQ(s.ministep_count[3], 50);
  EXPECT_EQ(s.normconvcoeff[1], 10.0f);
  // The dip width tables are indexed by the negative numbers -999 to -991 directly, so both ends
  // and one inner entry are probed here and the whole range further down.
  EXPECT_EQ(s.dipwid1[-999], 3);
  EXPECT_EQ(s.dipwid1[-991], 3);
  EXPECT_EQ(s.dipwid2[-995], 6);
  EXPECT_EQ(s.ccc, 0.5);
  EXPECT_EQ(s.datadim, 0);
  EXPECT_EQ(s.precondmode, 0);

  // The rest of the defaults, entry by entry.
  EXPECT_EQ(s.robustneg, 4.0f);
  EXPECT_EQ(s.unimodtoler, 0.05f);
  EXPECT_EQ(s.undersamplemode, 1);
  EXPECT_EQ(s.undersamplelimit2, 0.5f);
  EXPECT_EQ(s.repeat, 1);
  EXPECT_EQ(s.repeats, 1);
  EXPECT_EQ(s.qmain, 1.0);
  EXPECT_EQ(s.trueqlast, 1.0);
  EXPECT_EQ(s.gg2limit, -1.0);
  EXPECT_EQ(s.lowqlimit, -1.0);
  EXPECT_EQ(s.gradtoinf, 0.5);
  EXPECT_EQ(s.stepadjust, 1.0);
  EXPECT_EQ(s.stepcutmin, 0.6);
  EXPECT_EQ(s.cgresmin, 10);
  // Each row refers to the table inside s instead of copying it, so s has to outlive the list. The
  // tables are indexed from 1 and the plain array of expected values from 0, hence the L - 1 in
  // the loop.
  struct Level {
    const char* name;
    const support::FixedBounded<float, 1, 3>& table;
    float values[3];
  } levels[] = {
      {"chi2test", s.chi2test, {0.1f, 0.01f, 0.001f}},
      {"levelantidipchange", s.levelantidipchange, {1.0f, 0.5f, 0.25f}},
      {"levelcancelbreaks", s.levelcancelbreaks, {0.95f, 0.95f, 0.95f}},
      {"levelstabil", s.levelstabil, {10.0f, 30.0f, 120.0f}},
      {"levelstiff", s.levelstiff, {0.1f, 0.01f, 0.0001f}},
      {"levelstiffmax", s.levelstiffmax, {0.01f, 0.0001f, 1e-6f}},
      {"levelunimoddefdamp", s.levelunimoddefdamp, {0.4f, 0.6f, 0.8f}},
      {"normconvcoeff", s.normconvcoeff, {10.0f, 2.0f, 1.0f}},
  };
  for (const Level& l : levels)
    for (int L = 1; L <= 3; ++L) EXPECT_EQ(l.table[L], l.values[L - 1]) << l.name << " " << L;
  const int32_t cgres[4] = {1, 1, 2, 1};
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(s.cgresfactors[k], cgres[k - 1]) << k;
  const int32_t limits[3] = {300, 600, 1000};
  const int32_t ministeps[3] = {10, 30, 50};
  for (int L = 1; L <= 3; ++L) {
    EXPECT_EQ(s.max_cumul_cnt[L], limits[L - 1]) << L;
    EXPECT_EQ(s.ministep_count[L], ministeps[L - 1]) << L;
    EXPECT_EQ(s.levelundersampleind[L], 0) << L;
  }
  for (int em = -999; em <= -991; ++em) {
    EXPECT_EQ(s.dipwid1[em], 3) << em;
    EXPECT_EQ(s.dipwid2[em], 6) << em;
  }
  // The braces build a list of int32_t copies, which is why limitedq, compared with a double, is
  // checked separately.
  for (int32_t v :
       {s.data1dim, s.data2dim, s.numfc, s.numffr, s.numfse1, s.numff2, s.precequsizmax,
        s.goodstart, s.lastqlimit, s.bdlneg, s.testing, s.itecnt, s.itefinalcnt, s.limscnt,
        s.endtype, s.ending, s.newlevel, s.outliercountpos, s.outliercountneg})
    EXPECT_EQ(v, 0);
  EXPECT_EQ(s.limitedq, 0.0);
}

// Checked when this file compiles: single precision where a run parameter or per-value array is
// a 4-byte real, 32-bit integers for the integer settings, doubles for Q and the step control.
#define TULM_TYPE(member, type) \
  static_assert(std::is_same_v<decltype(RunState::member), type>, #member)
// The element access sits inside decltype and is never executed, so index 1 may be named even for
// arrays that have no storage yet. Using a non-const RunState makes the index operator return a
// plain reference, which the expected type& has to match.
#define TULM_ELEM(member, index, type) \
  static_assert(std::is_same_v<decltype(std::declval<RunState&>().member[index]), type&>, #member)
TULM_TYPE(monitor, int32_t);
TULM_TYPE(robust, int32_t);
TULM_TYPE(robustpos, float);
TULM_TYPE(robustneg, float);
TULM_TYPE(stabilizer, float);
TULM_TYPE(reweightf1, float);
TULM_TYPE(missingdatalimit, float);
TULM_TYPE(unimodtoler, float);
TULM_TYPE(undersamplemode, int32_t);
TULM_TYPE(undersamplelimit1, float);
TULM_TYPE(undersamplelimit2, float);
TULM_TYPE(repeat, int32_t);
TULM_TYPE(repeats, int32_t);
TULM_TYPE(qlast, double);
TULM_TYPE(qmain, double);
TULM_TYPE(trueqlast, double);
TULM_TYPE(gg2limit, double);
TULM_TYPE(lowqlimit, double);
TULM_TYPE(highqlimit, double);
TULM_TYPE(gradtoinf, double);
TULM_TYPE(stepadjust, double);
TULM_TYPE(stepcutmin, double);
TULM_TYPE(stepcutmax, double);
TULM_TYPE(cgresmin, int32_t);
TULM_TYPE(cgresmax, int32_t);
TULM_TYPE(maxmaxitecnt, int32_t);
TULM_TYPE(ccc, double);
TULM_ELEM(cgresfactors, 1, int32_t);
TULM_ELEM(chi2test, 1, float);
TULM_ELEM(levelantidipchange, 1, float);
TULM_ELEM(levelcancelbreaks, 1, float);
TULM_ELEM(levelstabil, 1, float);
TULM_ELEM(levelstiff, 1, float);
TULM_ELEM(levelstiffmax, 1, float);
TULM_ELEM(levelunimoddefdamp, 1, float);
TULM_ELEM(levelundersampleind, 1, int32_t);
TULM_ELEM(max_cumul_cnt, 1, int32_t);
TULM_ELEM(ministep_count, 1, int32_t);
TULM_ELEM(normconvcoeff, 1, float);
TULM_ELEM(dipwid1, -999, int32_t);
TULM_ELEM(dipwid2, -999, int32_t);
TULM_ELEM(sysparam, 1, double);
TULM_ELEM(aa, 1, float);
TULM_ELEM(stddevt, 1, float);
TULM_ELEM(stddevu, 1, float);
TULM_ELEM(stddevv, 1, float);
TULM_ELEM(errormodels, 1, int32_t);
TULM_ELEM(aux1, 1, double);
TULM_ELEM(ee, 1, double);
TULM_ELEM(resi, 1, double);
TULM_ELEM(aastddev, 1, float);
TULM_ELEM(robustposi, 1, float);
TULM_ELEM(robustnega, 1, float);
TULM_ELEM(separam, 1, double);
TULM_ELEM(ff, 1, double);
TULM_ELEM(ffprecc, 1, int32_t);
TULM_ELEM(ffslow, 1, double);
TULM_ELEM(fftype, 1, int32_t);
TULM_ELEM(fflow, 1, float);
TULM_ELEM(ffhigh, 1, float);
TULM_ELEM(qhistory, 1, float);
TULM_ELEM(jaco30s, 1, int32_t);
#undef TULM_TYPE
#undef TULM_ELEM

TEST(RunState, SysparamHoldsSinglePrecisionValuesWidened) {
  RunState s;
  // This is 0.45 rounded to single precision and then widened. A table filled from double literals
  // would hold 0.45 itself and fail here.
  EXPECT_EQ(s.sysparam[1], 0.44999998807907104);
  const float expected[20] = {0.45f,  0.4f,   0.3f, 0.003f, 0.002f, 0.001f, 0.0f, 0.5f, 0.6f, 0.01f,
                              0.005f, 0.003f, 0.0f, 2.0f,   0.02f,  0.1f,   0.5f, 0.0f, 0.0f, 0.0f};
  for (int n = 1; n <= 20; ++n) EXPECT_EQ(s.sysparam[n], static_cast<double>(expected[n - 1])) << n;
  EXPECT_NE(s.sysparam[10], 0.01);  // the widened single, not the double 0.01
}

TEST(RunState, QhistoryGrowsWithTheIterationLimitAndKeepsItsValues) {
  Sinks k;
  RunState s = spaces(1, 0, 0, 1, 2, 1);
  allocme(k.console, s);
  // Marks the first and the last entry of the original range 0..1001, so that a growth that loses
  // either end is noticed.
  s.qhistory[0] = 5.0f;
  s.qhistory[1001] = 6.0f;
  s.max_cumul_cnt[3] = 2000;
  s.maxmaxitecnt = 2000;
  growqhistory(s);
  // The new limit of 2000 gives an upper bound of 2000 + 1.
  expectBounds(s.qhistory, 0, 2001, "qhistory");
  EXPECT_EQ(s.qhistory[0], 5.0f);
  EXPECT_EQ(s.qhistory[1001], 6.0f);
  // Never shrinks, and a negative limit still leaves room for the initial Q.
  s.maxmaxitecnt = 10;
  growqhistory(s);
  expectBounds(s.qhistory, 0, 2001, "qhistory");
  RunState t = spaces(1, 0, 0, 1, 2, 1);
  // A negative limit counts as zero: the upper bound becomes 0 + 1 = 1 instead of -4 + 1 = -3,
  // which would be an empty range.
  t.maxmaxitecnt = -4;
  allocme(k.console, t);
  expectBounds(t.qhistory, 0, 1, "qhistory");
}

}  // namespace
}  // namespace tulm::model
