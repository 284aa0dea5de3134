// Judging one request on a worker: the verdict and the URL's categories.
#pragma once

#include "request.h"

namespace vetter {

// Fills `r.result` and `r.categories`, tracing as a worker does.
void judge(Request& r);

}  // namespace vetter
