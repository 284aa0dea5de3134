// The category table: 40 rows of mask, two-letter code and display name, and
// OB_SetCategories, which turns a list of codes into category bits, and
// OB_CategoryCode, which turns a bit back into its code.
//
// Rows 0-29 hold bits 2-31 of the low word and rows 30-39 bits 22-31 of the
// high word, in index order. The table is writable because the engine
// configuration may rename categories at run time; the masks and codes never
// change. Look-ups scan in index order, so where a value carries several
// category bits the lowest row wins.
#include "category.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "service.h"
#include "text.h"

namespace obrix {

Mutex g_category_name_lock;

CategoryRow g_categories[OB_NUM_CATEGORIES] = {
    {0x00000004, 0, "sx", "Sex"},
    {0x00000008, 0, "dr", "Drugs"},
    {0x00000010, 0, "hs", "Hate Speech"},
    {0x00000020, 0, "cs", "Crim. Skills"},
    {0x00000040, 0, "nd", "Nudity"},
    {0x00000080, 0, "os", "Online Sales"},
    {0x00000100, 0, "gb", "Gambling"},
    {0x00000200, 0, "pp", "Personal"},
    {0x00000400, 0, "js", "Job Search"},
    {0x00000800, 0, "sp", "Sports"},
    {0x00001000, 0, "gm", "Games"},
    {0x00002000, 0, "hm", "Humor"},
    {0x00004000, 0, "mp", "MP3 Sites"},
    {0x00008000, 0, "et", "Entertainment"},
    {0x00010000, 0, "lf", "Lifestyle"},
    {0x00020000, 0, "ex", "Obscene/Extreme"},
    {0x00040000, 0, "ch", "Chat"},
    {0x00080000, 0, "in", "Investing"},
    {0x00100000, 0, "nw", "Gen. News"},
    {0x00200000, 0, "po", "Politics/Religion"},
    {0x00400000, 0, "mm", "Dating"},
    {0x00800000, 0, "ac", "Art/Culture"},
    {0x01000000, 0, "oc", "Cults/Occult"},
    {0x02000000, 0, "na", "Usenet News"},
    {0x04000000, 0, "sh", "Self Help/Health"},
    {0x08000000, 0, "tr", "Travel"},
    {0x10000000, 0, "mt", "Mature"},
    {0x20000000, 0, "wm", "Webmail"},
    {0x40000000, 0, "ps", "Portal Sites"},
    {0x80000000, 0, "an", "Anonymizer/Translator"},
    {0, 0x00400000, "u0", "User Defined 0"},
    {0, 0x00800000, "u1", "User Defined 1"},
    {0, 0x01000000, "u2", "User Defined 2"},
    {0, 0x02000000, "u3", "User Defined 3"},
    {0, 0x04000000, "u4", "User Defined 4"},
    {0, 0x08000000, "u5", "User Defined 5"},
    {0, 0x10000000, "u6", "User Defined 6"},
    {0, 0x20000000, "u7", "User Defined 7"},
    {0, 0x40000000, "u8", "User Defined 8"},
    {0, 0x80000000, "u9", "User Defined 9"},
};

namespace {

// Counts the renames; changed under g_category_name_lock, after the name.
std::atomic<uint64_t> g_names_version{1};

}  // namespace

OB_RC change_category_name(const char* code, const char* name) {
  if (code == nullptr || name == nullptr) return OBERROK;
  const int index = ob_category_index(code);
  if (index < 0) return OBERROK;
  MutexLock guard(g_category_name_lock);
  copy_truncated(g_categories[index].name, name);
  g_names_version.fetch_add(1, std::memory_order_release);
  return OBERROK;
}

void ob_category_name(int index, char* out, size_t size) {
  if (index < 0 || index >= OB_NUM_CATEGORIES) {
    copy_truncated(out, size, "");
    return;
  }
  MutexLock guard(g_category_name_lock);
  copy_truncated(out, size, g_categories[index].name);
}

const CategoryNames& ob_category_names() {
  thread_local struct {
    uint64_t version = 0;
    CategoryNames copy;
  } held;
  if (held.version != g_names_version.load(std::memory_order_acquire)) {
    MutexLock guard(g_category_name_lock);
    for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
      std::memcpy(held.copy.names[i], g_categories[i].name, kCategoryNameSize);
    }
    held.version = g_names_version.load(std::memory_order_relaxed);
  }
  return held.copy;
}

int ob_category_index(std::string_view code) {
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (equals_nocase(code, g_categories[i].code)) return i;
  }
  return -1;
}

int ob_category_of_bits(uint32_t cat_lo, uint32_t cat_hi) {
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if ((g_categories[i].cat_lo & cat_lo) != 0 || (g_categories[i].cat_hi & cat_hi) != 0) return i;
  }
  return -1;
}

bool ob_category_in_list(int index, std::string_view list) {
  return list.find(g_categories[index].code) != std::string_view::npos;
}

namespace {

// A list names a category wherever its code appears, with or without commas
// between codes. Like the other set operations this writes no log lines: it
// runs for every line of the site and search files.
OB_RC set_categories(OB_TYPES& types, std::string_view list) {
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!ob_category_in_list(i, list)) continue;
    types.cat_lo |= g_categories[i].cat_lo;
    types.cat_hi |= g_categories[i].cat_hi;
  }
  return OBERROK;
}

}  // namespace

}  // namespace obrix

using namespace obrix;

OB_RC OB_SetCategories(OB_TYPES* types, const char* list) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(types);
  if (rc == OBERROK && list != nullptr) rc = set_categories(*types, list);
  return rc;
}

// A look-up in the fixed part of the table, like OB_SetCategories without
// log lines: a host asks it for every bit when it names its counters.
OB_RC OB_CategoryCode(int bit, char* code, size_t size) OB_NOEXCEPT {
  if (code == nullptr) return OBERRNULL;
  if (size < sizeof g_categories[0].code) return OBERRTRUNC;
  int index = -1;
  if (bit >= 0 && bit < 32) index = ob_category_of_bits(1u << bit, 0);
  if (bit >= 32 && bit < 64) index = ob_category_of_bits(0, 1u << (bit - 32));
  copy_truncated(code, size, index < 0 ? "" : g_categories[index].code);
  return index < 0 ? OBERRINVCATEGORY : OBERROK;
}

namespace obrix {

CategoryListProblem ob_category_list_problem(std::string_view list) {
  CategoryListProblem problem;
  // Each message is formatted where it is said, so that the compiler checks
  // its format against its arguments.
  // The codes as written: every two letters, commas and blanks between them.
  uint64_t written = 0;
  size_t codes = 0;
  for (size_t at = 0; at < list.size();) {
    if (list[at] == ',' || is_blank(list[at])) {
      ++at;
      continue;
    }
    const std::string_view code = list.substr(at, 2);
    at += code.size();
    ++codes;
    const int index = ob_category_index(code);
    const int length = static_cast<int>(code.size());
    if (index < 0) {
      std::snprintf(problem.text, sizeof problem.text, "\"%.*s\" is no category code", length,
                    code.data());
      return problem;
    }
    if (code != g_categories[index].code) {
      std::snprintf(problem.text, sizeof problem.text,
                    "\"%.*s\" names no category: codes are written in lower case (\"%.2s\")",
                    length, code.data(), g_categories[index].code);
      return problem;
    }
    written |= uint64_t{1} << index;
  }
  if (codes == 0) {
    std::snprintf(problem.text, sizeof problem.text, "no category code");
    return problem;
  }
  // What the rule reads: every code whose letters occur anywhere.
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (ob_category_in_list(i, list) && (written & (uint64_t{1} << i)) == 0) {
      std::snprintf(
          problem.text, sizeof problem.text,
          "its letters also spell \"%.2s\", which is read as a code too: separate the codes with "
          "commas",
          g_categories[i].code);
      return problem;
    }
  }
  return problem;
}

}  // namespace obrix
