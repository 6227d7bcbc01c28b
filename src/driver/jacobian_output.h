// The Jacobian and Hessian output at the end of a task: the weighted Jacobian of the fitted model,
// one non-zero element per record, to the Jacobian file, and the information matrix of the fit
// (the approximate J'WJ or the true Hessian with the second-derivative terms of the model) in the
// full, partial or folded layout, with the terms of the elements that sit at their limits. The
// rows of the Hessian are written to the Hessian file when the post-processing section begins.
#pragma once

namespace tulm::support {
class Console;
}

namespace tulm::model {
struct RunState;
struct ModelTable;
}  // namespace tulm::model

namespace tulm::fit {
struct FitState;
}

namespace tulm::io {
struct FileTable;
}

namespace tulm::driver {

// Runs inside the task report, after the outlier messages, when dojaco > 0 or dohess > 0: the
// dimensions and the storage of the Hessian, the pass over the data values with the weights
// recomputed without down-weighting, the limit terms and the closing record of the Jacobian file.
// A changed layout or a failed allocation switches the Hessian off (dohess = 0) with an alert.
// files: the script's file table, which holds the Jacobian file.
void jacohessoutput(support::Console& console, model::RunState& s, model::ModelTable& table,
                    fit::FitState& fs, io::FileTable* files);

// The true Hessian expands the SE factor elements of a term as plain sums of their terms: it is
// refused (the run ends) when an SE equation references other SE factor elements or applies a
// special function (exp, inv, ...) to its sum. Nothing happens unless dohess and truehess are
// both positive.
void truehessiancheck(support::Console& console, const model::RunState& s,
                      const model::ModelTable& table);

}  // namespace tulm::driver
