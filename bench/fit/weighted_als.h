// The reference solver of the fit benchmark: weighted alternating non-negative least squares for
// X(i, j) ~ sum over p of A(i, p) * B(j, p), with a weight per data value. Each half-sweep solves,
// for every row of A (then of B), a small non-negative least-squares problem exactly by the
// active-set method of Lawson and Hanson on its normal equations.
#pragma once

#include <cstdint>
#include <vector>

namespace tulm::bench {

struct WeightedData {
  int32_t rows = 0;       // I: rows of A
  int32_t cols = 0;       // J: rows of B
  int32_t factors = 0;    // P
  std::vector<double> x;  // I x J, row i major
  std::vector<double> w;  // weights, same layout
};

// Q = sum of w (x - A B')^2; a is I x P and b is J x P, both row major.
double weightedq(const WeightedData& d, const std::vector<double>& a, const std::vector<double>& b);

// Minimises 1/2 z'Gz - h'z over z >= 0 for a symmetric positive semi-definite n x n matrix G
// (row major), n at most 16. z receives the solution.
void nnls(int32_t n, const double* g, const double* h, double* z);

struct AlsResult {
  std::vector<double> a, b;
  double q = 0.0;
  int32_t sweeps = 0;
  bool converged = false;  // stopped by the relative decrease, not by the sweep limit
};

// Sweeps (all rows of A, then all rows of B, then Q) from the given start until a sweep lowers Q
// by less than reltol * Q, or maxsweeps sweeps. With trace, after each sweep its Q and the
// wall-clock seconds since the start go to trace(q, seconds).
struct AlsTrace {
  std::vector<double> q, seconds;
};
AlsResult weightedals(const WeightedData& d, std::vector<double> a, std::vector<double> b,
                      double reltol, int32_t maxsweeps, AlsTrace* trace = nullptr);

}  // namespace tulm::bench
