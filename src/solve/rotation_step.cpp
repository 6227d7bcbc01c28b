#include "solve/rotation_step.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fit/packed_matrix.h"
#include "fit/rotation.h"
#include "format/format.h"
#include "solve/minimiser.h"

namespace tulm::solve {

using fit::DenseMatrix;
using format::FormatItem;

namespace {

// The product X Y of two p x p matrices.
DenseMatrix product(const DenseMatrix& x, const DenseMatrix& y, int32_t p) {
  DenseMatrix z(p, p);
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = 1; j <= p; ++j) {
      double sum = 0.0;
      for (int32_t k = 1; k <= p; ++k) sum += x(i, k) * y(k, j);
      z(i, j) = sum;
    }
  return z;
}

// One block of the diagnostic listing: per row the pairs of X and Y scaled by 1e5 alpha0.
void listpairs(support::Console& con, const DenseMatrix& x, const DenseMatrix& y, int32_t p,
               double alpha0) {
  std::vector<FormatItem> items;
  for (int32_t i = 1; i <= p; ++i) {
    items.clear();
    for (int32_t j = 1; j <= p; ++j) {
      items.push_back(FormatItem::integer(std::llround(1e5 * alpha0 * x(i, j))));
      items.push_back(FormatItem::integer(std::llround(1e5 * alpha0 * y(i, j))));
    }
    static const format::Format pairs = *format::Format::parse("(100(I8,I6))");
    for (const std::string& record : format::writeFormatted(pairs, items).records)
      con.writeLog(record);
  }
  for (const std::string& record : format::formatRecords("(1X)", {})) con.writeLog(record);
}

}  // namespace

bool rotationstep(Context& ctx, double alpha0, int32_t cgsteps) {
  model::RunState& s = ctx.s;
  support::Console& con = ctx.console;
  fit::Rotation& rot = ctx.fit.rotation;
  const int32_t p = rot.rotdimp;

  // Gram matrices of the blocks and of their steps, inverted with a little regularisation.
  fit::rotprecvalues(con, s, rot, 1);
  for (int32_t i = 1; i <= p; ++i) {
    rot.rotata(i, i) *= 1.0001;
    rot.rotbtb(i, i) *= 1.0001;
  }
  fit::gausinv8(p, rot.rotata);
  fit::gausinv8(p, rot.rotbtb);

  // The rotation each block asks for; where the two ask for opposite rotations, a mix of both
  // is applied to both, each column summing to zero.
  rot.rotarot = product(rot.rotata, rot.rotatastep, p);
  rot.rotbrot = product(rot.rotbsteptb, rot.rotbtb, p);
  rot.rotaarot = DenseMatrix(p, p);
  rot.rotbbrot = DenseMatrix(p, p);
  const double mix = model::rotationmix(s);
  const double lag = model::rotationlag(s);
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = 1; j <= p; ++j) {
      if (j == i) continue;
      const double a = rot.rotarot(i, j);
      const double b = rot.rotbrot(i, j);
      if (a * b < 0.0) {
        const double c =
            std::fabs(b) <= std::fabs(a) ? (1.0 - mix) * a - mix * b : mix * a - (1.0 - mix) * b;
        rot.rotaarot(i, j) += c;
        rot.rotaarot(j, j) -= c;
        rot.rotbbrot(i, j) -= c;
        rot.rotbbrot(j, j) += c;
      } else if (cgsteps > 1) {
        rot.rotalagged(i, j) *= lag;
      }
    }

  double mx = 0.0;
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = 1; j <= p; ++j)
      mx = std::max({mx, std::fabs(rot.rotaarot(i, j)), std::fabs(rot.rotbbrot(i, j))});
  const double threshold = model::rotationthreshold(s);
  if (mx * alpha0 >= threshold) return false;

  const bool listing = model::diagnosticswitch(s) == model::kListRotation;
  if (listing) {
    double largest = 0.0;
    for (int32_t i = 1; i <= p; ++i)
      for (int32_t j = 1; j <= p; ++j)
        largest = std::max(largest, std::fabs(rot.rotarot(i, j) + rot.rotbrot(i, j)));
    for (const std::string& record : format::formatRecords(
             "(I8,F8.3)",
             {FormatItem::integer(s.itecnt), FormatItem::real8(0.5 * alpha0 * largest)}))
      con.writeLog(record);
    listpairs(con, rot.rotarot, rot.rotbrot, p, alpha0);
    listpairs(con, rot.rotaarot, rot.rotbbrot, p, alpha0);
  }
  // Nothing is rotated in the first C-G step after a restart, nor when there is no generator at
  // all (the blocks never asked for opposite rotations: the gain below would divide by zero).
  if (cgsteps <= 1 || mx == 0.0) return false;

  con.flagsAdd("X");
  double gain = threshold / (mx * alpha0);
  if (gain > model::rotationgaincap(s)) {
    con.flagsAdd("X");
    gain = model::rotationgaincap(s);
  }
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = 1; j <= p; ++j) {
      rot.rotalagged(i, j) = lag * rot.rotalagged(i, j) + (1.0 - lag) * rot.rotaarot(i, j);
      rot.rotalaggedabs(i, j) =
          lag * rot.rotalaggedabs(i, j) + (1.0 - lag) * std::fabs(rot.rotaarot(i, j));
    }
  if (listing) listpairs(con, rot.rotalagged, rot.rotalaggedabs, p, alpha0);

  // Only the generators that kept their sign over the lagged iterations are applied, scaled by
  // how consistently they did.
  for (int32_t i = 1; i <= p; ++i) {
    rot.rotaarot(i, i) = 0.0;
    rot.rotbbrot(i, i) = 0.0;
  }
  for (int32_t i = 1; i <= p; ++i)
    for (int32_t j = 1; j <= p; ++j) {
      if (j == i) continue;
      // A generator that has stayed zero has no sign to keep: it is not applied.
      const double lagabs = rot.rotalaggedabs(i, j);
      const double r = lagabs > 0.0 ? std::fabs(rot.rotalagged(i, j)) / lagabs : 0.0;
      const double f = r < 0.7 ? 0.0 : (r - 0.7) * 3.3333332 * gain;
      rot.rotaarot(i, j) *= f;
      rot.rotbbrot(i, j) *= f;
      rot.rotaarot(j, j) -= rot.rotaarot(i, j);
      rot.rotbbrot(j, j) -= rot.rotbbrot(i, j);
    }
  fit::rotprecvalues(con, s, rot, 2);
  return true;
}

}  // namespace tulm::solve
