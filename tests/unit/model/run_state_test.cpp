#include "model/run_state.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/console.h"

#include "index_spaces.h"
#include "test_support.h"

namespace tulm::model {
namespace {

using testsupport::Sinks;

template <typename T>
void expectBounds(const support::Bounded<T>& a, int64_t lower, int64_t upper, const char* name) {
  EXPECT_EQ(a.lower(), lower) << name;
  EXPECT_EQ(a.upper(), upper) << name;
}

// 3 main and 2 auxiliary data values, 2 constant and 4 free factor elements, a gap at 5 and the
// SE elements 6..8.
TEST(Allocme, GivesEveryArrayItsNaturalBounds) {
  Sinks k;
  RunState s = spaces(3, 2, 2, 4, 6, 8);
  allocme(k.console, s);
  // Over data values.
  for (auto* a : {&s.aa, &s.stddevt, &s.stddevu, &s.stddevv, &s.aastddev})
    expectBounds(*a, 1, 5, "single over data");
  for (auto* a : {&s.ee, &s.resi}) expectBounds(*a, 1, 5, "double over data");
  for (auto* a : {&s.errormodels, &s.equf, &s.equs}) expectBounds(*a, 1, 5, "integer over data");
  for (auto* a : {&s.aux1, &s.aux2, &s.aux3, &s.aux4}) expectBounds(*a, 4, 5, "aux");
  for (auto* a : {&s.robustposi, &s.robustnega}) expectBounds(*a, 1, 3, "outlier distances");
  // SE arrays.
  for (auto* a : {&s.equf3, &s.equff3, &s.equs3, &s.seusecount, &s.jaco30s})
    expectBounds(*a, 6, 8, "SE index arrays");
  expectBounds(s.separam, 6, 8, "separam");
  // Over factor elements.
  for (auto* a : {&s.ff, &s.ffscr}) expectBounds(*a, -2, 8, "factor values");
  expectBounds(s.ffusecnt, -2, 8, "ffusecnt");
  for (auto* a : {&s.jrowd, &s.ffstep, &s.gradnew}) expectBounds(*a, 1, 8, "double 1..numff2");
  for (auto* a : {&s.jrowi, &s.fftype}) expectBounds(*a, 1, 8, "integer 1..numff2");
  expectBounds(s.jrowflag, 1, 8, "jrowflag");
  for (auto* a : {&s.fflow, &s.ffhigh}) expectBounds(*a, 1, 8, "limits");
  for (auto* a : {&s.ff0, &s.fii2i, &s.fii2inew, &s.ffstep0, &s.zgrad, &s.zgradold, &s.ffslow})
    expectBounds(*a, 1, 4, "double 1..numffr");
  for (auto* a : {&s.ffprecc, &s.ffcut}) expectBounds(*a, 1, 4, "integer 1..numffr");
  expectBounds(s.ffori, 1, 4, "ffori");
  expectBounds(s.qhistory, 0, 1001, "qhistory");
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
  for (int f = -2; f <= 8; ++f) {
    EXPECT_EQ(s.ff[f], 0.0);
    EXPECT_EQ(s.ffusecnt[f], 0);
  }
  for (int f = 1; f <= 8; ++f) {
    EXPECT_EQ(s.fftype[f], 1);
    EXPECT_EQ(s.fflow[f], 0.0f);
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
  RunState s = spaces(4, 0, 0, 3, 4, 3);
  allocme(k.console, s);
  for (auto* a : {&s.equf3, &s.equff3, &s.equs3, &s.seusecount, &s.jaco30s})
    EXPECT_TRUE(a->empty());
  EXPECT_TRUE(s.separam.empty());
  for (auto* a : {&s.aux1, &s.aux2, &s.aux3, &s.aux4}) EXPECT_TRUE(a->empty());
  EXPECT_TRUE(s.ffusecnt.contains(0));
  EXPECT_FALSE(s.ffusecnt.contains(-1));
  EXPECT_EQ(s.ff.size(), 4u);  // 0..3
}

TEST(Allocme, ReplacesArraysAllocatedBefore) {
  Sinks k;
  RunState s = spaces(3, 2, 2, 4, 6, 8);
  allocme(k.console, s);
  s.ff[3] = 7.0;
  s.fftype[2] = -5;
  s.numff2 = 9;
  allocme(k.console, s);
  expectBounds(s.ff, -2, 9, "ff");
  EXPECT_EQ(s.ff[3], 0.0);
  EXPECT_EQ(s.fftype[2], 1);
}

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
  EXPECT_EQ(s.dipwid1[-999], 3);
  EXPECT_EQ(s.dipwid1[-991], 3);
  EXPECT_EQ(s.dipwid2[-995], 6);
  EXPECT_EQ(s.ccc, 0.5);
  EXPECT_EQ(s.datadim, 0);
  EXPECT_EQ(s.precondmode, 0);
}

TEST(RunState, SysparamHoldsSinglePrecisionValuesWidened) {
  RunState s;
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
  s.qhistory[0] = 5.0f;
  s.qhistory[1001] = 6.0f;
  s.max_cumul_cnt[3] = 2000;
  s.maxmaxitecnt = 2000;
  growqhistory(s);
  expectBounds(s.qhistory, 0, 2001, "qhistory");
  EXPECT_EQ(s.qhistory[0], 5.0f);
  EXPECT_EQ(s.qhistory[1001], 6.0f);
  // Never shrinks, and a negative limit still leaves room for the initial Q.
  s.maxmaxitecnt = 10;
  growqhistory(s);
  expectBounds(s.qhistory, 0, 2001, "qhistory");
  RunState t = spaces(1, 0, 0, 1, 2, 1);
  t.maxmaxitecnt = -4;
  allocme(k.console, t);
  expectBounds(t.qhistory, 0, 1, "qhistory");
}

}  // namespace
}  // namespace tulm::model
