// The tests' way into the engine's out-of-memory paths.
//
// The records of the policy store and the merged policies made when the
// store changes ask ob_allocation_fails() before they allocate; a test that
// arms the seam with n makes the n-th of those allocations from then on fail,
// once, and the seam is off again. One countdown for the whole process, so a
// test arms it just before the call it means.
#pragma once

namespace obrix {

// Arms the seam: the n-th allocation from now fails when n > 0; 0 disarms it.
void ob_fail_allocation(int n);

// True for the allocation the armed seam picked (which disarms it).
[[nodiscard]] bool ob_allocation_fails();

}  // namespace obrix
