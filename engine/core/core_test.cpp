// Tests of the engine core without the log: the category table, tag checks,
// argument conversions, the set operations (as tables of rows built from the
// description's edge cases), bit conversions, the service life cycle, and
// the rules the text readers share (line reading, words, quotes, numbers).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "category.h"
#include "linereader.h"
#include "obrix.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

// Builds a usable set for the tests below. OB_InitTypeArea must run first: it writes the tag and
// zeroes the rest, so the three words stored after it are kept, and values such as 0x3 that are no
// category go in unfiltered.
OB_TYPES make_types(uint32_t control, uint32_t lo, uint32_t hi) {
  OB_TYPES t;
  OB_InitTypeArea(&t);
  t.control = control;
  t.cat_lo = lo;
  t.cat_hi = hi;
  return t;
}

// Takes its argument by value, so the caller's set stays usable while the returned copy carries
// "OBTX" in place of "OBTP". The three words are left alone, which makes the tag the one reason an
// operation has to refuse the copy.
OB_TYPES damaged(OB_TYPES t) {
  t.tag[3] = 'X';
  return t;
}

// Compares raw bytes, the tag included: a damaged copy differs from its source even when control
// and category words agree. One call therefore checks both the result of an operation and that it
// left the tag alone.
bool same(const OB_TYPES& a, const OB_TYPES& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string dump(const OB_TYPES& t) {
  char text[96];
  // The precision in %.4s stops after the four tag bytes, so the tag needs no terminator of its
  // own. With all three words at eight hex digits the text has 53 characters, which fits the
  // buffer.
  std::snprintf(text, sizeof text, "{%.4s control=0x%x lo=0x%x hi=0x%x}", t.tag, t.control,
                t.cat_lo, t.cat_hi);
  return text;
}

// ---- Category table ----

TEST(CategoryTable, RowsFollowTheDescription) {
  struct Row {
    int index;
    const char* code;
    const char* name;
  };
  const Row rows[] = {{0, "sx", "Sex"},
                      {3, "cs", "Crim. Skills"},
                      {12, "mp", "MP3 Sites"},
                      {15, "ex", "Obscene/Extreme"},
                      {19, "po", "Politics/Religion"},
                      {20, "mm", "Dating"},
                      {24, "sh", "Self Help/Health"},
                      {29, "an", "Anonymizer/Translator"},
                      {30, "u0", "User Defined 0"},
                      {39, "u9", "User Defined 9"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(g_categories[row.index].code, row.code);
    EXPECT_STREQ(g_categories[row.index].name, row.name);
  }
  // The complete list in index order. A row's position decides its bit, and both look-ups return
  // the first row that matches, so moving a row would change what stored category words mean.
  const char* codes[] = {"sx", "dr", "hs", "cs", "nd", "os", "gb", "pp", "js", "sp",
                         "gm", "hm", "mp", "et", "lf", "ex", "ch", "in", "nw", "po",
                         "mm", "ac", "oc", "na", "sh", "tr", "mt", "wm", "ps", "an",
                         "u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"};
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(g_categories[i].code, codes[i]);
    // The name field has 33 bytes, so 32 characters is the longest text that still leaves room for
    // the terminator.
    EXPECT_LE(std::strlen(g_categories[i].name), 32u);
  }
}

TEST(CategoryTable, MasksAreOneBitEachInIndexOrder) {
  uint64_t all = 0;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    SCOPED_TRACE(g_categories[i].code);
    const uint64_t mask =
        (static_cast<uint64_t>(g_categories[i].cat_hi) << 32) | g_categories[i].cat_lo;
    // The two ranges are not adjacent: row 29 gives bit 31, and the next row, 30, jumps to 30 + 24
    // = 54. Joining the two words first, high word shifted by 32, lets one shift check both
    // ranges.
    const int bit = i < 30 ? i + 2 : i + 24;  // rows 30-39 are bits 54-63
    EXPECT_EQ(mask, uint64_t{1} << bit);
    all |= mask;
  }
  // Since each mask was just found to be a single bit of its own, the union also shows which bits
  // belong to no category: 0 and 1 in the low word and 32 to 53 in the joined value. The set
  // operations mask these away.
  EXPECT_EQ(all, 0xFFC00000FFFFFFFCull);
}

TEST(CategoryTable, IndexOfCodeIgnoresCase) {
  EXPECT_EQ(ob_category_index("sx"), 0);
  EXPECT_EQ(ob_category_index("SX"), 0);
  EXPECT_EQ(ob_category_index("Wm"), 27);
  EXPECT_EQ(ob_category_index("u9"), 39);
  EXPECT_EQ(ob_category_index("U0"), 30);
  EXPECT_EQ(ob_category_index("zz"), -1);
  // Case is ignored but length is not: a lone first letter, or a known code with one more letter
  // after it, matches no row. This differs from category lists, where a code is found inside
  // longer text.
  EXPECT_EQ(ob_category_index("s"), -1);
  EXPECT_EQ(ob_category_index("sxx"), -1);
  EXPECT_EQ(ob_category_index(""), -1);
}

TEST(CategoryTable, FirstRowSharingABitWins) {
  EXPECT_EQ(ob_category_of_bits(0x4, 0), 0);
  EXPECT_EQ(ob_category_of_bits(0x80000000, 0), 29);
  EXPECT_EQ(ob_category_of_bits(0, 0x00400000), 30);
  EXPECT_EQ(ob_category_of_bits(0x10, 0x80000000), 2);  // rows 2 and 39: the lower wins
  EXPECT_EQ(ob_category_of_bits(0x3, 0x003FFFFF), -1);  // bits that are no category
  EXPECT_EQ(ob_category_of_bits(0, 0), -1);
}

// ---- Tag checks and conversions ----

TEST(TagChecks, NullWrongAndRight) {
  OB_TYPES t = make_types(0, 0, 0);
  // The checks accept a pointer to anything that starts with a tag, so a plain char array can
  // stand in for a service here. It is larger than the four tag characters, and the rest of it is
  // zero.
  const char service_tag[8] = "OBCT";
  EXPECT_EQ(ob_check_types_tag(nullptr), static_cast<OB_RC>(OBERRNULL));
  EXPECT_EQ(ob_check_types_tag(&t), static_cast<OB_RC>(OBERROK));
  EXPECT_EQ(ob_check_types_tag(service_tag), static_cast<OB_RC>(OBERRINVHANDLE));
  EXPECT_EQ(ob_check_service_tag(nullptr), static_cast<OB_RC>(OBERRNULL));
  EXPECT_EQ(ob_check_service_tag(service_tag), static_cast<OB_RC>(OBERROK));
  EXPECT_EQ(ob_check_service_tag(&t), static_cast<OB_RC>(OBERRINVHANDLE));
  const char lower[8] = "obtp";  // the tag is compared exactly
  EXPECT_EQ(ob_check_types_tag(lower), static_cast<OB_RC>(OBERRINVHANDLE));
}

TEST(Conversions, Cat2Int) {
  struct Row {
    uint32_t lo, hi;
    uint64_t mask;
  };
  // The high word moves up by 32 and bits that are no category drop out. For 0x7 with 0x00400000,
  // the low word keeps 0x4 and the high bit lands on bit 54, giving 0x0040000000000004.
  const Row rows[] = {
      {0x4, 0, 0x4},
      {0x3, 0x3FFFFF, 0},  // no category bit at all
      {0xFFFFFFFF, 0, 0xFFFFFFFC},
      {0, 0xFFFFFFFF, 0xFFC0000000000000ull},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFC00000FFFFFFFCull},
      {0x7, 0x00400000, 0x0040000000000004ull},
      {0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.lo << "," << row.hi);
    EXPECT_EQ(ob_category_word(row.lo, row.hi), row.mask);
  }
}

TEST(Conversions, Cntl2Int) {
  struct Row {
    int n;
    uint32_t bit;
  };
  // Control n is bit n - 1, kept only if it lies within the 22 control bits. For 54 the shift is
  // 53, which modulo 32 is 21, so the result is 0x200000; for -30 it is -31, which wraps to 1 and
  // gives 0x2. For 0 it wraps to 31, a bit outside the mask, so the result is 0.
  const Row rows[] = {{1, 0x1},
                      {2, 0x2},
                      {3, 0x4},
                      {12, 0x800},
                      {22, 0x200000},
                      {0, 0},
                      {23, 0},
                      {31, 0},
                      {32, 0},
                      {-1, 0},
                      {33, 0x1},  // the shift count is taken
                                  // modulo 32
                      {54, 0x200000},
                      {-30, 0x2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(ob_control_bit(row.n), row.bit);
  }
}

// ---- Unary set operations ----

TEST(SetOperations, ThisCategory) {
  struct Row {
    const char* name;
    // The set, clear and test operations share one signature, so one table and one loop can run
    // them all. The words expected afterwards are listed for the test operation too, which shows
    // that it reads without changing the set.
    OB_RC (*op)(OB_TYPES*, uint32_t, uint32_t);
    OB_TYPES before;
    uint32_t lo, hi;
    OB_RC rc;
    uint32_t after_lo, after_hi;  // the control word is never touched
  };
  // The mask is first cut down to category bits, and if none remain the call fails with
  // OBERRINVCATEGORY and stores nothing. Otherwise just the remaining bits count: clearing 0x7
  // from 0x7 acts as clearing 0x4 and leaves 0x3. A test asks for any shared bit, not for every
  // bit of its mask.
  const Row rows[] = {
      {"set invalid mask", OB_SetThisCategory, make_types(0x5, 0x10, 0), 0x3, 0x3FFFFF,
       OBERRINVCATEGORY, 0x10, 0},
      {"set all low", OB_SetThisCategory, make_types(0x5, 0, 0), 0xFFFFFFFF, 0, OBERROK, 0xFFFFFFFC,
       0},
      {"set high only", OB_SetThisCategory, make_types(0, 0x4, 0), 0, 0xFFFFFFFF, OBERROK, 0x4,
       0xFFC00000},
      {"set adds", OB_SetThisCategory, make_types(0, 0x4, 0), 0x8, 0, OBERROK, 0xC, 0},
      {"set zero", OB_SetThisCategory, make_types(0, 0x4, 0), 0, 0, OBERRINVCATEGORY, 0x4, 0},
      {"clear one", OB_ClearThisCategory, make_types(0x1, 0xC, 0x00400000), 0x4, 0, OBERROK, 0x8,
       0x00400000},
      {"clear high", OB_ClearThisCategory, make_types(0, 0xC, 0x00C00000), 0, 0x00400000, OBERROK,
       0xC, 0x00800000},
      {"clear ignores non-category bits", OB_ClearThisCategory, make_types(0, 0x7, 0x1), 0x7, 0x1,
       OBERROK, 0x3, 0x1},
      {"clear invalid", OB_ClearThisCategory, make_types(0, 0xC, 0), 0x3, 0, OBERRINVCATEGORY, 0xC,
       0},
      {"test first of two", OB_TestThisCategory, make_types(0, 0x4, 0), 0x4, 0x80000000, OBISSET,
       0x4, 0},
      {"test second of two", OB_TestThisCategory, make_types(0, 0, 0x80000000), 0x4, 0x80000000,
       OBISSET, 0, 0x80000000},
      {"test none", OB_TestThisCategory, make_types(0xFFFF, 0x8, 0), 0x4, 0x80000000, OBNOTSET, 0x8,
       0},
      {"test invalid", OB_TestThisCategory, make_types(0, 0x4, 0), 0x1, 0, OBERRINVCATEGORY, 0x4,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OB_TYPES t = row.before;
    EXPECT_EQ(row.op(&t, row.lo, row.hi), row.rc);
    EXPECT_EQ(t.cat_lo, row.after_lo);
    EXPECT_EQ(t.cat_hi, row.after_hi);
    EXPECT_EQ(t.control, row.before.control);
    EXPECT_EQ(std::memcmp(t.tag, "OBTP", 4), 0);
  }
}

TEST(SetOperations, ThisControl) {
  struct Row {
    const char* name;
    OB_RC (*op)(OB_TYPES*, int);
    uint32_t before;
    int n;
    OB_RC rc;
    uint32_t after;
  };
  // Accepted numbers run from 1 to 22. Unlike ob_control_bit, where 33 wraps round to bit 0, the
  // operations report a number that yields no bit as OBERRINVCNTL. An invalid number is an error
  // and not "unset": testing 23 fails even with all 22 bits on.
  const Row rows[] = {
      {"set 0", OB_SetThisControl, 0x1, 0, OBERRINVCNTL, 0x1},
      {"set 23", OB_SetThisControl, 0x1, 23, OBERRINVCNTL, 0x1},
      {"set 32", OB_SetThisControl, 0x1, 32, OBERRINVCNTL, 0x1},
      {"set 22", OB_SetThisControl, 0, 22, OBERROK, 0x200000},
      {"set 1", OB_SetThisControl, 0x200000, 1, OBERROK, 0x200001},
      {"clear 12", OB_ClearThisControl, 0x801, 12, OBERROK, 0x1},
      {"clear unset", OB_ClearThisControl, 0x801, 2, OBERROK, 0x801},
      {"clear 0", OB_ClearThisControl, 0x801, 0, OBERRINVCNTL, 0x801},
      {"test set", OB_TestThisControl, 0x2000, 14, OBISSET, 0x2000},
      {"test unset", OB_TestThisControl, 0x2000, 16, OBNOTSET, 0x2000},
      {"test 23", OB_TestThisControl, 0x3FFFFF, 23, OBERRINVCNTL, 0x3FFFFF},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A category bit is set in each word beforehand, so a control operation that wrote into the
    // wrong word would be noticed below.
    OB_TYPES t = make_types(row.before, 0x4, 0x00400000);
    EXPECT_EQ(row.op(&t, row.n), row.rc);
    EXPECT_EQ(t.control, row.after);
    EXPECT_EQ(t.cat_lo, 0x4u);
    EXPECT_EQ(t.cat_hi, 0x00400000u);
  }
}

TEST(SetOperations, WholeSet) {
  // The steps build on each other's result. The odd control value shows that filling the
  // categories keeps it, filling the controls then keeps the categories, and OB_ClearTypes empties
  // both while the tag stays, as the byte comparison covers the tag too.
  OB_TYPES t = make_types(0x123, 0x4, 0x00400000);
  EXPECT_EQ(OB_SetAllCategory(&t), static_cast<OB_RC>(OBERROK));
  EXPECT_TRUE(same(t, make_types(0x123, 0xFFFFFFFC, 0xFFC00000))) << dump(t);
  EXPECT_EQ(OB_TypeToBit(&t), 0xFFC00000FFFFFFFCull);
  EXPECT_EQ(OB_SetAllControl(&t), static_cast<OB_RC>(OBERROK));
  EXPECT_TRUE(same(t, make_types(0x3FFFFF, 0xFFFFFFFC, 0xFFC00000))) << dump(t);
  EXPECT_EQ(OB_ClearTypes(&t), static_cast<OB_RC>(OBERROK));
  EXPECT_TRUE(same(t, make_types(0, 0, 0))) << dump(t);
}

// Every operation taking one set refuses a missing or damaged one and changes nothing.
TEST(SetOperations, UnaryHandleChecks) {
  using Op = OB_RC (*)(OB_TYPES*);
  // Lambdas without captures convert to this plain function pointer, so operations that need a
  // mask or a number can be listed beside those that take just the set.
  struct Row {
    const char* name;
    Op op;
  };
  const Row rows[] = {
      {"ClearTypes", OB_ClearTypes},
      {"SetAllCategory", OB_SetAllCategory},
      {"SetAllControl", OB_SetAllControl},
      {"SetThisCategory", [](OB_TYPES* t) { return OB_SetThisCategory(t, 0x4, 0); }},
      {"ClearThisCategory", [](OB_TYPES* t) { return OB_ClearThisCategory(t, 0x4, 0); }},
      {"TestThisCategory", [](OB_TYPES* t) { return OB_TestThisCategory(t, 0x4, 0); }},
      // A bad handle is reported before a bad argument.
      {"SetThisCategory bad mask", [](OB_TYPES* t) { return OB_SetThisCategory(t, 0, 0); }},
      {"SetThisControl", [](OB_TYPES* t) { return OB_SetThisControl(t, 1); }},
      {"ClearThisControl", [](OB_TYPES* t) { return OB_ClearThisControl(t, 1); }},
      {"TestThisControl", [](OB_TYPES* t) { return OB_TestThisControl(t, 1); }},
      {"SetThisControl bad n", [](OB_TYPES* t) { return OB_SetThisControl(t, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(nullptr), static_cast<OB_RC>(OBERRNULL));
    // The words are non-zero so that an operation such as OB_ClearTypes, if it went on despite the
    // tag, would leave a visible difference. The untouched original is kept for the comparison
    // after the call.
    const OB_TYPES bad = damaged(make_types(0x5, 0x8, 0));
    OB_TYPES t = bad;
    EXPECT_EQ(row.op(&t), static_cast<OB_RC>(OBERRINVHANDLE));
    EXPECT_TRUE(same(t, bad)) << dump(t);
  }
}

// ---- Binary set operations ----

enum class Out { kPresent, kMissing, kDamaged };

// One call op(&a, &b, out). With kPresent a usable set is passed as out, with kMissing a null
// pointer, and with kDamaged the same set with a spoiled tag; the code expected back is in rc.
struct BinaryRow {
  const char* name;
  OB_RC (*op)(OB_TYPES*, OB_TYPES*, OB_TYPES*);
  OB_TYPES a, b;
  Out out;
  OB_TYPES out_before;
  OB_RC rc;
  OB_TYPES out_after;  // what `out` holds afterwards (== out_before when nothing is stored)
};

// The operations take non-const pointers, so the inputs are copied first and compared with the row
// afterwards. A damaged out is compared with its own copy from before the call and not with
// out_after, whose tag is intact and would never match.
void run_binary(const BinaryRow& row) {
  SCOPED_TRACE(row.name);
  OB_TYPES a = row.a, b = row.b;
  OB_TYPES out = row.out == Out::kDamaged ? damaged(row.out_before) : row.out_before;
  const OB_TYPES out_start = out;
  OB_RC rc = row.op(&a, &b, row.out == Out::kMissing ? nullptr : &out);
  EXPECT_EQ(rc, row.rc);
  if (row.out == Out::kPresent) {
    EXPECT_TRUE(same(out, row.out_after)) << dump(out) << " expected " << dump(row.out_after);
  } else {
    EXPECT_TRUE(same(out, out_start)) << dump(out);
  }
  EXPECT_TRUE(same(a, row.a));
  EXPECT_TRUE(same(b, row.b));
}

TEST(SetOperations, Binary) {
  // These sets are chosen by overlap: a and b share control bit 0x1 and category bit 0x4 and
  // nothing in the high word, while disjoint shares nothing with a. So a AND b is 0x4, a OR b is
  // 0x1C with 0x00C00000, and a AND disjoint is empty.
  const OB_TYPES a = make_types(0x801, 0x0000000C, 0x00400000);
  const OB_TYPES b = make_types(0x201, 0x00000014, 0x00800000);
  const OB_TYPES disjoint = make_types(0x400, 0x00000020, 0x01000000);
  const OB_TYPES zero = make_types(0, 0, 0);
  // Every valid bit is on, so a word the operation should have replaced but left alone stands out,
  // and a word it should keep is recognisable.
  const OB_TYPES junk = make_types(0x3FFFFF, 0xFFFFFFFC, 0xFFC00000);
  // OBISSET means the result is not empty, and what counts as the result depends on out.
  // OB_TypesOrTypes counts controls and categories when it has an out, so control 0x1 alone gives
  // OBISSET; without one it looks at categories only, so controls 0x1 and 0x2 give OBNOTSET.
  // OB_ControlOrControl has no such short form and answers a null out with OBERRNULL.
  const BinaryRow rows[] = {
      // OB_CategoryAndCategory: out's control := 0.
      {"CatAnd", OB_CategoryAndCategory, a, b, Out::kPresent, junk, OBISSET, make_types(0, 0x4, 0)},
      {"CatAnd disjoint", OB_CategoryAndCategory, a, disjoint, Out::kPresent, junk, OBNOTSET,
       make_types(0, 0, 0)},
      {"CatAnd no out set", OB_CategoryAndCategory, a, b, Out::kMissing, junk, OBISSET, junk},
      {"CatAnd no out notset", OB_CategoryAndCategory, a, disjoint, Out::kMissing, junk, OBNOTSET,
       junk},
      {"CatAnd damaged out", OB_CategoryAndCategory, a, b, Out::kDamaged, junk, OBERRINVHANDLE,
       junk},
      // OB_CategoryOrCategory: out's control kept.
      {"CatOr", OB_CategoryOrCategory, a, b, Out::kPresent, make_types(0x77, 0x80000000, 0),
       OBISSET, make_types(0x77, 0x1C, 0x00C00000)},
      {"CatOr zero", OB_CategoryOrCategory, zero, zero, Out::kPresent, junk, OBNOTSET,
       make_types(0x3FFFFF, 0, 0)},
      {"CatOr no out", OB_CategoryOrCategory, a, zero, Out::kMissing, junk, OBISSET, junk},
      {"CatOr damaged out", OB_CategoryOrCategory, a, b, Out::kDamaged, junk, OBERRINVHANDLE, junk},
      // OB_TypesOrTypes: controls and categories together.
      {"TypesOr", OB_TypesOrTypes, a, disjoint, Out::kPresent, junk, OBISSET,
       make_types(0xC01, 0x2C, 0x01400000)},
      {"TypesOr controls only", OB_TypesOrTypes, make_types(0x1, 0, 0), zero, Out::kPresent, junk,
       OBISSET, make_types(0x1, 0, 0)},
      {"TypesOr nothing", OB_TypesOrTypes, zero, zero, Out::kPresent, junk, OBNOTSET, zero},
      {"TypesOr no out: categories only", OB_TypesOrTypes, make_types(0x1, 0, 0),
       make_types(0x2, 0, 0), Out::kMissing, junk, OBNOTSET, junk},
      {"TypesOr no out set", OB_TypesOrTypes, zero, b, Out::kMissing, junk, OBISSET, junk},
      {"TypesOr damaged out", OB_TypesOrTypes, a, b, Out::kDamaged, junk, OBERRINVHANDLE, junk},
      // OB_ControlAndControl: out's categories := 0.
      {"CntlAnd", OB_ControlAndControl, a, b, Out::kPresent, junk, OBISSET, make_types(0x1, 0, 0)},
      {"CntlAnd disjoint", OB_ControlAndControl, a, disjoint, Out::kPresent, junk, OBNOTSET, zero},
      {"CntlAnd no out", OB_ControlAndControl, a, b, Out::kMissing, junk, OBISSET, junk},
      {"CntlAnd damaged out", OB_ControlAndControl, a, b, Out::kDamaged, junk, OBERRINVHANDLE,
       junk},
      // OB_ControlOrControl: out's categories kept; out required.
      {"CntlOr", OB_ControlOrControl, a, disjoint, Out::kPresent, make_types(0, 0x4, 0), OBISSET,
       make_types(0xC01, 0x4, 0)},
      {"CntlOr zero", OB_ControlOrControl, zero, zero, Out::kPresent, junk, OBNOTSET,
       make_types(0, 0xFFFFFFFC, 0xFFC00000)},
      {"CntlOr no out", OB_ControlOrControl, a, b, Out::kMissing, junk, OBERRNULL, junk},
      {"CntlOr damaged out", OB_ControlOrControl, a, b, Out::kDamaged, junk, OBERRINVHANDLE, junk},
  };
  for (const BinaryRow& row : rows) run_binary(row);
}

// a and b are checked before out, in argument order; the first failure is returned.
TEST(SetOperations, BinaryHandleOrder) {
  using Op = OB_RC (*)(OB_TYPES*, OB_TYPES*, OB_TYPES*);
  const Op ops[] = {OB_CategoryAndCategory, OB_CategoryOrCategory, OB_TypesOrTypes,
                    OB_ControlAndControl, OB_ControlOrControl};
  for (Op op : ops) {
    OB_TYPES good = make_types(0x1, 0x4, 0);
    OB_TYPES bad = damaged(good);
    OB_TYPES out = make_types(0x2, 0x8, 0);
    const OB_TYPES out_start = out;
    // Two handles are wrong in different ways, so the code returned tells which was looked at
    // first. Swapping the null and the damaged set in the next call swaps the code.
    EXPECT_EQ(op(nullptr, &bad, &out), static_cast<OB_RC>(OBERRNULL));
    EXPECT_EQ(op(&bad, nullptr, &out), static_cast<OB_RC>(OBERRINVHANDLE));
    EXPECT_EQ(op(&good, nullptr, &out), static_cast<OB_RC>(OBERRNULL));
    // The null out matters for OB_ControlOrControl, which refuses one with OBERRNULL: getting
    // OBERRINVHANDLE here shows that b is judged before out is.
    EXPECT_EQ(op(&good, &bad, nullptr), static_cast<OB_RC>(OBERRINVHANDLE));
    EXPECT_EQ(op(&good, &bad, &out), static_cast<OB_RC>(OBERRINVHANDLE));
    EXPECT_TRUE(same(out, out_start));
  }
}

// A caller may store a result over either input, so an operation must not clear or overwrite out
// before it has read what it needs from a and b. In the first call 0xC AND 0x14 leaves 0x4 in a
// and empties its control word; the second merges c into b, giving controls 0x3.
TEST(SetOperations, OutMayBeAnInput) {
  OB_TYPES a = make_types(0x1, 0xC, 0);
  OB_TYPES b = make_types(0x2, 0x14, 0);
  EXPECT_EQ(OB_CategoryAndCategory(&a, &b, &a), static_cast<OB_RC>(OBISSET));
  EXPECT_TRUE(same(a, make_types(0, 0x4, 0))) << dump(a);
  OB_TYPES c = make_types(0x1, 0x4, 0);
  EXPECT_EQ(OB_TypesOrTypes(&c, &b, &b), static_cast<OB_RC>(OBISSET));
  EXPECT_TRUE(same(b, make_types(0x3, 0x14, 0))) << dump(b);
}

TEST(SetOperations, CopyTypes) {
  OB_TYPES src = make_types(0x200000, 0x4, 0x80000000);
  OB_TYPES dst = make_types(0x1, 0x8, 0);
  EXPECT_EQ(OB_CopyTypes(&dst, &src), static_cast<OB_RC>(OBERROK));
  EXPECT_TRUE(same(dst, src)) << dump(dst);  // the control word too

  OB_TYPES bad = damaged(src);
  OB_TYPES keep = make_types(0x1, 0x8, 0);
  EXPECT_EQ(OB_CopyTypes(&keep, &bad), static_cast<OB_RC>(OBERRINVHANDLE));
  EXPECT_EQ(OB_CopyTypes(&keep, nullptr), static_cast<OB_RC>(OBERRNULL));
  // Both handles are wrong here, and OBERRNULL shows that the missing destination is reported
  // ahead of the damaged source.
  EXPECT_EQ(OB_CopyTypes(nullptr, &bad), static_cast<OB_RC>(OBERRNULL));
  EXPECT_TRUE(same(keep, make_types(0x1, 0x8, 0)));
}

// ---- Bit conversions ----

TEST(BitConversions, TypeToBit) {
  OB_TYPES* fresh = OB_AllocateTypes();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(OB_TypeToBit(fresh), 0u);
  fresh->control = 0x3FFFFF;  // not included
  EXPECT_EQ(OB_TypeToBit(fresh), 0u);
  ASSERT_EQ(OB_SetThisCategory(fresh, 0x4, 0x80000000), static_cast<OB_RC>(OBERROK));
  // The low word supplies bit 2 and the high word's top bit becomes bit 63. The control word,
  // filled above, has no place in this value.
  EXPECT_EQ(OB_TypeToBit(fresh), 0x8000000000000004ull);
  EXPECT_EQ(OB_FreeTypes(fresh), static_cast<OB_RC>(OBERROK));

  // The function returns the category bits themselves and has no separate status, so a bad handle
  // is reported through the same value: 1004 for a null pointer, 1003 for a wrong tag.
  EXPECT_EQ(OB_TypeToBit(nullptr), 1004u);
  OB_TYPES bad = damaged(make_types(0, 0x4, 0));
  EXPECT_EQ(OB_TypeToBit(&bad), 1003u);
}

TEST(BitConversions, BitToType) {
  struct Row {
    uint32_t lo, hi;
    uint32_t want_lo, want_hi;
  };
  const Row rows[] = {
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFC, 0xFFC00000},
      {0x3, 0x003FFFFF, 0, 0},
      {0x4, 0x00400000, 0x4, 0x00400000},
      {0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.lo << "," << row.hi);
    // The starting categories appear in no expected result apart from the row that turns
    // everything on, so they show that OB_BitToType replaces the category words where
    // OB_SetThisCategory adds to them. An input of zero therefore empties them, and the control
    // word is kept each time.
    OB_TYPES t = make_types(0x123, 0x8, 0x80000000);
    OB_BitToType(&t, row.lo, row.hi);
    EXPECT_TRUE(same(t, make_types(0x123, row.want_lo, row.want_hi))) << dump(t);
  }
  OB_BitToType(nullptr, 0xFFFFFFFF, 0xFFFFFFFF);  // nothing happens
  const OB_TYPES bad = damaged(make_types(0x1, 0x8, 0));
  OB_TYPES t = bad;
  OB_BitToType(&t, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_TRUE(same(t, bad));
}

// ---- Type-set life cycle ----

TEST(TypeSets, AllocateInitFree) {
  OB_TYPES* t = OB_AllocateTypes();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(same(*t, make_types(0, 0, 0)));
  EXPECT_EQ(std::memcmp(t->tag, "OBTP", 4), 0);
  EXPECT_EQ(OB_FreeTypes(t), static_cast<OB_RC>(OBERROK));

  unsigned char area[16];
  // OB_InitTypeArea gets raw memory, not a set that is already valid. Filling it with a non-zero
  // pattern shows that all 16 bytes are written: the four of the tag, and twelve zeros that the
  // shorter initialiser of want supplies.
  std::memset(area, 0xAB, sizeof area);
  OB_InitTypeArea(area);
  const unsigned char want[16] = {'O', 'B', 'T', 'P'};
  EXPECT_EQ(std::memcmp(area, want, sizeof area), 0);
  OB_InitTypeArea(nullptr);  // nothing happens
}

TEST(TypeSets, FreeRefusesOtherHandles) {
  EXPECT_EQ(OB_FreeTypes(nullptr), static_cast<OB_RC>(OBERRNULL));
  OB_SERVICE* service = OB_Init();
  ASSERT_NE(service, nullptr);
  // Services and type sets both begin with their tag, which is what makes a handle of the wrong
  // kind recognisable. The refusal has to come before anything is released, or OB_FreeService
  // below would release the same memory a second time.
  EXPECT_EQ(OB_FreeTypes(reinterpret_cast<OB_TYPES*>(service)), static_cast<OB_RC>(OBERRINVHANDLE));
  EXPECT_EQ(std::memcmp(service->tag, "OBCT", 4), 0);  // untouched, still usable
  EXPECT_EQ(OB_FreeService(service), static_cast<OB_RC>(OBERROK));
}

TEST(Version, Numbers) {
  // Starting from -1 makes a number that was not stored fail the comparison; the release in
  // particular is 0 and could otherwise pass by accident.
  int version = -1, release = -1;
  OB_Version(&version, &release);
  EXPECT_EQ(version, 3);
  EXPECT_EQ(release, 0);
  OB_Version(nullptr, nullptr);  // nothing to store
}

// ---- Service life cycle ----

TEST(Service, InitDefaults) {
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::memcmp(s->tag, "OBCT", 4), 0);
  EXPECT_EQ(s->cntl_count, 0);
  EXPECT_EQ(s->cntl_table, nullptr);
  EXPECT_EQ(s->site_count, 0);
  EXPECT_EQ(s->site_table, nullptr);
  EXPECT_EQ(s->site_capacity, 0);
  EXPECT_EQ(s->engine_flags, 0u);
  EXPECT_EQ(s->options, nullptr);
  EXPECT_EQ(s->dns_retry, 3);
  EXPECT_EQ(s->dns_switch, 0);
  EXPECT_EQ(s->lookup_failure_default, 1);
  EXPECT_EQ(s->mem_context, nullptr);
  EXPECT_EQ(s->mem_alloc, nullptr);
  EXPECT_EQ(s->mem_release, nullptr);
  EXPECT_EQ(s->map_context, nullptr);
  EXPECT_EQ(s->map_open, nullptr);
  EXPECT_EQ(s->map_open_size, nullptr);
  EXPECT_EQ(s->map_close, nullptr);
  EXPECT_EQ(s->map_nodes, nullptr);
  {
    // The server address, port and socket are read under srv_lock. The block ends before
    // OB_FreeService because the guard unlocks at its end, and by then the lock must still exist.
    TimedMutexLock guard(s->srv_lock);
    EXPECT_EQ(s->srv_addr, 0u);
    EXPECT_EQ(s->srv_port, 0);
    // No socket is -1 and not 0, because 0 is a valid descriptor number.
    EXPECT_EQ(s->srv_socket, -1);
  }
  EXPECT_EQ(s->srv_flags, 0u);
  EXPECT_EQ(s->cl_access_flag, 0);
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
}

TEST(Service, FreeChecksTheHandle) {
  EXPECT_EQ(OB_FreeService(nullptr), static_cast<OB_RC>(OBERRNULL));
  OB_TYPES* t = OB_AllocateTypes();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(OB_FreeService(reinterpret_cast<OB_SERVICE*>(t)), static_cast<OB_RC>(OBERRINVHANDLE));
  EXPECT_TRUE(same(*t, make_types(0, 0, 0)));  // untouched
  EXPECT_EQ(OB_FreeTypes(t), static_cast<OB_RC>(OBERROK));
}

TEST(Service, FreeReleasesHeapTablesAndOptions) {
  // Under the sanitizers a leak or a wrong release here fails the run.
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  // Storing a table or a set in the service hands it over: OB_FreeService releases both tables and
  // the options, and the caller must not free them again.
  s->cntl_table = ob_table_alloc(s, "OBCNTL", 3);
  ASSERT_NE(s->cntl_table, nullptr);
  s->cntl_count = 3;
  s->site_table = ob_table_alloc(s, "OBSITE", 5);
  ASSERT_NE(s->site_table, nullptr);
  s->site_count = 5;
  s->options = OB_AllocateTypes();
  ASSERT_NE(s->options, nullptr);
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
}

TEST(Tables, HeapTablesAreZeroed) {
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  OB_LISTENTRY* table = ob_table_alloc(s, "OBCNTL", 4);
  ASSERT_NE(table, nullptr);
  const OB_LISTENTRY zero{};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&table[i], &zero, sizeof zero), 0);
  ob_table_release(s, "OBCNTL", table, true);
  ob_table_release(s, "OBCNTL", nullptr, true);                   // nothing to release
  // A list entry takes 24 bytes here, so this many entries need almost three times what size_t can
  // hold. The product has to be checked before it is used as a size, and the caller gets null.
  EXPECT_EQ(ob_table_alloc(s, "OBCNTL", SIZE_MAX / 8), nullptr);  // the size overflows
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
}

// Host routines that record their calls.
struct HookLog {
  // One call of a host routine. The field what holds "alloc", "release" or "close"; size stays 0
  // for the last two, whose routines are given no size.
  struct Call {
    std::string what;
    std::string tag;
    void* block;
    size_t size;
  };
  std::vector<Call> calls;
  std::vector<void*> blocks;
};

// The service hands back its mem_context as the first argument, which is how a plain function
// reaches the test's log. Blocks come from malloc to match the free in record_release.
void* record_alloc(void* context, const char* tag, size_t size) {
  auto* log = static_cast<HookLog*>(context);
  void* block = std::malloc(size);
  log->calls.push_back({"alloc", tag, block, size});
  return block;
}

void record_release(void* context, const char* tag, void* block) {
  auto* log = static_cast<HookLog*>(context);
  log->calls.push_back({"release", tag, block, 0});
  std::free(block);
}

// Records without releasing anything, because the mapping in the test that uses it is an array on
// the stack.
void record_close(void* context, const char* tag, void* base) {
  static_cast<HookLog*>(context)->calls.push_back({"close", tag, base, 0});
}

TEST(Tables, MemoryRoutinesProvideAndReleaseTables) {
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  HookLog log;
  s->mem_context = &log;
  s->mem_alloc = record_alloc;
  s->mem_release = record_release;
  // The routines and the flag are set before the first table is made, so both tables come from the
  // host. They must still be in place when the service is freed, since each block has to go back
  // to the side that provided it.
  s->engine_flags |= kFlagMemoryRoutines;

  s->cntl_table = ob_table_alloc(s, "OBCNTL", 10);
  s->site_table = ob_table_alloc(s, "OBSITE", 2);
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0].tag, "OBCNTL");
  // The host is asked for bytes, not entries: 10 entries of 24 bytes make 240, and the 2 of the
  // site list make 48.
  EXPECT_EQ(log.calls[0].size, 240u);
  EXPECT_EQ(log.calls[1].tag, "OBSITE");
  EXPECT_EQ(log.calls[1].size, 48u);
  // The addresses are saved now because the service that holds them is gone after OB_FreeService,
  // when they are compared with the log.
  void* cntl = s->cntl_table;
  void* site = s->site_table;

  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  ASSERT_EQ(log.calls.size(), 4u);
  EXPECT_EQ(log.calls[2].what, "release");
  EXPECT_EQ(log.calls[2].tag, "OBCNTL");  // the control list first
  EXPECT_EQ(log.calls[2].block, cntl);
  EXPECT_EQ(log.calls[3].what, "release");
  EXPECT_EQ(log.calls[3].tag, "OBSITE");
  EXPECT_EQ(log.calls[3].block, site);
}

TEST(Tables, MappedControlListGoesToTheCloseRoutine) {
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  HookLog log;
  // A mapped control list has 4 bytes in front of its first entry, so the table pointer is the
  // base plus 4. The close routine needs the base, which means 4 must be subtracted again when the
  // service is freed. The alignment keeps the entries on a 4-byte boundary.
  alignas(4) unsigned char mapping[4 + 2 * sizeof(OB_LISTENTRY)] = {};
  s->map_context = &log;
  s->map_close = record_close;
  s->engine_flags |= kFlagMapRoutines;
  s->cntl_table = reinterpret_cast<OB_LISTENTRY*>(mapping + 4);
  s->cntl_count = 2;
  // The site list is never mapped: it still comes from the heap.
  s->site_table = ob_table_alloc(s, "OBSITE", 1);
  ASSERT_NE(s->site_table, nullptr);
  s->site_count = 1;

  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  // A single call shows that the site list, which came from the heap, was not handed to the close
  // routine along with the control list.
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].what, "close");
  EXPECT_EQ(log.calls[0].tag, "OBCNTL");
  EXPECT_EQ(log.calls[0].block, static_cast<void*>(mapping));  // the base, 4 bytes before
}

// F_GETFD changes nothing and fails on a closed descriptor. The answer holds only as long as
// nothing opens another file in between, since the system gives freed numbers out again.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Service, FreeUnmapsNodesLeftOnTheList) {
  char path[] = "/tmp/obcore_map_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The name can go at once: the file lives on through its descriptor and mapping, and nothing
  // stays behind in /tmp however the test ends.
  unlink(path);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  void* base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(base, MAP_FAILED);

  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  // The nodes are allocated singly on the heap because the service takes them over, and the test
  // does not free them. The zeroed one has a null base, so the clean-up must cope with a node that
  // has nothing to unmap.
  auto* failed = static_cast<MapNode*>(std::calloc(1, sizeof(MapNode)));  // no mapping
  auto* mapped = static_cast<MapNode*>(std::calloc(1, sizeof(MapNode)));
  ASSERT_NE(failed, nullptr);
  ASSERT_NE(mapped, nullptr);
  mapped->fd = fd;
  mapped->base = base;
  mapped->size = 4096;
  // The node without a mapping comes second, so the walk through the list passes from a mapped
  // node to an empty one before it reaches the null end.
  mapped->next = failed;
  s->map_nodes = mapped;
  s->map_context = &s->map_nodes;

  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  EXPECT_FALSE(fd_is_open(fd));
}

TEST(Service, FreeClosesAConnectedServerSocket) {
  // A socket pair gives two real descriptors without a network: the first serves the connected
  // case, the second the case where the service must leave the number alone.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  OB_SERVICE* s = OB_Init();
  ASSERT_NE(s, nullptr);
  {
    TimedMutexLock guard(s->srv_lock);
    s->srv_socket = fds[0];
  }
  s->srv_flags = kServerConfigured | kServerConnected;
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  EXPECT_FALSE(fd_is_open(fds[0]));

  // Not connected: the number is not taken for an open socket.
  s = OB_Init();
  ASSERT_NE(s, nullptr);
  {
    TimedMutexLock guard(s->srv_lock);
    s->srv_socket = fds[1];
  }
  // Whether the socket is closed depends on kServerConnected and not on the number being other
  // than -1. The descriptor therefore stays open here, and the test has to close it itself.
  s->srv_flags = kServerConfigured;
  EXPECT_EQ(OB_FreeService(s), static_cast<OB_RC>(OBERROK));
  EXPECT_TRUE(fd_is_open(fds[1]));
  close(fds[1]);
}

// ---- Text readers ----

// Every line one set of rules reads from `text`, with a buffer of 5 (lines of
// at most 4 characters), each line between brackets.
std::string lines_read(const std::string& text, LineRules rules) {
  // fmemopen wants a writable buffer and goes on using it, so the text is copied. The copy is
  // declared before the file and thus outlives it, as locals are destroyed in reverse order.
  std::string copy = text;
  UniqueFile file(fmemopen(copy.data(), copy.size(), "r"));
  std::string out;
  char line[5];
  while (ob_read_line(file.get(), line, rules)) out += "[" + std::string(line) + "]";
  return out;
}

TEST(LineReader, EachReadersRules) {
  // The pieces fall at four characters: "abcdefg\r" is read as "abcd" and "efg\r". The second rule
  // decides what happens when a line end follows a full buffer: by default it is swallowed, while
  // with false it is left for the next read and shows up as an extra empty line. kBreaks also
  // removes the carriage return, which kStrip keeps.
  const std::string text = "ab\r\nabcd\nabcdefg\r\n\nz";
  const struct {
    const char* name;
    LineRules rules;
    const char* lines;
  } rows[] = {
      // A full line takes its line end; the rest of a longer line is a line.
      {"strip", {}, "[ab\r][abcd][abcd][efg\r][][z]"},
      {"strip, pieces", {LineRules::End::kStrip, false}, "[ab\r][abcd][][abcd][efg\r][][][z]"},
      {"breaks, pieces", {LineRules::End::kBreaks, false}, "[ab][abcd][][abcd][efg][][][z]"},
      {"fgets", kFgetsLines, "[ab\r\n][abcd][\n][abcd][efg\r][\n][\n][z]"},
  };
  for (const auto& row : rows) EXPECT_EQ(lines_read(text, row.rules), row.lines) << row.name;
}

TEST(TextPieces, WordsAndQuotes) {
  // The view is advanced past each word, so repeated calls walk through the line. Leading blanks
  // and the line end count as separators by default, and an empty word means that nothing is left.
  std::string_view rest = " \tone two\r\n";
  EXPECT_EQ(next_word(rest), "one");
  EXPECT_EQ(next_word(rest), "two");
  EXPECT_EQ(next_word(rest), "");
  rest = "a\rb c";
  EXPECT_EQ(next_word(rest, " "), "a\rb") << "only the blanks a reader names separate";

  const struct {
    const char* text;
    Unclosed unclosed;
    const char* ends;
    // An optional, because an empty pair of quotes is a valid empty text and must differ from
    // finding no quoted text at all.
    std::optional<std::string_view> quoted;
    const char* rest;
  } rows[] = {
      {"  \"a b\" c", Unclosed::kRefused, "\"", "a b", " c"},
      {"\"\" c", Unclosed::kRefused, "\"", "", " c"},
      {"\"a b", Unclosed::kRefused, "\"", std::nullopt, "\"a b"},
      {"\"a b", Unclosed::kRunsToEnd, "\"", "a b", ""},
      {"\"a\r\n", Unclosed::kRunsToEnd, "\"\r\n", "a", "\n"},
      {" a \"b\"", Unclosed::kRunsToEnd, "\"", std::nullopt, "a \"b\""},
      {"   ", Unclosed::kRunsToEnd, "\"", std::nullopt, ""},
  };
  // Leading blanks are consumed even when no quote follows, but a refused text keeps its opening
  // quote, so the caller can try to read it another way. Exactly one closing character is taken:
  // with the line end among the closing characters, the carriage return ends the text and the
  // newline remains.
  for (const auto& row : rows) {
    std::string_view text = row.text;
    EXPECT_EQ(next_quoted(text, row.unclosed, row.ends), row.quoted) << row.text;
    EXPECT_EQ(text, row.rest) << row.text;
  }
}

TEST(TextPieces, Numbers) {
  // The limits are 64 bits wide so that one reader serves both signed and unsigned 32-bit fields;
  // 4294967295 is accepted in the row that raises the maximum and would be out of range in the
  // others.
  constexpr int64_t kMin32 = INT32_MIN, kMax32 = INT32_MAX;
  const struct {
    const char* text;
    int64_t min, max;
    NumberRead read;
    int64_t value;  // -1: left as it was
    const char* rest;
  } rows[] = {
      {" 42 x", kMin32, kMax32, NumberRead::kRead, 42, " x"},
      {"+7", kMin32, kMax32, NumberRead::kRead, 7, ""},
      {"-2147483648", kMin32, kMax32, NumberRead::kRead, INT32_MIN, ""},
      {"4294967295", kMin32, UINT32_MAX, NumberRead::kRead, UINT32_MAX, ""},
      {"2147483648x", kMin32, kMax32, NumberRead::kOutOfRange, -1, "x"},
      {"-2147483649", kMin32, kMax32, NumberRead::kOutOfRange, -1, ""},
      {"99999999999999999999999 y", kMin32, kMax32, NumberRead::kOutOfRange, -1, " y"},
      {"  x", kMin32, kMax32, NumberRead::kNone, -1, "x"},
      {"+-5", kMin32, kMax32, NumberRead::kNone, -1, "+-5"},
      {"-", kMin32, kMax32, NumberRead::kNone, -1, "-"},
  };
  for (const auto& row : rows) {
    std::string_view text = row.text;
    // No row reads the number -1, so finding it afterwards proves that value was not written. A
    // number out of range is still consumed with all its digits, leaving "x" of "2147483648x",
    // whereas text that is no number loses just its leading blanks and keeps its sign.
    int64_t value = -1;
    EXPECT_EQ(next_number(text, row.min, row.max, value), row.read) << row.text;
    EXPECT_EQ(value, row.value) << row.text;
    EXPECT_EQ(text, row.rest) << row.text;
  }
}

TEST(TextPieces, UpperCase) {
  char field[6];
  // The field has room for five characters and a terminator, so the text is cut after "ABC-X" and
  // the count returned is what was stored, not the length of the source.
  EXPECT_EQ(copy_upper(field, "abc-xyz\xe9"), 5u);
  EXPECT_STREQ(field, "ABC-X");
  char text[] = "a\xe9Z1";
  // Only the letters a to z change: the byte 0xE9 is left as it is. The length is given by the
  // caller, here three characters, so the function does not depend on a terminator to know where
  // to stop.
  upper_in_place(text, 3);
  EXPECT_STREQ(text, "A\xe9Z1");
}

}  // namespace

}  // namespace obrix
