#include "driver/jacobian_output.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "fit/error_models.h"
#include "fit/fit_state.h"
#include "fit/fitted_values.h"
#include "fit/true_hessian.h"
#include "format/format.h"
#include "io/file_table.h"
#include "model/allocation.h"

namespace tulm::driver {

using format::FormatItem;
using model::RunState;

namespace {

constexpr std::string_view kJacobianRecord = "(1X,I7,1X,I6,1X,G17.8)";

// A record that cannot be written to the Jacobian file ends the run.
[[noreturn]] void jacowritefails(support::Console& console, int32_t unit) {
  console.fasolerrori("*/ Error when trying to write the Jacobian to file # ", unit);
  console.fasolerror0("*| It might be exceeding max_rec_length when writing to one line,");
  console.fasolerror0("*| or writing so much that the disk becomes full?");
  console.fatal0("*\\ using the (real?) format   " + std::string(kJacobianRecord));
}

// The layout of the Hessian of this task: dim1 rows, dim2 columns, and the data values 1..neq
// that enter it.
struct Layout {
  int32_t dim1 = 0;
  int64_t dim2 = 0;
  int32_t neq = 0;
};

// Dimensions and equation count of the Hessian, with their messages; the user errors end the run.
Layout hessianlayout(support::Console& con, const RunState& s) {
  Layout l;
  con.message0(s.truehess > 0 ? "Starting to assemble the true Hessian matrix"
                              : "Starting to assemble the approximate Hessian matrix");
  const int32_t loc = s.hesspackloc;
  if (loc == 0) {
    con.messagei("The full (square) Hessian matrix, of dimension", s.numffr);
  } else if (loc < 0) {
    const int32_t m = -loc;
    if (m > s.numffr) con.fatali("Dimension for partial Hessian is too large", m);
    con.messagei("A partial (square) matrix, includes elements 1 to", m);
  } else {
    // The folded columns are placed by their position modulo the band width: a band needs at
    // least one column.
    if (s.hesspackwid < 1)
      con.fatali("Width of the folded band of the Hessian must be at least 1, it is",
                 s.hesspackwid);
  }
  const fit::HessianShape shape = fit::hessianshape(s);
  l.dim1 = shape.rows;
  l.dim2 = shape.cols;
  if (loc > 0) {
    con.messagei("Omitting some elements. Output size is", l.dim1);
    con.messagef("(A,I8)", {FormatItem::text("by"), FormatItem::integer(l.dim2)});
  }
  if (s.lasthdatadim > s.datadim)
    con.fatali("Number of equations, requested for Hessian, is too large", s.lasthdatadim);
  l.neq = s.datadim;
  if (s.lasthdatadim >= 1) {
    l.neq = s.lasthdatadim;
    con.messagei("Omitting some equations from Hessian. Only using equations 1 to", l.neq);
  }
  return l;
}

// The matrix for the layout: allocated at the first use and kept for later tasks, cleared when
// it is used again with the same dimensions. false when the Hessian has been switched off.
bool hessianstorage(support::Console& con, RunState& s, fit::HessianMatrix& h, const Layout& l) {
  fit::DenseMatrix& m = h.infmat;
  if (m.rows == 0) {
    bool ok = l.dim2 >= 1 && l.dim2 <= std::numeric_limits<int32_t>::max();
    if (ok) {
      try {
        m = fit::DenseMatrix(l.dim1, static_cast<int32_t>(l.dim2));
      } catch (const std::bad_alloc&) {
        ok = false;
      } catch (const std::length_error&) {
        ok = false;
      }
    }
    if (!ok) {
      m = fit::DenseMatrix();
      con.messagei("* Could not allocate space for Hessian, error code=", model::kNoMemory);
      s.dohess = 0;
      return false;
    }
    con.messagef("(A,I8)", {FormatItem::text("Allocated space for the Hessian matrix, size ="),
                            FormatItem::integer(int64_t{l.dim1} * l.dim2)});
  } else if (m.rows != l.dim1 || m.cols != l.dim2) {
    con.message0("* Dimensions of Hessian have been changed. Cannot compute the Hessian");
    s.dohess = 0;
    return false;
  } else {
    std::fill(m.v.begin(), m.v.end(), 0.0);
  }
  h.hesspackloc = s.hesspackloc;
  h.hesspackwid = s.hesspackwid;
  return true;
}

// The second-derivative terms of equation e (extracted with its factor list into the fit's
// workspace and evaluated into r): each term with t = weight x residual, negated for a
// subtracted term.
void secondderivatives(support::Console& con, RunState& s, model::ModelTable& table,
                       fit::FitState& fs, const fit::Equation& e, const fit::Residual& r) {
  const int32_t* codes = e.words + e.first + 1;
  const int32_t* ffinds = fs.work.ffinds.base() + 1;
  int32_t pos = 0;
  for (int32_t k = 0; k < e.terms; ++k) {
    const int32_t code = codes[k];
    const int32_t size = std::abs(code);
    double t = r.wg * r.res;
    if (code < 0) t = -t;
    const std::span<const int32_t> idx(ffinds + pos, static_cast<std::size_t>(size));
    if (s.subexpressions) {
      fit::expandterm(con, s, table, fs, idx, 1, size, 0, t);
    } else {
      fit::trueinfjaco(con, s, fs.hessian, idx, t, size);
    }
    pos += size;
  }
}

// Elements held at a limit: their squared gradient, weighted by gradtoinf, on their diagonal entry.
void limitterms(support::Console& con, RunState& s, fit::HessianMatrix& h) {
  const int32_t loc = h.hesspackloc;
  const int32_t wid = h.hesspackwid;
  fit::DenseMatrix& m = h.infmat;
  int32_t count = 0;
  for (int32_t k = 1; k <= s.numffr; ++k) {
    const int32_t key = s.fftype[k];
    if (key != 0 && key != -1) continue;
    const double g = s.gradnew[k];
    bool held = std::fabs((s.ff[k] - static_cast<double>(s.fflow[k])) * g) < 1e-6;
    if (!held && key == -1)
      held = std::fabs((s.ff[k] - static_cast<double>(s.ffhigh[k])) * g) < 1e-6;
    if (!held) continue;
    const double v = g * g * s.gradtoinf;
    if (loc == 0 || (loc > 0 && k < loc)) {
      m(k, k) += v;
    } else if (loc > 0) {
      m(k, loc + (k - loc) % wid) += v;
    } else if (k <= -loc) {
      m(k, k) += v;
    }
    ++count;
  }
  if (count > 0 && s.gradtoinf != 0.0)
    con.messagei("Number of constraints modifying the Hessian:", count);
}

}  // namespace

void truehessiancheck(support::Console& console, const RunState& s,
                      const model::ModelTable& table) {
  if (s.dohess <= 0 || s.truehess <= 0) return;
  if (s.nestedse != 0) {
    console.fasolerror0("*/ The current TULM cannot compute true Hessian if ");
    console.fatal0("*\\ SE factors are defined based on other SE factors");
  }
  // The expansion takes every SE element as the plain sum of its terms; a special function of
  // that sum has second derivatives that the expansion does not give.
  if (!s.subexpressions) return;
  const int32_t* w = table.words();
  for (int32_t j = s.numfse1; j <= s.numff2; ++j) {
    if (s.equf3[j] <= 0 || s.seusecount[j] == 0) continue;
    if (w[s.equf3[j] - 2] != static_cast<int32_t>(model::EquFlag::Normal)) {
      console.fasolerror0("*/ The current TULM cannot compute true Hessian if ");
      console.fatal0("*\\ SE factors are special functions (exp, inv, ...) of their terms");
    }
  }
}

void jacohessoutput(support::Console& con, RunState& s, model::ModelTable& table, fit::FitState& fs,
                    io::FileTable* files) {
  fit::HessianMatrix& h = fs.hessian;

  if (s.dojaco > 0) con.message0("Starting to assemble and write the Jacobian matrix");
  Layout l;
  if (s.dohess > 0) {
    l = hessianlayout(con, s);
    if (hessianstorage(con, s, h, l)) truehessiancheck(con, s, table);
  }
  if (s.dojaco <= 0 && s.dohess <= 0) return;

  // The Jacobian file must still be open for writing (the callback section may have changed it).
  const bool jaco = s.dojaco > 0;
  std::optional<format::Format> record;
  if (jaco) {
    if (files == nullptr) con.ifatal0("File status table not initialized");
    files->checkfil(con, s.dojaco, static_cast<int32_t>(io::FileOp::Write));
    record = format::Format::parse(kJacobianRecord);
  }
  const bool hess = s.dohess > 0;
  const bool truehess = hess && s.truehess > 0;
  const int32_t dim1 = l.dim1;

  // Every weight recomputed without down-weighting and without counting outliers; the weights
  // stay in force afterwards.
  fit::meqqsetup(s, 0, 0);
  int64_t items = 0;
  const int32_t last = jaco ? s.datadim : l.neq;
  FormatItem values[3];
  fit::WeightTotals weights = fit::WeightTotals::from(s);
  fit::EquationWork& work = fs.work;
  fit::Equation e;
  for (int32_t i = 1; i <= last; ++i) {
    fit::extractequ(s, table, work, e, i, 1, 2);
    if (e.reject || e.qislinear) continue;
    const fit::Residual r = fit::meqq(con, s, work, e, weights, 1, 2, i);
    if (r.reject || r.wg == 0.0) continue;
    fit::jrowpack(con, s, table, work, e, i);
    const double w = r.wg;
    const double rootw = std::sqrt(w);
    const bool inhess = hess && i <= l.neq;
    const int32_t* list = work.jrowi.base();
    const double* jrowd = work.jrowd.base();
    for (int32_t k = 1; k <= work.jrowcnt; ++k) {
      const int32_t j = list[k];
      const double d = jrowd[j];
      if (s.hesspackloc == 0 && (j < 1 || j > s.numffr))
        con.ifatali("Jaco/Hessian indexing error, data #:", i);
      if (jaco && d != 0.0) {
        ++items;
        values[0] = FormatItem::integer(i);
        values[1] = FormatItem::integer(j);
        values[2] = FormatItem::real8(rootw * d);
        if (!files->write(con, s.dojaco, *record, values).ok) jacowritefails(con, s.dojaco);
      }
      if (!inhess || j > dim1) continue;
      const double v = w * d;
      if (v == 0.0) continue;
      fit::addtoinfmat(h, j, j, v * d, 0);
      for (int32_t m = 1; m < k; ++m) {
        const int32_t j2 = list[m];
        const double d2 = jrowd[j2];
        if (j2 <= dim1 && d2 != 0.0) fit::addtoinfmat(h, j, j2, d2 * v, 0);
      }
    }
    if (truehess && i <= l.neq) secondderivatives(con, s, table, fs, e, r);
  }

  weights.store(s);
  if (hess) limitterms(con, s, h);
  if (jaco) {
    const std::optional<format::Format> empty = format::Format::parse("(1X)");
    if (!files->write(con, s.dojaco, *empty, {}).ok) jacowritefails(con, s.dojaco);
    con.messagef("(A,I8)",
                 {FormatItem::text("# of items in jaco file ="), FormatItem::integer(items)});
  }
}

}  // namespace tulm::driver
