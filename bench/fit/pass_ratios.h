// Each pass over the data values that the fit runs in chunks (Q, the gradient with the weights in
// force and with new weights, the line model), on the bilinear problem of
// bench/bilinear_problem.h in both layouts, against a plain loop doing the same arithmetic on
// dense arrays: the ratios on one thread, and each pass's speed-up on 2 and 4 threads.
#pragma once

namespace tulm::bench {

void passratios();

}  // namespace tulm::bench
