/*
 * Subtracts pass counts kind by kind: a later count minus an earlier one gives the passes made
 * between them.
 */
#include "solve/summary.h"

namespace tulm::solve {

DataPasses operator-(const DataPasses& a, const DataPasses& b) {
  DataPasses d;
  // A kind without a line here would stay 0 in the difference and be missing from its total().
  d.start = a.start - b.start;
  d.gradient = a.gradient - b.gradient;
  d.reweight = a.reweight - b.reweight;
  d.restart = a.restart - b.restart;
  d.line = a.line - b.line;
  d.trial = a.trial - b.trial;
  d.diagnostic = a.diagnostic - b.diagnostic;
  d.ending = a.ending - b.ending;
  return d;
}

}  // namespace tulm::solve
