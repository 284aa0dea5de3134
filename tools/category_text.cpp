// Category sets in words, through the engine's category table.
#include "category_text.h"

#include <cinttypes>
#include <cstdio>

#include "category.h"

namespace vetter {

// Turns a two-word category set into text by walking the table in order. The codes version clears
// each row's bits as it prints them, so what remains belongs to no row; the names version leaves
// such bits out.
std::string category_codes(uint32_t cat_lo, uint32_t cat_hi) {
  std::string out;
  for (const OB_CATEGORY& c : category) {
    if ((c.cat_lo & cat_lo) == 0 && (c.cat_hi & cat_hi) == 0) continue;
    out += out.empty() ? "" : ",";
    out += c.code;
    cat_lo &= ~c.cat_lo;
    cat_hi &= ~c.cat_hi;
  }
  if (cat_lo != 0 || cat_hi != 0) {
    char other[24];
    // High word first: cat_hi 1 with cat_lo 0 prints 0x0000000100000000.
    std::snprintf(other, sizeof other, "0x%016" PRIx64, uint64_t{cat_hi} << 32 | cat_lo);
    out += out.empty() ? "" : ",";
    out += other;
  }
  return out.empty() ? "-" : out;
}

std::string category_names(uint32_t cat_lo, uint32_t cat_hi) {
  std::string out;
  for (const OB_CATEGORY& c : category) {
    if ((c.cat_lo & cat_lo) == 0 && (c.cat_hi & cat_hi) == 0) continue;
    out += out.empty() ? "" : ", ";
    out += c.name;
  }
  return out;
}

}  // namespace vetter
