// The Jacobian and Hessian files of a fitted model against quantities computed here from the data
// and the fitted factor values: the Jacobian entries are sqrt(w) times the derivatives of the
// fitted values; the approximate Hessian is J'J of the written Jacobian; the true Hessian is the
// Hessian of Q/2 with the weights held fixed; the partial and folded layouts are the placements
// of the full matrix; a limited pass and the limit terms add what they should.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "driver/run_script.h"

namespace tulm::driver {
namespace {

using testsupport::ScriptRun;
using Matrix = std::vector<std::vector<double>>;

struct Entry {
  int i;
  int j;
  double v;
};

// The blocks of a Jacobian file, one per task, each ended by an empty record ("(1X)" writes an
// empty line).
std::vector<std::vector<Entry>> jacobianBlocks(const std::string& text) {
  std::vector<std::vector<Entry>> blocks(1);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Entry e{};
    if (std::sscanf(line.c_str(), "%d %d %lf", &e.i, &e.j, &e.v) == 3) {
      blocks.back().push_back(e);
    } else {
      EXPECT_EQ(line.find_first_not_of(' '), std::string::npos) << line;
      blocks.emplace_back();
    }
  }
  EXPECT_TRUE(blocks.back().empty()) << "the last block is not ended by an empty record";
  blocks.pop_back();
  return blocks;
}

// The matrices of a Hessian file: one record per row, each matrix ended by an empty record.
std::vector<Matrix> hessianBlocks(const std::string& text) {
  std::vector<Matrix> blocks(1);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(' ') == std::string::npos) {
      blocks.emplace_back();
      continue;
    }
    std::istringstream row(line);
    std::vector<double> values;
    double v;
    while (row >> v) values.push_back(v);
    blocks.back().push_back(values);
  }
  EXPECT_TRUE(blocks.back().empty()) << "the last matrix is not ended by an empty record";
  blocks.pop_back();
  return blocks;
}

// J'J over the data values 1..last of a Jacobian block, n x n.
Matrix jtj(const std::vector<Entry>& jac, int n, int last = 1 << 30) {
  Matrix m(n, std::vector<double>(n, 0.0));
  for (const Entry& a : jac)
    for (const Entry& b : jac)
      if (a.i == b.i && a.i <= last) m[a.j - 1][b.j - 1] += a.v * b.v;
  return m;
}

// Entry (a, b) of two symmetric matrices agree to the precision of the written Hessian (7
// significant digits, "G15.7"), measured against the size of the rows and columns involved.
void expectSameMatrix(const Matrix& got, const Matrix& want, double rel, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  const std::size_t n = want.size();
  for (std::size_t a = 0; a < n; ++a) {
    ASSERT_EQ(got[a].size(), n) << what << " row " << a + 1;
    for (std::size_t b = 0; b < n; ++b) {
      const double scale = std::sqrt(std::fabs(want[a][a] * want[b][b])) + 1e-300;
      EXPECT_NEAR(got[a][b], want[a][b], rel * scale)
          << what << " (" << a + 1 << "," << b + 1 << ")";
    }
  }
}

// ---- A bilinear model: DX(i,j) = AA(i,1) BB(j,1) + AA(i,2) BB(j,2), sd 0.05 ----

constexpr int kRows = 8;
constexpr int kCols = 5;
constexpr int kFree = 2 * kRows + 2 * kCols;  // AA: 1..16, BB: 17..26

// Data from A = ((1, 0), (0, 1), (0.5 + 0.15 i, 1.3 - 0.1 i) ...), B = ((1 + 0.1 j, 0.2 + 0.15 j))
// with a little noise, written with three decimals.
std::string bilinearData() {
  std::ostringstream out;
  char buffer[32];
  for (int i = 1; i <= kRows; ++i) {
    const double a1 = i == 1 ? 1.0 : i == 2 ? 0.0 : 0.5 + 0.15 * i;
    const double a2 = i == 1 ? 0.0 : i == 2 ? 1.0 : 1.3 - 0.1 * i;
    for (int j = 1; j <= kCols; ++j) {
      const double y =
          a1 * (0.9 + 0.1 * j) + a2 * (0.2 + 0.15 * j) + 0.01 * ((i * 7 + j * 3) % 7 - 3);
      std::snprintf(buffer, sizeof buffer, "%.3f ", y);
      out << buffer;
    }
    out << '\n';
  }
  return out.str();
}

int aIndex(int i, int k) {
  return (i - 1) * 2 + k;
}
int bIndex(int j, int k) {
  return 2 * kRows + (j - 1) * 2 + k;
}

// The script; `hessian` is the Hessian command, `defines` more settings. Data value (3,2) is an
// outlier that the robust fit down-weights; BB(1,1) is held at its lower limit 1.2.
std::string bilinearScript(const std::string& hessian, const std::string& defines = "") {
  return "##TULM bilinear model\n"
         "section> defines;\n"
         "defarr maindata, DX[8,5]; defarr freefact, AA[8,2]; defarr freefact, BB[5,2];\n"
         "monitor = 50;\n"
         "openfile 11, 'jacobian.txt', W, 'unknown', 200;\n"
         "openfile 12, 'hessian.txt', W, 'unknown', 2000;\n"
         "jacobian 11;\n" +
         hessian + "\n" + defines +
         "section!;\n"
         "section> equations;\n"
         "openfile 10, 'data.txt', R, 'old', 200; read 10, ' ', DX[0,0]; closefile 10;\n"
         "DX[3,2] = DX[3,2] + 1.5;\n"
         "for> ii = 1:1:8; for> jj = 1:1:5;\n"
         "  equ> DX[ii,jj], C1 = 0.05, errmod = -12;\n"
         "    for> kk = 1:1:2; term> pos; @ AA[ii,kk]; @ BB[jj,kk]; term!; for!;\n"
         "  equ!;\n"
         "for!; for!;\n"
         "section!;\n"
         "section> preproc;\n"
         "AA.fkey[0,0] = lolimit; BB.fkey[0,0] = lolimit;\n"
         "for> ii = 1:1:8; for> kk = 1:1:2; AA[ii,kk] = 0.6 + 0.05 * ii + 0.1 * kk; for!; for!;\n"
         "for> jj = 1:1:5; for> kk = 1:1:2; BB[jj,kk] = 0.9 - 0.05 * jj + 0.1 * kk; for!; for!;\n"
         "AA[1,1] = 1; AA.fkey[1,1] = locked; AA.fkey[1,2] = masked;\n"
         "AA[2,2] = 1; AA.fkey[2,2] = locked; AA.fkey[2,1] = masked;\n"
         "BB.flow[1,1] = 1.2; BB[1,1] = 1.3;\n"
         "section!;\n"
         "section> postproc;\nsection!;\nsection> callback;\nsection!;\n";
}

struct Bilinear {
  ScriptRun run;
  std::vector<std::vector<Entry>> jac;
  std::vector<Matrix> hess;

  explicit Bilinear(const std::string& hessian, const std::string& defines = "")
      : run(bilinearScript(hessian, defines), {{"data.txt", bilinearData()}}) {
    EXPECT_EQ(run.status, 0) << run.screen.str();
    jac = jacobianBlocks(run.file("jacobian.txt"));
    hess = hessianBlocks(run.file("hessian.txt"));
  }
  double ff(int k) { return run.state().ff[k]; }
};

// The Jacobian file holds, for every data value, sqrt(w) times each non-zero derivative of its
// fitted value, in data order and element order, with w = 1/sd^2 recomputed without the robust
// down-weighting (the outlier's row has the full weight too). The approximate Hessian is J'J of
// that file.
TEST(JacobianOutput, ApproximateHessianIsJtJOfTheWrittenJacobian) {
  Bilinear r("hessian 12, ' ', 0, 0;");
  ASSERT_EQ(r.jac.size(), 1u);
  ASSERT_EQ(r.hess.size(), 1u);
  ASSERT_NE(r.run.state().robust, 0);
  EXPECT_GT(r.run.state().outliercountpos, 0) << "the fit should have down-weighted an outlier";

  // The expected records, computed from the fitted factors.
  const double rootw = 1.0 / static_cast<double>(0.05f);
  std::vector<Entry> want;
  for (int i = 1; i <= kRows; ++i)
    for (int j = 1; j <= kCols; ++j) {
      const int data = (i - 1) * kCols + j;
      std::vector<Entry> row;
      for (int k = 1; k <= 2; ++k) {
        row.push_back({data, aIndex(i, k), rootw * r.ff(bIndex(j, k))});
        row.push_back({data, bIndex(j, k), rootw * r.ff(aIndex(i, k))});
      }
      std::sort(row.begin(), row.end(), [](const Entry& a, const Entry& b) { return a.j < b.j; });
      for (const Entry& e : row)
        if (e.v != 0.0) want.push_back(e);
    }
  const std::vector<Entry>& got = r.jac[0];
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t n = 0; n < want.size(); ++n) {
    EXPECT_EQ(got[n].i, want[n].i) << "record " << n + 1;
    EXPECT_EQ(got[n].j, want[n].j) << "record " << n + 1;
    EXPECT_NEAR(got[n].v, want[n].v, 1e-7 * std::fabs(want[n].v)) << "record " << n + 1;
  }
  // The masked AA(1,2) is zero: no record for the BB(j,2) of the first row.
  for (const Entry& e : got) EXPECT_FALSE(e.i <= kCols && (e.j == bIndex(e.i, 2))) << e.i;

  expectSameMatrix(r.hess[0], jtj(got, kFree), 1e-6, "approximate Hessian");
}

// A Hessian over the data values 1..7 only is J'J of the Jacobian records of those values, while
// the Jacobian file still covers every value.
TEST(JacobianOutput, LimitedPassTakesOnlyTheFirstDataValues) {
  Bilinear r("hessian 12, ' ', 0, 0, 0, 0, 7;");
  ASSERT_EQ(r.jac.size(), 1u);
  EXPECT_EQ(r.jac[0].back().i, kRows * kCols);
  EXPECT_NE(r.run.screen.str().find(
                " Omitting some equations from Hessian. Only using equations 1 to       7\n"),
            std::string::npos);
  ASSERT_EQ(r.hess.size(), 1u);
  expectSameMatrix(r.hess[0], jtj(r.jac[0], kFree, 7), 1e-6, "Hessian of values 1..7");
  // Rows of elements that only data values beyond 7 reach are zero: AA(3,.) to AA(8,.).
  for (int k = aIndex(3, 1); k <= aIndex(kRows, 2); ++k)
    for (int c = 0; c < kFree; ++c) EXPECT_EQ(r.hess[0][k - 1][c], 0.0) << k << "," << c + 1;
}

// The limit terms: with gradtoinf = 0.5 the element held at its lower limit, BB(1,1), gets
// 0.5 * gradnew^2 on its diagonal; the free elements, whose gradients vanish at the solution,
// get next to nothing.
TEST(JacobianOutput, ElementAtItsLimitGetsItsSquaredGradient) {
  Bilinear plain("hessian 12, ' ', 0, 0;");
  Bilinear limited("hessian 12, ' ', 0, 0.5;");
  ASSERT_EQ(plain.hess.size(), 1u);
  ASSERT_EQ(limited.hess.size(), 1u);
  const int held = bIndex(1, 1);
  EXPECT_EQ(limited.ff(held), static_cast<double>(1.2f));
  const double g = limited.run.state().gradnew[held];
  ASSERT_GT(std::fabs(g), 1.0) << "the limit should hold the element against its gradient";
  Matrix want = plain.hess[0];
  want[held - 1][held - 1] += 0.5 * g * g;
  expectSameMatrix(limited.hess[0], want, 1e-6, "Hessian with the limit term");
  EXPECT_EQ(plain.run.screen.str().find("Number of constraints modifying the Hessian:"),
            std::string::npos);
  EXPECT_NE(limited.run.screen.str().find("Number of constraints modifying the Hessian:"),
            std::string::npos);
}

// The partial matrix is the leading m x m part of the full one. The folded layout with start p
// and band width W keeps columns 1..p-1 of every row, mirrors the pairs below p, and puts the
// pairs of two elements from p on into the band when both lie in the same block of W elements
// counted from p, at column p + (position in the block).
TEST(JacobianOutput, PartialAndFoldedLayoutsPlaceTheFullMatrix) {
  Bilinear full("hessian 12, ' ', 1, 0.5;");
  Bilinear partial("hessian 12, ' ', 1, 0.5, -9, 0;");
  // The runner raises a folding start by one at the start of the task: 14 becomes 15.
  Bilinear folded("hessian 12, ' ', 1, 0.5, 14, 4;");
  ASSERT_EQ(full.hess.size(), 1u);
  ASSERT_EQ(partial.hess.size(), 1u);
  ASSERT_EQ(folded.hess.size(), 1u);
  const Matrix& h = full.hess[0];

  ASSERT_EQ(partial.hess[0].size(), 9u);
  for (int a = 0; a < 9; ++a) {
    ASSERT_EQ(partial.hess[0][a].size(), 9u);
    for (int b = 0; b < 9; ++b) EXPECT_EQ(partial.hess[0][a][b], h[a][b]) << a + 1 << "," << b + 1;
  }

  const int p = 15;
  const int w = 4;
  const Matrix& f = folded.hess[0];
  ASSERT_EQ(f.size(), static_cast<std::size_t>(kFree));
  for (int r = 1; r <= kFree; ++r) {
    ASSERT_EQ(f[r - 1].size(), static_cast<std::size_t>(p + w - 1)) << "row " << r;
    for (int c = 1; c <= p + w - 1; ++c) {
      double want = 0.0;
      if (c < p) {
        want = h[r - 1][c - 1];
      } else if (r >= p) {
        const int partner = p + (r - p) / w * w + (c - p);
        if (partner <= kFree) want = h[r - 1][partner - 1];
      }
      EXPECT_EQ(f[r - 1][c - 1], want) << "folded (" << r << "," << c << ")";
    }
  }
}

// ---- A model with a plain SE element and constant factors ----
// DX(i) = FF1 SE(i) - C(i) FF2 FF3 + U(i) FF3 FF3 + V(i) FF4 + T(i) FF2 + W(i) FF5, sd 0.05, with
// the SE element SE(i) = 1 + T(i) FF4. Its second derivatives (T, -C, 2U) are not combinations of
// its first ones, so the residual terms of the true Hessian do not vanish at the minimum.

constexpr int kValues = 8;
struct Point {
  double x, t, c, u, v, w;
};
const Point kPoints[kValues] = {
    {2.2040, 0.25, 0.50, 0.40, 1.50, 0.30}, {1.4500, 0.50, 2.00, 1.00, 0.80, 0.80},
    {2.1090, 0.75, 1.40, 0.60, 1.00, 0.55}, {3.4280, 1.00, 0.80, 1.20, 1.20, 0.30},
    {2.4140, 1.25, 2.30, 0.80, 1.40, 0.80}, {2.4830, 1.50, 1.70, 0.40, 0.70, 0.55},
    {3.9520, 1.75, 1.10, 1.00, 0.90, 0.30}, {4.1910, 2.00, 0.50, 0.60, 1.10, 0.80},
};

std::string seData() {
  std::ostringstream out;
  for (const Point& p : kPoints)
    out << p.x << ' ' << p.t << ' ' << p.c << ' ' << p.u << ' ' << p.v << ' ' << p.w << '\n';
  return out.str();
}

std::string seScript(int truehess) {
  return "##TULM plain SE element\n"
         "section> defines;\n"
         "defarr maindata, DX[8]; defarr freefact, FF[5]; defarr sefact, SE[8];\n"
         "defarr constfact, ON[1]; defarr constfact, TT[8]; defarr constfact, CC[8];\n"
         "defarr constfact, UU[8]; defarr constfact, VV[8]; defarr constfact, WW[8];\n"
         "defarr scriptdata, XT[8,6];\n"
         "robust = 0; monitor = 50;\n"
         "openfile 11, 'jacobian.txt', W, 'unknown', 200;\n"
         "openfile 12, 'hessian.txt', W, 'unknown', 200;\n"
         "jacobian 11;\n"
         "hessian 12, ' ', " +
         std::to_string(truehess) +
         ", 0.5;\n"
         "section!;\n"
         "section> equations;\n"
         "openfile 10, 'data.txt', R, 'old', 200; read 10, ' ', XT[0,0]; closefile 10;\n"
         "ON[1] = 1;\n"
         "for> ii = 1:1:8;\n"
         "  DX[ii] = XT[ii,1]; TT[ii] = XT[ii,2]; CC[ii] = XT[ii,3]; UU[ii] = XT[ii,4];\n"
         "  VV[ii] = XT[ii,5]; WW[ii] = XT[ii,6];\n"
         "  seequ> normal, SE[ii]; term> pos; @ ON[1]; term!;\n"
         "    term> pos; @ TT[ii]; @ FF[4]; term!; seequ!;\n"
         "  equ> DX[ii], C1 = 0.05, errmod = -12;\n"
         "    term> pos; @ FF[1]; @ SE[ii]; term!;\n"
         "    term> neg; @ CC[ii]; @ FF[2]; @ FF[3]; term!;\n"
         "    term> pos; @ UU[ii]; @ FF[3]; @ FF[3]; term!;\n"
         "    term> pos; @ VV[ii]; @ FF[4]; term!;\n"
         "    term> pos; @ TT[ii]; @ FF[2]; term!;\n"
         "    term> pos; @ WW[ii]; @ FF[5]; term!;\n"
         "  equ!;\n"
         "for!;\n"
         "section!;\n"
         "section> preproc;\n"
         "FF[1] = 1; FF[2] = 1; FF[3] = 1; FF[4] = 1; FF[5] = 1;\n"
         "section!;\n"
         "section> postproc;\nsection!;\nsection> callback;\nsection!;\n";
}

// Q of the model at f(1..5), from the data values as the run holds them (single precision) and
// the weight 1/0.05^2 (single precision sd), which no part of this model changes.
double seQ(const double* f) {
  const double sd = static_cast<float>(0.05);
  const double w = 1.0 / (sd * sd);
  double q = 0.0;
  for (const Point& p : kPoints) {
    const double y = f[1] * (1.0 + p.t * f[4]) - p.c * f[2] * f[3] + p.u * f[3] * f[3] +
                     p.v * f[4] + p.t * f[2] + p.w * f[5];
    const double r = static_cast<double>(static_cast<float>(p.x)) - y;
    q += w * r * r;
  }
  return q;
}

// The true Hessian is the matrix of second derivatives of Q/2 with respect to the free elements,
// at the fitted values and with the weights held fixed, that is J'WJ - sum of w r d2y; here it
// is checked against central second differences of Q/2 computed from the data. The approximate
// Hessian of the same fit is J'J of its Jacobian file and differs from it by the residual terms.
TEST(JacobianOutput, TrueHessianIsTheSecondDerivativeOfHalfQ) {
  ScriptRun exact(seScript(1), {{"data.txt", seData()}});
  ASSERT_EQ(exact.status, 0) << exact.screen.str();
  EXPECT_NE(exact.screen.str().find(" Starting to assemble the true Hessian matrix\n"),
            std::string::npos);
  const std::vector<Matrix> hess = hessianBlocks(exact.file("hessian.txt"));
  const std::vector<std::vector<Entry>> jac = jacobianBlocks(exact.file("jacobian.txt"));
  ASSERT_EQ(hess.size(), 1u);
  ASSERT_EQ(jac.size(), 1u);

  double f[6];
  for (int k = 1; k <= 5; ++k) f[k] = exact.state().ff[k];
  EXPECT_NEAR(f[3], 0.9, 0.1) << "the fit should reach the minimum near the generating values";

  Matrix second(5, std::vector<double>(5));
  for (int a = 1; a <= 5; ++a)
    for (int b = 1; b <= 5; ++b) {
      const double ha = 1e-4 * std::max(1.0, std::fabs(f[a]));
      const double hb = 1e-4 * std::max(1.0, std::fabs(f[b]));
      auto q = [&](double da, double db) {
        double g[6];
        std::copy(f, f + 6, g);
        g[a] += da;
        g[b] += db;
        return seQ(g);
      };
      second[a - 1][b - 1] =
          0.5 * (q(ha, hb) - q(ha, -hb) - q(-ha, hb) + q(-ha, -hb)) / (4.0 * ha * hb);
    }
  expectSameMatrix(hess[0], second, 1e-6, "true Hessian against second differences of Q/2");

  // The residual terms make a difference far beyond the precision of the file.
  const Matrix approx = jtj(jac[0], 5);
  double largest = 0.0;
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 5; ++b)
      largest = std::max(largest, std::fabs(hess[0][a][b] - approx[a][b]) /
                                      std::sqrt(approx[a][a] * approx[b][b]));
  EXPECT_GT(largest, 1e-3);

  ScriptRun approximate(seScript(0), {{"data.txt", seData()}});
  ASSERT_EQ(approximate.status, 0) << approximate.screen.str();
  const std::vector<Matrix> hess0 = hessianBlocks(approximate.file("hessian.txt"));
  ASSERT_EQ(hess0.size(), 1u);
  expectSameMatrix(hess0[0], approx, 1e-6, "approximate Hessian");
}

// A true Hessian asked for only by the callback section, after the task start has checked the
// model, is refused at the end of the task with the same user error, not an internal error of
// the expansion: here an SE element is defined through another SE element.
TEST(JacobianOutput, TrueHessianOfNestedSeElementsIsRefusedAlsoFromTheCallback) {
  const std::string script =
      "##TULM nested SE elements\n"
      "section> defines;\n"
      "defarr maindata, DA[3]; defarr freefact, FF[2]; defarr sefact, SE[2];\n"
      "defarr constfact, CT[3];\n"
      "robust = 0; monitor = 50;\n"
      "openfile 12, 'hessian.txt', W, 'unknown', 200;\n"
      "section!;\n"
      "section> equations;\n"
      "seequ> normal, SE[1]; term> pos; @ FF[1]; @ FF[2]; term!; seequ!;\n"
      "seequ> normal, SE[2]; term> pos; @ SE[1]; term!; term> pos; @ FF[2]; term!; seequ!;\n"
      "for> ii = 1:1:3; CT[ii] = ii; DA[ii] = 1 + ii;\n"
      "  equ> DA[ii], C1 = 0.1, errmod = -12; term> pos; @ CT[ii]; @ SE[2]; term!; equ!;\n"
      "for!;\n"
      "section!;\n"
      "section> preproc;\nFF[1] = 1; FF[2] = 1;\nsection!;\n"
      "section> postproc;\nsection!;\n"
      "section> callback;\nhessian 12, ' ', 1, 0.5;\nsection!;\n";
  ScriptRun r(script);
  EXPECT_EQ(r.status, 1);
  const std::string screen = r.screen.str();
  EXPECT_NE(screen.find(" Starting to assemble the true Hessian matrix\n"), std::string::npos)
      << screen;
  EXPECT_NE(screen.find(" */ The current TULM cannot compute true Hessian if\n"
                        " *\\ SE factors are defined based on other SE factors\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("INTERNAL ERROR"), std::string::npos);
}

}  // namespace
}  // namespace tulm::driver
