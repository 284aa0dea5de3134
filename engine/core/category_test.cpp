// Category lists: OB_SetCategories turns a text of two-letter codes into
// category bits, selecting a category wherever its code appears.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "category.h"
#include "obrix.h"

namespace obrix {

namespace {

// The 64-bit value of category row `index`.
constexpr uint64_t row(int index) {
  return index < 30 ? uint64_t{1} << (index + 2) : uint64_t{1} << (index - 30 + 54);
}

uint64_t value(const OB_TYPES& t) { return (uint64_t{t.cat_hi} << 32) | t.cat_lo; }

TEST(SetCategories, SelectsEveryCodeInTheList) {
  struct Case {
    const char* list;
    uint64_t added;
  };
  const Case cases[] = {
      {"sx,gb", row(0) | row(6)},
      {"sxgb", row(0) | row(6)},
      {"SX", 0},  // codes in lists are case-sensitive
      {"Sx,gB", 0},
      {"u0", row(30)},
      {"u9", row(39)},
      {"u0,u1,u2,u3,u4,u5,u6,u7,u8,u9", 0xFFC0000000000000u},
      {"exempt", row(15) | row(12)},  // ex and mp occur in it
      {"zz", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    OB_TYPES t;
    OB_InitTypeArea(&t);
    t.control = 0x5;
    t.cat_lo = static_cast<uint32_t>(row(1));  // added to, never cleared
    ASSERT_EQ(OB_SetCategories(&t, c.list), OBERROK);
    EXPECT_EQ(value(t), c.added | row(1));
    EXPECT_EQ(t.control, 0x5u);
  }
}

// A list is matched wherever a code's letters occur, so the only lists that
// say what they mean are those whose every two letters are a code as the
// table spells it, and whose letters spell no code across two of them.
TEST(CategoryListProblem, NamesWhatAListReadsOtherwiseThanWritten) {
  struct Case {
    const char* list;
    const char* problem;  // a part of the note, or "" for none
  };
  const Case cases[] = {
      {"sx,nd,dr,hs,ex,gb,u0", ""},
      {"sxnd", ""},
      {"gb, sp", ""},
      {"u0,u1,u2,u3,u4,u5,u6,u7,u8,u9", ""},
      {"SX", "\"SX\" names no category: codes are written in lower case (\"sx\")"},
      {"sx,Gb", "\"Gb\" names no category"},
      {"zz", "\"zz\" is no category code"},
      {"sxx", "\"x\" is no category code"},
      {"exempt", "\"em\" is no category code"},
      {"mpsh", "also spell \"ps\""},
      {"", "no category code"},
      {",", "no category code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    const CategoryListProblem problem = ob_category_list_problem(c.list);
    if (c.problem[0] == '\0') {
      EXPECT_FALSE(problem.any()) << problem.text;
    } else {
      EXPECT_NE(std::strstr(problem.text, c.problem), nullptr) << problem.text;
    }
  }
}

TEST(SetCategories, EveryCodeOfTheTableSelectsItsOwnRow) {
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    OB_TYPES t;
    OB_InitTypeArea(&t);
    ASSERT_EQ(OB_SetCategories(&t, g_categories[i].code), OBERROK);
    EXPECT_EQ(value(t), row(i)) << g_categories[i].code;
  }
}

TEST(SetCategories, HandleAndMissingList) {
  OB_TYPES t;
  OB_InitTypeArea(&t);
  EXPECT_EQ(OB_SetCategories(&t, nullptr), OBERROK);
  EXPECT_EQ(value(t), 0u);
  EXPECT_EQ(OB_SetCategories(nullptr, "sx"), OBERRNULL);
  OB_TYPES damaged = t;
  damaged.tag[0] = 'X';
  EXPECT_EQ(OB_SetCategories(&damaged, "sx"), OBERRINVHANDLE);
  EXPECT_EQ(value(damaged), 0u);
}

}  // namespace

}  // namespace obrix
