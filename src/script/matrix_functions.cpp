// The matrix functions of the script language: two-index arrays taken as matrices for products
// with optional weights, the regularised inverse, row and diagonal scalings and weighted column
// correlations; and Rotprecond, which sets up the rotational preconditioning of the fit.
//
// A matrix lives only for the call that creates it. It is filled from its array row by row (the
// storage order of a two-index array), or column by column in the transposed orientation, and
// the result is written back row by row.
#include <cmath>
#include <new>
#include <stdexcept>
#include <vector>

#include "fit/packed_matrix.h"
#include "fit/rotation.h"
#include "model/allocation.h"
#include "script/arrays.h"
#include "script/block_functions.h"
#include "script/expressions.h"
#include "script/variables.h"

namespace tulm::script {

namespace {

using fit::DenseMatrix;

enum class Orientation { normal, transposed };

// The matrix of a resolved two-index array reference; with load, filled with the array's values.
DenseMatrix creatematr(ScriptEnv& env, ArrRef& ref, Orientation orientation, bool load) {
  Script& s = env.script;
  support::Console& con = env.console;
  const auto a = static_cast<std::size_t>(ref.code);
  const std::string& ident = s.arrays.ident(ref.code);
  const int32_t numinds = s.arrays.arrsnuminds[a];
  if (numinds != 2) {
    con.fasolerror0("*/ In a matrix operation, the dimension of " + ident);
    con.fatali("*\\ should be = 2. Now it is =", numinds);
  }
  const int32_t d1 = s.arrays.arr1[a][2];
  const int32_t d2 = s.arrays.arr1[a][3];
  const bool normal = orientation == Orientation::normal;
  DenseMatrix m;
  try {
    m = DenseMatrix(normal ? d1 : d2, normal ? d2 : d1);
  } catch (const std::bad_alloc&) {
    con.ifatal0("Memory allocation fails for matrix " + ident);
  } catch (const std::length_error&) {
    con.ifatal0("Memory allocation fails for matrix " + ident);
  }
  if (!load) return m;
  checkbuffersize(s, ref.spectype, ref.elemcount);
  const double* b = &s.blockbuffer[1];
  getarrvalue(env, ref, &s.blockbuffer[1]);
  for (int32_t i = 1; i <= d1; ++i)
    for (int32_t j = 1; j <= d2; ++j) {
      const double v = *b++;
      if (normal)
        m(i, j) = v;
      else
        m(j, i) = v;
    }
  return m;
}

// Writes the matrix back into its array, row by row.
void writematr(ScriptEnv& env, ArrRef& ref, const DenseMatrix& m) {
  Script& s = env.script;
  checkbuffersize(s, ref.spectype, ref.elemcount);
  double* b = &s.blockbuffer[1];
  for (int32_t i = 1; i <= m.rows; ++i)
    for (int32_t j = 1; j <= m.cols; ++j) *b++ = m(i, j);
  setarrvalue(env, ref, &s.blockbuffer[1]);
}

// The weight code: the parameter's value truncated toward zero. It is only compared, so a value
// beyond the integer range needs no conversion.
double weightcode(ScriptEnv& env, Node* node) {
  return std::trunc(getvalue(env, node));
}

// Reads the weight block into the first block buffer.
const double* readweights(ScriptEnv& env, ArrRef& ref) {
  Script& s = env.script;
  checkbuffersize(s, ref.spectype, ref.elemcount);
  getarrvalue(env, ref, &s.blockbuffer[1]);
  return &s.blockbuffer[1];
}

// Mmxm, Mmtxm and Mxcorrel: C = A'·diag(weights)·B with A' = A (Mmxm) or its transpose; Mxcorrel
// then divides each element by the norms of the weighted column of A and column of B.
void matrixproduct(ScriptEnv& env, Node* p, int32_t code) {
  support::Console& con = env.console;
  ArrRef& cref = arrinfo(env, p);
  DenseMatrix c = creatematr(env, cref, Orientation::normal, false);
  const Orientation ao = code == bfMmxm ? Orientation::normal : Orientation::transposed;
  DenseMatrix a = creatematr(env, arrinfo(env, p->next), ao, true);
  DenseMatrix b = creatematr(env, arrinfo(env, p->next->next), Orientation::normal, true);
  if (a.cols != b.rows || c.rows != a.rows || c.cols != b.cols)
    con.fatal0("Matrix multiplication: incompatible matrix dimensions");

  if (Node* wnode = p->next->next->next; wnode != nullptr) {
    ArrRef& wref = arrinfo(env, wnode);
    if (wref.elemcount != b.rows)
      con.fatal0("Matrix multiplication: incompatible dimension of weight vector");
    const double wc = weightcode(env, wnode->next);
    const double* w = readweights(env, wref);
    for (int32_t k = 1; k <= b.rows; ++k) {
      const double wk = w[k - 1];
      if (wc < 0 ? !(wk > 0) : !(wk >= 0))
        con.fatal0("Matrix multiplication: Bad weight coefficient in block W");
      const double f = wc == -1   ? 1.0 / std::sqrt(wk)
                       : wc == 1  ? std::sqrt(wk)
                       : wc == -2 ? 1.0 / wk
                                  : wk;
      for (int32_t i = 1; i <= a.rows; ++i) a(i, k) *= f;
      for (int32_t j = 1; j <= b.cols; ++j) b(k, j) *= f;
    }
  }

  for (int32_t j = 1; j <= c.cols; ++j)
    for (int32_t i = 1; i <= c.rows; ++i) {
      double sum = 0.0;
      for (int32_t k = 1; k <= a.cols; ++k) sum += a(i, k) * b(k, j);
      c(i, j) = sum;
    }

  if (code == bfMxcorrel) {
    // A zero column has no direction; its correlations are given as 0 rather than 0/0.
    std::vector<double> anorm(static_cast<std::size_t>(a.rows) + 1);
    std::vector<double> bnorm(static_cast<std::size_t>(b.cols) + 1);
    for (int32_t i = 1; i <= a.rows; ++i) {
      double sum = 0.0;
      for (int32_t k = 1; k <= a.cols; ++k) sum += a(i, k) * a(i, k);
      anorm[static_cast<std::size_t>(i)] = std::sqrt(sum);
    }
    for (int32_t j = 1; j <= b.cols; ++j) {
      double sum = 0.0;
      for (int32_t k = 1; k <= b.rows; ++k) sum += b(k, j) * b(k, j);
      bnorm[static_cast<std::size_t>(j)] = std::sqrt(sum);
    }
    for (int32_t j = 1; j <= c.cols; ++j)
      for (int32_t i = 1; i <= c.rows; ++i) {
        const double d = anorm[static_cast<std::size_t>(i)] * bnorm[static_cast<std::size_t>(j)];
        c(i, j) = d != 0.0 ? c(i, j) / d : 0.0;
      }
  }
  writematr(env, cref, c);
}

// Mminv(C, A, t, r): C = the inverse of A, the diagonal raised by the factor 1 + r and the
// elimination stopped at a pivot below t times its diagonal; the value is the step at which it
// stopped, 0 for a complete inversion.
double mminv(ScriptEnv& env, Node* p) {
  support::Console& con = env.console;
  ArrRef& cref = arrinfo(env, p);
  DenseMatrix c = creatematr(env, cref, Orientation::normal, false);
  DenseMatrix a = creatematr(env, arrinfo(env, p->next), Orientation::normal, true);
  if (a.rows != a.cols || c.rows != c.cols || c.rows != a.rows)
    con.fatal0("Mminv: Error in matrix dimensions");
  const double tol = getvalue(env, p->next->next);
  const double reg = getvalue(env, p->next->next->next);
  c = a;
  int32_t status = 0;
  fit::gausinvreg(con, c.rows, c, reg, tol, status);
  writematr(env, cref, c);
  return status;
}

// Mrowscale(C, A, W, code): row i of A scaled by a factor from W(i).
void mrowscale(ScriptEnv& env, Node* p) {
  support::Console& con = env.console;
  ArrRef& cref = arrinfo(env, p);
  DenseMatrix c = creatematr(env, cref, Orientation::normal, false);
  const DenseMatrix a = creatematr(env, arrinfo(env, p->next), Orientation::normal, true);
  Node* wnode = p->next->next;
  ArrRef& wref = arrinfo(env, wnode);
  if (c.rows != a.rows || c.cols != a.cols || wref.elemcount != a.rows)
    con.fatal0("Matrix row scaling: incompatible dimensions");
  const double wc = weightcode(env, wnode->next);
  const double* w = readweights(env, wref);
  for (int32_t i = 1; i <= a.rows; ++i) {
    const double wi = w[i - 1];
    if (wc < 0 && !(wi > 0)) con.fatal0("Matrix row scaling: Bad weight coefficient in block W");
    const double f = wc == -1 ? 1.0 / wi : wc == -2 ? 1.0 / (wi * wi) : wc == 2 ? wi * wi : wi;
    for (int32_t j = 1; j <= a.cols; ++j) c(i, j) = f * a(i, j);
  }
  writematr(env, cref, c);
}

// Mdiagscale(C, A): C(i, j) = A(i, j) / sqrt(A(i, i) A(j, j)), a covariance matrix into a
// correlation matrix.
void mdiagscale(ScriptEnv& env, Node* p) {
  support::Console& con = env.console;
  ArrRef& cref = arrinfo(env, p);
  DenseMatrix c = creatematr(env, cref, Orientation::normal, false);
  const DenseMatrix a = creatematr(env, arrinfo(env, p->next), Orientation::normal, true);
  if (a.rows != a.cols || c.rows != c.cols || c.rows != a.rows)
    con.fatal0("Matrix diagonal scaling: incompatible dimensions");
  for (int32_t i = 1; i <= a.rows; ++i)
    if (!(a(i, i) > 0)) con.fatal0("Matrix diagonal scaling: diagonal elements must be > 0");
  for (int32_t j = 1; j <= a.cols; ++j)
    for (int32_t i = 1; i <= a.rows; ++i) c(i, j) = a(i, j) / std::sqrt(a(i, i) * a(j, j));
  writematr(env, cref, c);
}

// Rotprecond(A, B): the fit rotates the free factor blocks A (I x P) and B (J x P) jointly.
// The rotation reads and changes the factor elements at the blocks' storage positions as free
// factor elements, so both arrays must be free factor arrays read without a specifier.
void rotprecond(ScriptEnv& env, Node* p) {
  support::Console& con = env.console;
  const Arrays& t = env.script.arrays;
  ArrRef& aref = arrinfo(env, p);
  if (env.rotation == nullptr) con.ifatal0("Rotational preconditioning not available");
  fit::Rotation& rot = *env.rotation;
  if (rot.rotdimi > 0) {
    con.fasolerror0("*/ Function Rotprecond cannot be called a second");
    con.fatal0("*\\ time during the execution of the script");
  }
  if (env.state.repeat > 1) {
    con.fasolerror0("*/ Function Rotprecond cannot be called after");
    con.fatal0("*\\ the first task has already been executed");
  }
  ArrRef& bref = arrinfo(env, p->next);
  if (aref.spectype != typeFreeFact || bref.spectype != typeFreeFact)
    con.fatal0("* Function Rotprecond: factor matrices must be free factor arrays");
  const auto a = static_cast<std::size_t>(aref.code);
  const auto b = static_cast<std::size_t>(bref.code);
  const int32_t dimi = t.arr1[a][2];
  const int32_t dimp = t.arr1[a][3];
  const int32_t dimj = t.arr1[b][2];
  if (t.arr1[b][3] != dimp) con.fatal0("* Function Rotprecond: Incompatible factor matrices");
  rot.rotdimi = dimi;
  rot.rotdimp = dimp;
  rot.rotdimj = dimj;
  rot.rota0 = t.arrsorigs[a];
  rot.rotb0 = t.arrsorigs[b];
  try {
    rot.allocate();
  } catch (const std::bad_alloc&) {
    con.ifatali("* ERROR: Memory allocation fails in \"Rotprecond\", code=", model::kNoMemory);
  } catch (const std::length_error&) {
    con.ifatali("* ERROR: Memory allocation fails in \"Rotprecond\", code=", model::kNoMemory);
  }
  // The rotational preconditioning is selected at once and in the script's "precmode" too, so
  // that the copy of "precmode" into the run state at the end of the section keeps the choice;
  // an assignment to "precmode" later in the section still decides.
  env.state.precondmode = -2;
  setvar(env, svPrecmode, -2.0);
}

}  // namespace

double matrixfunction(ScriptEnv& env, Node* p, int32_t code) {
  switch (code) {
    case bfMmtxm:
    case bfMmxm:
    case bfMxcorrel:
      matrixproduct(env, p, code);
      return 0;
    case bfMminv:
      return mminv(env, p);
    case bfRotprecond:
      rotprecond(env, p);
      return 0;
    case bfMrowscale:
      mrowscale(env, p);
      return 0;
    case bfMdiagscale:
      mdiagscale(env, p);
      return 0;
    default:
      env.console.ifatal0("Bad function code");
  }
}

}  // namespace tulm::script
