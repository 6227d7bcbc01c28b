// The Hessian of the fit's output: its layout (full, partial or folded), the placement of a
// product in it, and the second-derivative terms of the true Hessian, with the products of SE
// factor elements expanded into products of free and constant elements.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fit/packed_matrix.h"

namespace tulm::support {
class Console;
}

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {

struct FitState;

// The Hessian of the fit's output with its layout: hesspackloc 0 the full matrix, -m its
// leading m x m part, +p columns from p on folded into a band of hesspackwid columns.
struct HessianMatrix {
  DenseMatrix infmat;
  int32_t hesspackloc = 0;
  int32_t hesspackwid = 0;
};

// The rows and columns of the Hessian in the layout set by hesspackloc and hesspackwid: the full
// matrix numffr x numffr (0), the leading m x m part (-m), or numffr rows with the columns from
// p on folded into a band, p + hesspackwid - 1 columns (+p).
struct HessianShape {
  int32_t rows = 0;
  int64_t cols = 0;
};
HessianShape hessianshape(const model::RunState& s);

// Largest number of factors of one product expanded through SE elements for the true Hessian.
inline constexpr int32_t kMaxExpandedTerm = 30;

// Adds v to the Hessian at (j1, j2) and, off the diagonal or with both != 0, at its mirror,
// following the folded layout; products outside the layout are dropped.
void addtoinfmat(HessianMatrix& h, int32_t j1, int32_t j2, double v, int32_t both);

// Adds -t times the second derivatives of the product of ff(idx(1..n)) to the Hessian; constant
// factor elements (negative indices) enter the products only.
void trueinfjaco(support::Console& console, const model::RunState& s, HessianMatrix& h,
                 std::span<const int32_t> idx, double t, int32_t n);

// Expands the SE factor elements of the product idx(1..n) (from position pos, with exbuffer(1..len)
// holding the expansion of the positions before) into products of free and constant elements and
// adds the second-derivative terms of each.
void expandterm(support::Console& console, const model::RunState& s, const model::ModelTable& table,
                FitState& fs, std::span<const int32_t> idx, int32_t pos, int32_t n, int32_t len,
                double t);

}  // namespace tulm::fit
