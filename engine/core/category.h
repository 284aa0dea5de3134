// The category table: 40 rows of mask, two-letter code and display name.
//
// Codes name categories in every engine file and are matched without regard
// to case. Display names can be changed by the engine configuration at run
// time, so the table lives in writable storage; changes are process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "obrix.h"
#include "thread_annotations.h"

namespace obrix {

// A display name: 32 characters and a terminator.
inline constexpr size_t kCategoryNameSize = 33;

// Guards the display names (g_categories[i].name). The daemon's workers build
// category texts while the main thread reads a new configuration that
// renames categories, so every read and write of a name goes through the
// functions below. It is held only while names are copied, never while
// anything else is called, so it cannot take part in a deadlock.
extern Mutex g_category_name_lock;

struct CategoryRow {
  uint32_t cat_lo;  // the category's bit in the low word, or 0
  uint32_t cat_hi;  // the category's bit in the high word, or 0
  char code[3];
  char name[kCategoryNameSize] GUARDED_BY(g_category_name_lock);
};

// The table itself, process-wide (once named `category`).
extern CategoryRow g_categories[OB_NUM_CATEGORIES];

// Renames the category whose code equals `code` (any case), process-wide; the
// name is cut to 32 characters. An unknown code changes nothing. Always OBERROK.
OB_RC change_category_name(const char* code, const char* name) EXCLUDES(g_category_name_lock);
// Copies the display name of category row `index` (0-39) into `out`, cut to
// size - 1 characters: the way to read one name while another thread may
// rename. An index outside the table gives an empty text.
void ob_category_name(int index, char* out, size_t size) EXCLUDES(g_category_name_lock);

// Every display name, as the calling thread last copied them: copied again,
// under the lock, only when a rename came since. For texts made on every
// request, which then share no lock.
struct CategoryNames {
  char names[OB_NUM_CATEGORIES][kCategoryNameSize];
};
const CategoryNames& ob_category_names() EXCLUDES(g_category_name_lock);

// Row index of a two-letter code (any case), or -1.
int ob_category_index(std::string_view code);
// Row index of the first row whose mask shares a bit with the value, or -1.
int ob_category_of_bits(uint32_t cat_lo, uint32_t cat_hi);
// True when row `index`'s code occurs anywhere in a category list such as
// "sx,gb" or "sxgb". Unlike single codes, lists are matched case-sensitively.
bool ob_category_in_list(int index, std::string_view list);

// What is wrong with a category list ("sx,gb", "sxgb") as the rules read it,
// in words, or an empty text when it says what it means: every two letters
// (commas or blanks between them or not) a known code in lower case. Since a
// list names a code wherever its letters occur, case-sensitively, "SX" names
// nothing, "sxx" names sx alone, and "mpsh" names ps as well as mp and sh.
struct CategoryListProblem {
  char text[160] = "";
  bool any() const { return text[0] != '\0'; }
};
CategoryListProblem ob_category_list_problem(std::string_view list);

}  // namespace obrix
