/*
 * Builds the benchmark problem in one constructor: it sets the counts, writes one equation per
 * data value into the model table, draws values and weights, then builds the model and allocates
 * the work arrays. Afterwards factors, steps, data and weights are copied from the 1-based run
 * state into 0-based dense vectors, so both sides start from equal numbers. The layout flag alters
 * the equation words and where B's elements lie, but not the shape of the dense copy.
 */
#include "bilinear_problem.h"

#include <malloc.h>

#include <cmath>
#include <random>

#include "model/model_build.h"

namespace tulm::bench {

namespace {

// Blocks that malloc serves by mmap are counted in hblkhd and not in uordblks, so large arrays
// show up only with both added.
std::size_t heapused() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

BilinearProblem::BilinearProblem(bool pooled_) : pooled(pooled_) {
  console.attachLog(&log);
  const std::size_t before = heapused();
  const int32_t nI = kRows, nJ = kCols, nP = kFactors;

  s.data1dim = nI * nJ;
  s.data2dim = 0;
  s.datadim = s.data1dim;
  s.numfc = 0;
  s.numffr = (nI + nJ) * nP;
  s.numfse1 = s.numffr + 1;
  s.numff2 = s.numffr;
  s.monitor = 100;
  model::allocme(console, s);

  // The equations, one per data value, as the equation commands write them.
  const int64_t words = pooled ? 6 : 3 + nP + 2 * nP;
  // A pooled equation takes 6 words, a separate one 3 + 8 + 16 = 27, so the 100000 equations end
  // at word 600010 or 2700010, within this size.
  table.modeldim = static_cast<int32_t>(words * s.datadim + 100);
  model::openModelTable(console, table, s);
  int32_t pos = 10;
  for (int32_t i = 1; i <= nI; ++i) {
    for (int32_t j = 1; j <= nJ; ++j) {
      const int32_t index = (i - 1) * nJ + j;
      table.setmodel(console, ++pos, 1);
      table.setmodel(console, ++pos, index);
      if (pooled) {
        table.setmodel(console, ++pos, 1);
        table.setmodel(console, ++pos, 2 + 100 * nP + 50);
        // One index per factor is enough because p runs over consecutive elements in this layout;
        // for i = 1, j = 1 they are 1 and 16001.
        table.setmodel(console, ++pos, aindex(i, 1));
        table.setmodel(console, ++pos, bindex(j, 1));
      } else {
        table.setmodel(console, ++pos, nP);
        for (int32_t p = 1; p <= nP; ++p) table.setmodel(console, ++pos, 2);
        for (int32_t p = 1; p <= nP; ++p) {
          table.setmodel(console, ++pos, aindex(i, p));
          table.setmodel(console, ++pos, bindex(j, p));
        }
      }
    }
  }
  model::closeModelTable(console, table, pos);

  // Values: a true model plus noise; the factors start away from it.
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  std::normal_distribution<double> noise(0.0, 0.05);
  std::vector<double> truth(static_cast<std::size_t>(s.numffr) + 1);
  for (int32_t k = 1; k <= s.numffr; ++k) {
    // Drawn in storage order, so both layouts share A but give B(j, p) different values.
    truth[static_cast<std::size_t>(k)] = unit(gen);
    s.ff[k] = truth[static_cast<std::size_t>(k)] * (1.0 + 0.1 * noise(gen));
  }
  for (int32_t i = 1; i <= nI; ++i)
    for (int32_t j = 1; j <= nJ; ++j) {
      const int32_t index = (i - 1) * nJ + j;
      double y = 0.0;
      for (int32_t p = 1; p <= nP; ++p)
        y += truth[static_cast<std::size_t>(aindex(i, p))] *
             truth[static_cast<std::size_t>(bindex(j, p))];
      s.aa[index] = static_cast<float>(y + noise(gen));
      s.errormodels[index] = -12;
      s.stddevt[index] = 0.1f;
      s.stddevu[index] = 0.0f;
      s.stddevv[index] = 0.05f;
      s.robustposi[index] = s.robustpos;
      s.robustnega[index] = s.robustneg;
      const double sd0 = 0.1 + 0.05 * std::fabs(static_cast<double>(s.aa[index]));
      // For a value of 8 the deviation is 0.1 + 0.05 * 8 = 0.5 and the weight 4.
      s.ee[index] = 1.0 / (sd0 * sd0);
      s.aastddev[index] = static_cast<float>(sd0);
    }

  model::modelbuild(console, s, table);
  work.allocate(console, s);
  for (int32_t k = 1; k <= s.numff2; ++k) s.ffstep[k] = 0.01 * noise(gen);
  s.gradnew.fill(0.0);
  s.dorob = 1;
  s.undersampleind = 1;
  // Read before the dense vectors grow, so their bytes stay out of the figure.
  footprint = heapused() - before;

  // The dense copy.
  a.resize(static_cast<std::size_t>(nI * nP));
  b.resize(static_cast<std::size_t>(nJ * nP));
  va.resize(a.size());
  vb.resize(b.size());
  ga.assign(a.size(), 0.0);
  gb.assign(b.size(), 0.0);
  for (int32_t i = 1; i <= nI; ++i)
    for (int32_t p = 1; p <= nP; ++p) {
      const std::size_t k = static_cast<std::size_t>((i - 1) * nP + p - 1);
      a[k] = s.ff[aindex(i, p)];
      va[k] = s.ffstep[aindex(i, p)];
    }
  for (int32_t j = 1; j <= nJ; ++j)
    for (int32_t p = 1; p <= nP; ++p) {
      const std::size_t k = static_cast<std::size_t>((j - 1) * nP + p - 1);
      // bindex absorbs the layout, so b is row-major in j either way.
      b[k] = s.ff[bindex(j, p)];
      vb[k] = s.ffstep[bindex(j, p)];
    }
  const std::size_t n = static_cast<std::size_t>(s.datadim);
  x.resize(n);
  sd.resize(n);
  w.resize(n);
  resi.assign(n, 0.0);
  ee.assign(n, 0.0);
  jac.assign(2 * static_cast<std::size_t>(nP), 0.0);
  information.assign(static_cast<std::size_t>((kRows + kCols) * kFactors), 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = s.aa[static_cast<int64_t>(k) + 1];
    w[k] = s.ee[static_cast<int64_t>(k) + 1];
  }
}

}  // namespace tulm::bench
