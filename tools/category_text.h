// Category sets in words, for the tools: the two-letter codes or the display
// names of the engine's category table, in table order.
#pragma once

#include <cstdint>
#include <string>

namespace vetter {

// "sx,gb" for a set; "-" for none. Bits that are no category follow as one
// 0x... value.
std::string category_codes(uint32_t cat_lo, uint32_t cat_hi);
// "Sex, Gambling" (the current display names); "" for none.
std::string category_names(uint32_t cat_lo, uint32_t cat_hi);

}  // namespace vetter
