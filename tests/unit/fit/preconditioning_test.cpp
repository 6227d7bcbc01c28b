#include "fit/preconditioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fit/error_models.h"
#include "fit/fit_state.h"
#include "fit/fitted_values.h"
#include "fit/rotation.h"
#include "fit/true_hessian.h"
#include "fit_fixture.h"
#include "model/run_state.h"

namespace tulm::fit {
namespace {

using testing::boxed;
using testing::FitModel;
using testing::single;
using testing::withint;

TEST(Precsetup, ProfileFollowsTheCouplingWidths) {
  struct Case {
    std::vector<int32_t> widths;
    std::vector<int32_t> firstcols;
    int32_t count;
  } cases[] = {
      {{0, 0, 0, 0}, {1, 2, 3, 4}, 4},
      {{3, 2, 0, 0}, {1, 1, 1, 4}, 7},
      {{1, 5, 0, 0}, {1, 2, 2, 2}, 1 + 1 + 2 + 3},
  };
  for (const Case& c : cases) {
    FitModel m(1, 0, 0, 4, 5, 4);
    for (int32_t k = 1; k <= 4; ++k) m.s.ffprecc[k] = c.widths[static_cast<std::size_t>(k - 1)];
    PackedMatrix precm;
    precsetup(m.console, m.s, precm);
    EXPECT_EQ(precm.capacity, c.count);
    EXPECT_EQ(precm.lastrow, 4);
    EXPECT_EQ(precm.fill, c.count);
    for (int32_t k = 1; k <= 4; ++k) {
      EXPECT_EQ(precm.firstcol[k], c.firstcols[static_cast<std::size_t>(k - 1)]) << k;
      EXPECT_EQ(m.s.ffcut[k], c.firstcols[static_cast<std::size_t>(k - 1)]) << k;
    }
  }
}

// Data value 1: 2*f3 + 5*f5 (constants 2 and 5), so its row has 2 for element 3 and 5 for 5.
struct Row {
  FitModel m{1, 0, 2, 5, 6, 5};
  PackedMatrix precm;
  Row() {
    m.build({1, 1, 2, 2, 2, -1, 3, -2, 5});
    m.s.ff[-1] = 2.0;
    m.s.ff[-2] = 5.0;
    m.s.errormodels[1] = -12;
    m.s.stddevt[1] = 1.0f;
    m.s.fii2inew.fill(0.0);
  }
  void evaluate() {
    m.extract(1, 1, 2);
    m.evaluate(1, 2, 1);
    updatefii(m.console, m.s, m.table, m.work, m.e, m.r, precm, 1);
  }
};

TEST(Updatefii, DiagonalModesAddWeightedSquaredDerivatives) {
  for (int32_t mode : {-2, -1, 1}) {
    Row r;
    r.m.s.precondmode = mode;
    r.m.s.stddevt[1] = 0.5f;  // weight 4
    r.evaluate();
    EXPECT_EQ(r.m.s.fii2inew[3], 4.0 * 4.0) << mode;
    EXPECT_EQ(r.m.s.fii2inew[5], 25.0 * 4.0) << mode;
    EXPECT_EQ(r.m.s.fii2inew[1], 0.0) << mode;
  }
  // Mode -3 and a value without weight take nothing.
  Row none;
  none.m.s.precondmode = -3;
  none.evaluate();
  EXPECT_EQ(none.m.s.fii2inew[3], 0.0);
  Row zero;
  zero.m.s.precondmode = -1;
  zero.evaluate();
  zero.m.r.wg = 0.0;
  updatefii(zero.m.console, zero.m.s, zero.m.table, zero.m.work, zero.m.e, zero.m.r, zero.precm, 1);
  EXPECT_EQ(zero.m.s.fii2inew[3], 4.0);
}

TEST(Updatefii, MatrixModeAddsPairsInsideTheProfile) {
  // Row 5 starts at column 4: (3,3) and (5,5) are filled, (5,3) lies outside the profile.
  Row r;
  r.m.s.precondmode = 2;
  r.m.s.ffprecc[4] = 2;
  precsetup(r.m.console, r.m.s, r.precm);
  r.evaluate();
  EXPECT_EQ(r.precm.at(3, 3), 4.0);
  EXPECT_EQ(r.precm.at(5, 5), 25.0);
  EXPECT_EQ(r.precm.at(5, 4), 0.0);
  double sum = 0.0;
  for (int32_t p = 1; p <= r.precm.capacity; ++p) sum += r.precm.values[p];
  EXPECT_EQ(sum, 29.0);

  // With row 5 reaching back to column 3 the product enters too, once.
  Row wide;
  wide.m.s.precondmode = 2;
  wide.m.s.ffprecc[3] = 3;
  precsetup(wide.m.console, wide.m.s, wide.precm);
  wide.evaluate();
  EXPECT_EQ(wide.precm.at(5, 3), 10.0);
  EXPECT_EQ(wide.precm.at(3, 3), 4.0);
  EXPECT_EQ(wide.precm.at(5, 5), 25.0);

  // A locked element keeps its diagonal and no couplings.
  Row locked;
  locked.m.s.precondmode = 2;
  locked.m.s.ffprecc[3] = 3;
  locked.m.s.fftype[3] = -5;
  precsetup(locked.m.console, locked.m.s, locked.precm);
  locked.evaluate();
  EXPECT_EQ(locked.precm.at(5, 3), 0.0);
  EXPECT_EQ(locked.precm.at(3, 3), 4.0);
  EXPECT_EQ(locked.precm.at(5, 5), 25.0);

  // A matrix mode without a matrix set up takes nothing.
  Row unset;
  unset.m.s.precondmode = 2;
  unset.evaluate();
  EXPECT_EQ(unset.precm.capacity, 0);
}

TEST(Addtoinfmat, PlacesProductsInTheLayout) {
  HessianMatrix full;
  full.infmat = DenseMatrix(6, 6);
  addtoinfmat(full, 4, 4, 1.5, 1);
  EXPECT_EQ(full.infmat(4, 4), 3.0);
  addtoinfmat(full, 4, 4, 1.5, 0);
  EXPECT_EQ(full.infmat(4, 4), 4.5);
  addtoinfmat(full, 2, 5, 1.0, 0);
  EXPECT_EQ(full.infmat(5, 2), 1.0);
  EXPECT_EQ(full.infmat(2, 5), 1.0);

  // Columns from 10 on folded into bands of 5.
  HessianMatrix folded;
  folded.hesspackloc = 10;
  folded.hesspackwid = 5;
  folded.infmat = DenseMatrix(20, 14);
  addtoinfmat(folded, 12, 14, 1.0, 0);
  EXPECT_EQ(folded.infmat(14, 12), 1.0);
  EXPECT_EQ(folded.infmat(12, 14), 1.0);
  addtoinfmat(folded, 12, 16, 1.0, 0);  // different blocks
  addtoinfmat(folded, 3, 12, 2.0, 0);   // only the larger index lies in the folded part
  EXPECT_EQ(folded.infmat(12, 3), 2.0);
  EXPECT_EQ(folded.infmat(3, 12), 0.0);
  double sum = 0.0;
  for (double v : folded.infmat.v) sum += v;
  EXPECT_EQ(sum, 4.0);

  // The leading 3 x 3 part only.
  HessianMatrix part;
  part.hesspackloc = -3;
  part.infmat = DenseMatrix(3, 3);
  addtoinfmat(part, 3, 2, 1.0, 0);
  addtoinfmat(part, 4, 2, 1.0, 0);
  EXPECT_EQ(part.infmat(3, 2), 1.0);
  EXPECT_EQ(part.infmat(2, 3), 1.0);
  sum = 0.0;
  for (double v : part.infmat.v) sum += v;
  EXPECT_EQ(sum, 2.0);
}

TEST(Trueinfjaco, SecondDerivativesOfProducts) {
  FitModel m(1, 0, 1, 5, 6, 5);
  const double values[] = {2.0, 3.0, 5.0, 7.0, 11.0};
  for (int32_t k = 1; k <= 5; ++k) m.s.ff[k] = values[k - 1];
  m.s.ff[-1] = 4.0;
  HessianMatrix h;
  h.infmat = DenseMatrix(5, 5);
  const double t = 0.5;
  // f2 * f2: -2t on the diagonal.
  trueinfjaco(m.console, m.s, h, std::vector<int32_t>{2, 2}, t, 2);
  EXPECT_EQ(h.infmat(2, 2), -2.0 * t);
  // c * f2 * f3: -t c on (2,3) and (3,2), nothing for the constant.
  h.infmat = DenseMatrix(5, 5);
  trueinfjaco(m.console, m.s, h, std::vector<int32_t>{-1, 2, 3}, t, 3);
  EXPECT_EQ(h.infmat(2, 3), -t * 4.0);
  EXPECT_EQ(h.infmat(3, 2), -t * 4.0);
  double sum = 0.0;
  for (double v : h.infmat.v) sum += v;
  EXPECT_EQ(sum, -2.0 * t * 4.0);
  // f1 f2 f3 f4: each pair gets -t times the other two.
  h.infmat = DenseMatrix(5, 5);
  trueinfjaco(m.console, m.s, h, std::vector<int32_t>{1, 2, 3, 4}, 1.0, 4);
  EXPECT_EQ(h.infmat(2, 1), -35.0);
  EXPECT_EQ(h.infmat(3, 1), -21.0);
  EXPECT_EQ(h.infmat(4, 1), -15.0);
  EXPECT_EQ(h.infmat(3, 2), -14.0);
  EXPECT_EQ(h.infmat(4, 2), -10.0);
  EXPECT_EQ(h.infmat(4, 3), -6.0);
  EXPECT_EQ(h.infmat(1, 4), -15.0);
  // A single factor has no second derivative; an SE index is an internal error.
  h.infmat = DenseMatrix(5, 5);
  trueinfjaco(m.console, m.s, h, std::vector<int32_t>{3}, 1.0, 1);
  for (double v : h.infmat.v) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(m.ends([&] { trueinfjaco(m.console, m.s, h, std::vector<int32_t>{1, 6}, 1.0, 2); }), 2);
  EXPECT_EQ(
      m.log.str(),
      boxed({withint("* Illegal index value when calling trueinfjaco. Index value =", 6)}, true));
}

TEST(Expandterm, SubexpressionsAreExpandedIntoProducts) {
  // SE 4 = f2*f3 - f1. The product f1 * SE4 becomes f1*f2*f3 (t) and f1*f1 (-t).
  FitModel m(1, 0, 0, 3, 4, 4);
  m.build({7, 4, 2, 2, -1, 2, 3, 1, 1, 1, 1, 2, 1, 4});
  m.s.ff[1] = 2.0;
  m.s.ff[2] = 3.0;
  m.s.ff[3] = 5.0;
  FitState fs;
  fs.hessian.infmat = DenseMatrix(3, 3);
  const double t = 0.5;
  expandterm(m.console, m.s, m.table, fs, std::vector<int32_t>{1, 4}, 1, 2, 0, t);
  EXPECT_EQ(fs.hessian.infmat(2, 1), -t * 5.0);
  EXPECT_EQ(fs.hessian.infmat(3, 1), -t * 3.0);
  EXPECT_EQ(fs.hessian.infmat(3, 2), -t * 2.0);
  EXPECT_EQ(fs.hessian.infmat(1, 1), 2.0 * t);  // -(-t) twice

  // A product that grows beyond 30 factors ends the run with two lines in the log.
  std::vector<int32_t> idx(29, 1);
  idx.push_back(4);
  idx.push_back(4);
  EXPECT_EQ(m.ends([&] { expandterm(m.console, m.s, m.table, fs, idx, 1, 31, 0, t); }), 1);
  EXPECT_EQ(m.log.str(),
            " Expanded term size exceeds max allowed value          30\n"
            " when forming the true Hessian matrix\n");
}

TEST(Rotprecvalues, GathersTheBlocksAndAddsTheRotation) {
  // A is 2 x 2 at elements 1..4, B is 1 x 2 at elements 5..6.
  FitModel m(1, 0, 0, 6, 7, 6);
  Rotation rot;
  EXPECT_EQ(m.ends([&] { rotprecvalues(m.console, m.s, rot, 1); }), 2);
  EXPECT_EQ(m.log.str(),
            single("rotprecvalues called but rotational precond not initialized", true));

  rot.rotdimi = 2;
  rot.rotdimj = 1;
  rot.rotdimp = 2;
  rot.rota0 = 0;
  rot.rotb0 = 4;
  rot.allocate();
  const double f[] = {1, 2, 3, 4, 5, 6};
  const double steps[] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  const double diag[] = {1, 1, 2, 2, 3, 1};
  for (int32_t k = 1; k <= 6; ++k) {
    m.s.ff[k] = f[k - 1];
    m.s.ffstep[k] = steps[k - 1];
    m.s.fii2i[k] = diag[k - 1];
    m.s.ffslow[k] = 1.0;
  }
  rotprecvalues(m.console, m.s, rot, 1);
  EXPECT_EQ(rot.rotawg[1], 2.0);
  EXPECT_EQ(rot.rotawg[2], 4.0);
  EXPECT_EQ(rot.rotbwg[1], 4.0);
  // A = (1 2; 3 4) with row weights 2 and 4.
  EXPECT_EQ(rot.rotata(1, 1), 2.0 * 1 * 1 + 4.0 * 3 * 3);
  EXPECT_EQ(rot.rotata(1, 2), 2.0 * 1 * 2 + 4.0 * 3 * 4);
  EXPECT_EQ(rot.rotata(2, 2), 2.0 * 2 * 2 + 4.0 * 4 * 4);
  EXPECT_DOUBLE_EQ(rot.rotatastep(1, 2), 2.0 * 1 * 0.2 + 4.0 * 3 * 0.4);
  EXPECT_EQ(rot.rotbtb(1, 2), 4.0 * 5 * 6);
  EXPECT_DOUBLE_EQ(rot.rotbsteptb(2, 1), 4.0 * 0.6 * 5);

  // The rotation: ffstep(A(i,p)) += max(0.1, ffslow) * sum_q A(i,q) rotaarot(q,p).
  rot.rotaarot(1, 2) = 1.0;
  rot.rotaarot(2, 1) = -1.0;
  rot.rotbbrot(1, 2) = 0.5;
  m.s.ffslow[1] = 0.01;  // below the floor 0.1 (a single-precision tuning parameter)
  rotprecvalues(m.console, m.s, rot, 2);
  EXPECT_DOUBLE_EQ(m.s.ffstep[1], 0.1 + double(0.1f) * (2.0 * -1.0));
  EXPECT_DOUBLE_EQ(m.s.ffstep[2], 0.2 + 1.0 * 1.0);
  EXPECT_DOUBLE_EQ(m.s.ffstep[3], 0.3 + 4.0 * -1.0);
  EXPECT_DOUBLE_EQ(m.s.ffstep[4], 0.4 + 3.0);
  EXPECT_DOUBLE_EQ(m.s.ffstep[5], 0.5 + 6.0 * 0.5);  // sum_q B(1,q) rotbbrot(1,q)
  EXPECT_DOUBLE_EQ(m.s.ffstep[6], 0.6);
  EXPECT_EQ(m.s.ff[1], 1.0);

  // A block beyond the free elements fails the check of the diagonal.
  rot.rotb0 = 6;
  m.log.str("");
  EXPECT_EQ(m.ends([&] { rotprecvalues(m.console, m.s, rot, 1); }), 2);
  EXPECT_EQ(m.log.str(), single("fii2i problem in subr rotprecvalues", true));
}

}  // namespace
}  // namespace tulm::fit
