// The category table in words, for the tools. Codes never change and are read
// from the table directly; display names may be renamed by a configuration
// at any time, so they are read only through the engine's own copy of them,
// taken under its lock (vetter-squid and vetter-client name categories on
// every answer, so the copy is remade only after a rename).
#include <cinttypes>
#include <cstdio>

#include "category.h"
#include "toolkit.h"

using namespace obrix;

namespace vetter {
namespace {

bool holds(int row, uint32_t cat_lo, uint32_t cat_hi) {
  return (g_categories[row].cat_lo & cat_lo) != 0 || (g_categories[row].cat_hi & cat_hi) != 0;
}

}  // namespace

std::vector<Category> category_table() {
  const CategoryNames& names = ob_category_names();
  std::vector<Category> rows;
  rows.reserve(OB_NUM_CATEGORIES);
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    rows.push_back(
        {g_categories[i].cat_lo, g_categories[i].cat_hi, g_categories[i].code, names.names[i]});
  }
  return rows;
}

int category_index(std::string_view code) { return ob_category_index(code); }

std::string category_codes(uint32_t cat_lo, uint32_t cat_hi) {
  std::string out;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!holds(i, cat_lo, cat_hi)) continue;
    out += out.empty() ? "" : ",";
    out += g_categories[i].code;
    cat_lo &= ~g_categories[i].cat_lo;
    cat_hi &= ~g_categories[i].cat_hi;
  }
  if (cat_lo != 0 || cat_hi != 0) {
    char other[24];
    std::snprintf(other, sizeof other, "0x%016" PRIx64, uint64_t{cat_hi} << 32 | cat_lo);
    out += out.empty() ? "" : ",";
    out += other;
  }
  return out.empty() ? "-" : out;
}

std::string category_names(uint32_t cat_lo, uint32_t cat_hi) {
  const CategoryNames& names = ob_category_names();
  std::string out;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!holds(i, cat_lo, cat_hi)) continue;
    out += out.empty() ? "" : ", ";
    out += names.names[i];
  }
  return out;
}

}  // namespace vetter
