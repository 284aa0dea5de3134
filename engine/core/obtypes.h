// Type-set internals shared by the engine's units.
#pragma once

#include <cstdint>

#include "obrix.h"

namespace obrix {

inline constexpr uint32_t kCatLoMask = 0xFFFFFFFCu;  // categories 0-29
inline constexpr uint32_t kCatHiMask = 0xFFC00000u;  // categories 30-39
inline constexpr uint32_t kControlMask = 0x3FFFFFu;  // controls 1-22

// The 64-bit category mask of a (low, high) pair; 0 means no valid category.
// (Once named ob_cat2int.)
uint64_t ob_category_word(uint32_t cat_lo, uint32_t cat_hi);
// The control word bit of control number n; 0 means an invalid number.
// (Once named ob_cntl2int.)
uint32_t ob_control_bit(int n);

}  // namespace obrix
