// The category table: 40 rows of mask, two-letter code and display name.
//
// Codes name categories in every engine file and are matched without regard
// to case. Display names can be changed by the engine configuration at run
// time, so the table lives in writable storage; changes are process-wide.
#pragma once

#include <cstdint>
#include <string_view>

#include "obrix.h"

struct OB_CATEGORY {
  uint32_t cat_lo;  // the category's bit in the low word, or 0
  uint32_t cat_hi;  // the category's bit in the high word, or 0
  char code[3];
  char name[33];
};

extern OB_CATEGORY category[OB_NUM_CATEGORIES];

// Row index of a two-letter code (any case), or -1.
int ob_category_index(std::string_view code);
// Row index of the first row whose mask shares a bit with the value, or -1.
int ob_category_of_bits(uint32_t cat_lo, uint32_t cat_hi);
// True when row `index`'s code occurs anywhere in a category list such as
// "sx,gb" or "sxgb". Unlike single codes, lists are matched case-sensitively.
bool ob_category_in_list(int index, std::string_view list);
