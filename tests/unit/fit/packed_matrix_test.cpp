#include "fit/packed_matrix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/console.h"
#include "test_support.h"

namespace tulm::fit {
namespace {

using testsupport::Sinks;

// Builds a packed matrix of order n with the given first columns and fills it from a dense
// symmetric matrix (only the profile is copied).
PackedMatrix packed(support::Console& console, const DenseMatrix& a,
                    const std::vector<int32_t>& firstcols) {
  const int32_t n = a.rows;
  int32_t count = 0;
  for (int32_t r = 1; r <= n; ++r) count += r - firstcols[static_cast<std::size_t>(r - 1)] + 1;
  PackedMatrix m;
  int32_t status = 0;
  maproini(m, n, count, count, 0, status);
  EXPECT_EQ(status, 0);
  mapropack(console, m, 0, 0);
  for (int32_t r = 1; r <= n; ++r)
    mapropack(console, m, r, firstcols[static_cast<std::size_t>(r - 1)], 0.0);
  for (int32_t r = 1; r <= n; ++r)
    for (int32_t c = m.firstcol[r]; c <= r; ++c) m.at(r, c) = a(r, c);
  return m;
}

// Column j of the inverse of the factorised matrix: forward solve with scaling, then the
// transposed back solve, applied to the unit vector e_j.
std::vector<double> inversecolumn(support::Console& console, const PackedMatrix& m, int32_t j) {
  std::vector<double> x(static_cast<std::size_t>(m.n), 0.0);
  x[static_cast<std::size_t>(j - 1)] = 1.0;
  maprolsol(console, m, -1, m.n, x);
  maproltsol(console, m, m.n, x, -1);
  return x;
}

TEST(PackedMatrix, RowsDefinedOutOfOrderGetDiagonalOnlyRowsBetween) {
  Sinks k;
  PackedMatrix m;
  int32_t status = 0;
  maproini(m, 5, 20, 20, 0, status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(m.fill, 1);
  EXPECT_EQ(m.maxfill, 1);
  EXPECT_EQ(m.lastrow, 1);
  EXPECT_EQ(m.free, 19);
  EXPECT_EQ(m.adjustcount, 0);
  mapropack(k.console, m, 4, 2);
  // Rows 2 and 3 hold their diagonal alone; row 4 runs from column 2 to 4.
  EXPECT_EQ(m.firstcol[2], 2);
  EXPECT_EQ(m.firstcol[3], 3);
  EXPECT_EQ(m.firstcol[4], 2);
  EXPECT_EQ(m.rowoff[2], 0);
  EXPECT_EQ(m.rowoff[3], 0);
  EXPECT_EQ(m.rowoff[4], 2);
  EXPECT_EQ(m.diagpos[2], 2);
  EXPECT_EQ(m.diagpos[3], 3);
  EXPECT_EQ(m.diagpos[4], 6);
  EXPECT_EQ(m.fill, 6);
  EXPECT_EQ(m.lastrow, 4);
  EXPECT_EQ(m.free, 14);
  // Giving an already defined row again with a narrower profile is accepted and changes nothing.
  mapropack(k.console, m, 4, 3);
  EXPECT_EQ(m.firstcol[4], 2);
  // Cutting back to two rows, then emptying.
  m.values[5] = 7.0;
  mapropack(k.console, m, 0, 2);
  EXPECT_EQ(m.lastrow, 2);
  EXPECT_EQ(m.fill, 2);
  EXPECT_EQ(m.values[5], 0.0);
  EXPECT_EQ(m.maxfill, 6);
  m.values[1] = 3.0;
  mapropack(k.console, m, 0, 0);
  EXPECT_EQ(m.lastrow, 1);
  EXPECT_EQ(m.fill, 1);
  EXPECT_EQ(m.values[1], 0.0);
}

TEST(PackedMatrix, StructureErrorsEndTheRunOnTheScreen) {
  struct Case {
    int32_t row, col;
    std::string line;
  } cases[] = {
      // Beyond the order of the matrix.
      {7, 7,
       " Internal error in calling mapropack. code, row, col, lastrow:           2"
       "           7           7           1\n"},
      // Widening a row already defined.
      {1, 0,
       " Internal error in calling mapropack. code, row, col, lastrow:           3"
       "           1           0           1\n"},
  };
  for (const Case& c : cases) {
    Sinks k;
    PackedMatrix m;
    int32_t status = 0;
    maproini(m, 5, 20, 20, 0, status);
    try {
      mapropack(k.console, m, c.row, c.col);
      ADD_FAILURE() << "no error for row " << c.row;
    } catch (const support::RunEnded& end) {
      EXPECT_EQ(end.status, 2);
    }
    EXPECT_EQ(k.screen.str(), c.line);
    EXPECT_EQ(k.log.str(), "");
  }
  // A profile that needs more than the capacity.
  Sinks k;
  PackedMatrix m;
  int32_t status = 0;
  maproini(m, 5, 4, 4, 0, status);
  EXPECT_THROW(mapropack(k.console, m, 3, 1), support::RunEnded);
  EXPECT_EQ(k.screen.str(),
            " Internal error in calling mapropack. code, row, col, lastrow:           5"
            "           3           1           1\n");
}

TEST(PackedMatrix, DiagonalMatrixFactorisesToInversePivots) {
  Sinks k;
  DenseMatrix a(4, 4);
  a(1, 1) = 2.0;
  a(2, 2) = 0.0;
  a(3, 3) = 4.0;
  a(4, 4) = 0.5;
  PackedMatrix m = packed(k.console, a, {1, 2, 3, 4});
  int32_t mode = -1;
  maprochol(k.console, m, 0, 4, mode);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(m.at(1, 1), 0.5);
  EXPECT_EQ(m.at(2, 2), 1.0);  // a zero row keeps the unit inverse pivot
  EXPECT_EQ(m.at(3, 3), 0.25);
  EXPECT_EQ(m.at(4, 4), 2.0);
  EXPECT_EQ(m.adjustcount, 0);
}

TEST(PackedMatrix, RaisedPivotsAreCountedAndTheSolvesInvertTheAdjustedMatrix) {
  // A = (1 2; 2 1). Row 2: L21 = 2, s = 4, a = 1.
  struct Case {
    int32_t mode;
    double inverse22;  // the stored inverse pivot of row 2
    double adjusted;   // the diagonal entry of the matrix that the factor represents
  } cases[] = {
      // h = 2: b = max(2s - a, 2s) = 8, d = 4 = s/|mode|.
      {-1, 0.25, 8.0},
      // h = 1.5: b = max(7, 6) = 7, d = 3 = s - a.
      {-2, 1.0 / 3.0, 7.0},
  };
  for (const Case& c : cases) {
    Sinks k;
    DenseMatrix a(2, 2);
    a(1, 1) = 1.0;
    a(2, 1) = a(1, 2) = 2.0;
    a(2, 2) = 1.0;
    PackedMatrix m = packed(k.console, a, {1, 1});
    int32_t mode = c.mode;
    maprochol(k.console, m, 0, 2, mode);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(m.adjustcount, 1);
    EXPECT_EQ(m.at(1, 1), 1.0);
    EXPECT_EQ(m.at(2, 1), 2.0);
    EXPECT_DOUBLE_EQ(m.at(2, 2), c.inverse22);
    // The inverse of (1 2; 2 b) is (b -2; -2 1) / (b - 4).
    const double det = c.adjusted - 4.0;
    std::vector<double> col1 = inversecolumn(k.console, m, 1);
    std::vector<double> col2 = inversecolumn(k.console, m, 2);
    EXPECT_NEAR(col1[0], c.adjusted / det, 1e-14);
    EXPECT_NEAR(col1[1], -2.0 / det, 1e-14);
    EXPECT_NEAR(col2[0], -2.0 / det, 1e-14);
    EXPECT_NEAR(col2[1], 1.0 / det, 1e-14);
  }
}

TEST(PackedMatrix, SolvesReproduceTheInverseOfRandomProfileMatrices) {
  std::mt19937 gen(12345);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    Sinks k;
    const int32_t n = 3 + trial % 6;
    std::vector<int32_t> firstcols(static_cast<std::size_t>(n));
    for (int32_t r = 1; r <= n; ++r)
      firstcols[static_cast<std::size_t>(r - 1)] = std::max(1, r - static_cast<int32_t>(gen() % 4));
    // A diagonally dominant symmetric matrix with that profile.
    DenseMatrix a(n, n);
    for (int32_t r = 1; r <= n; ++r)
      for (int32_t c = firstcols[static_cast<std::size_t>(r - 1)]; c < r; ++c)
        a(r, c) = a(c, r) = unit(gen);
    for (int32_t r = 1; r <= n; ++r) {
      double sum = 0.0;
      for (int32_t c = 1; c <= n; ++c)
        if (c != r) sum += std::fabs(a(r, c));
      a(r, r) = sum + 0.5 + std::fabs(unit(gen));
    }
    PackedMatrix m = packed(k.console, a, firstcols);
    int32_t mode = -3;
    maprochol(k.console, m, 0, n, mode);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(m.adjustcount, 0);
    DenseMatrix inv = a;
    gausinv8(n, inv);
    for (int32_t j = 1; j <= n; ++j) {
      std::vector<double> col = inversecolumn(k.console, m, j);
      for (int32_t i = 1; i <= n; ++i)
        EXPECT_NEAR(col[static_cast<std::size_t>(i - 1)], inv(i, j), 1e-12)
            << "trial " << trial << " (" << i << "," << j << ")";
    }
    // The forward solve with scaling gives z with z.z = g A^-1 g.
    std::vector<double> g(static_cast<std::size_t>(n));
    for (double& v : g) v = unit(gen);
    std::vector<double> z = g;
    maprolsol(k.console, m, -1, n, z);
    double zz = 0.0, gag = 0.0;
    for (int32_t i = 1; i <= n; ++i) {
      zz += z[static_cast<std::size_t>(i - 1)] * z[static_cast<std::size_t>(i - 1)];
      for (int32_t j = 1; j <= n; ++j)
        gag += g[static_cast<std::size_t>(i - 1)] * inv(i, j) * g[static_cast<std::size_t>(j - 1)];
    }
    EXPECT_NEAR(zz, gag, 1e-12 * std::fabs(gag) + 1e-14);
  }
}

TEST(PackedMatrix, ShadowRestoresTheAssembledMatrixForRefactorisation) {
  Sinks k;
  DenseMatrix a(3, 3);
  a(1, 1) = 4.0;
  a(2, 1) = a(1, 2) = 1.0;
  a(2, 2) = 3.0;
  a(3, 2) = a(2, 3) = -1.0;
  a(3, 3) = 2.0;
  PackedMatrix m = packed(k.console, a, {1, 1, 2});
  maproshadow(k.console, m, "put");
  int32_t mode = -1;
  maprochol(k.console, m, 0, 3, mode);
  EXPECT_NE(m.at(3, 3), 2.0);
  maproshadow(k.console, m, "get");
  EXPECT_EQ(m.at(1, 1), 4.0);
  EXPECT_EQ(m.at(2, 1), 1.0);
  EXPECT_EQ(m.at(3, 2), -1.0);
  EXPECT_EQ(m.at(3, 3), 2.0);

  try {
    maproshadow(k.console, m, "gex");
    ADD_FAILURE();
  } catch (const support::RunEnded& end) {
    EXPECT_EQ(end.status, 2);
  }
  EXPECT_EQ(k.screen.str(), " Internal error: Bad code when calling maproshadow:gex\n");
}

TEST(PackedMatrix, ToleranceRuleRecordsRowsAndFailuresInTheStatus) {
  Sinks k;
  // Two zero pivots are replaced and recorded: rows 1 and 2 give 1 + 10000.
  {
    DenseMatrix a(3, 3);
    a(3, 3) = 5.0;
    PackedMatrix m = packed(k.console, a, {1, 2, 3});
    int32_t mode = 1;
    maprochol(k.console, m, 0, 3, mode);
    EXPECT_EQ(mode, 10001);
    EXPECT_EQ(m.adjustcount, 2);
    const double h = 1.0 + 1000.0 * 2.220446e-16;
    EXPECT_DOUBLE_EQ(m.at(1, 1), (1.0 / (h - 1.0)) / 1e-10);
    EXPECT_DOUBLE_EQ(m.at(3, 3), 0.2);
  }
  // A replaced pivot of about 4.5e22 makes the next factor entry exceed 1e30: the factorisation
  // stops with that row recorded as a failure.
  {
    DenseMatrix a(2, 2);
    a(2, 1) = a(1, 2) = 1e10;
    a(2, 2) = 5.0;
    PackedMatrix m = packed(k.console, a, {1, 1});
    int32_t mode = 1;
    maprochol(k.console, m, 0, 2, mode);
    EXPECT_EQ(mode, -10001);
  }
}

TEST(PackedMatrix, CallsBeyondTheDefinedRowsAreInternalErrors) {
  Sinks k;
  PackedMatrix m;
  int32_t status = 0;
  maproini(m, 4, 10, 10, 0, status);
  mapropack(k.console, m, 2, 1);
  int32_t mode = -1;
  EXPECT_THROW(maprochol(k.console, m, 0, 3, mode), support::RunEnded);
  std::vector<double> x(4, 1.0);
  EXPECT_THROW(maprolsol(k.console, m, -1, 3, x), support::RunEnded);
  EXPECT_THROW(maproltsol(k.console, m, 2, x, 0), support::RunEnded);
  EXPECT_EQ(k.screen.str(),
            " Internal error in calling maprochol: stored dim < requested dim :           3"
            "           2\n"
            " Internal error in calling maprolsol: stored dim < requested dim :           3"
            "           2\n"
            " Internal error in calling maproltsol: bad parameter m0 =           0\n");
}

TEST(GaussJordan, InvertsInPlace) {
  DenseMatrix a(2, 2);
  a(1, 1) = 2.0;
  a(1, 2) = a(2, 1) = 1.0;
  a(2, 2) = 1.0;
  gausinv8(2, a);
  EXPECT_DOUBLE_EQ(a(1, 1), 1.0);
  EXPECT_DOUBLE_EQ(a(1, 2), -1.0);
  EXPECT_DOUBLE_EQ(a(2, 1), -1.0);
  EXPECT_DOUBLE_EQ(a(2, 2), 2.0);

  // A non-symmetric 3 x 3 matrix: the product with the original is the identity.
  DenseMatrix b(3, 3);
  const double values[3][3] = {{4, 1, 2}, {0.5, 3, -1}, {1, -2, 5}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) b(i, j) = values[i - 1][j - 1];
  DenseMatrix inv = b;
  gausinv8(3, inv);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double sum = 0.0;
      for (int l = 1; l <= 3; ++l) sum += b(i, l) * inv(l, j);
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-14);
    }
}

TEST(GaussJordan, RegularisedInverseStopsAtASmallPivot) {
  Sinks k;
  // Regularisation 0.5: diag(2, 1) becomes diag(3, 1.5), inverted to diag(1/3, 2/3).
  DenseMatrix a(2, 2);
  a(1, 1) = 2.0;
  a(2, 2) = 1.0;
  int32_t status = -1;
  gausinvreg(k.console, 2, a, 0.5, 1e-10, status);
  EXPECT_EQ(status, 0);
  EXPECT_DOUBLE_EQ(a(1, 1), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(a(2, 2), 2.0 / 3.0);

  // (1 1; 1 1): after the first step the second pivot is 0, below 1e-10 of its diagonal.
  DenseMatrix s(2, 2, 1.0);
  gausinvreg(k.console, 2, s, 0.0, 1e-10, status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(s(2, 2), 0.0);
}

}  // namespace
}  // namespace tulm::fit
