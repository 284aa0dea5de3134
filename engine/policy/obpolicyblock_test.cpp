// Tests of policy blocks and hours tables: hour and day texts as a table of
// rows and the cells they mark, whole blocks read from files in a scratch
// directory, lines that lack a part, and the engine log lines they leave.
#include "obpolicyblock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "category.h"
#include "linereader.h"
#include "list_fixture.h"
#include "service.h"

namespace obrix {

namespace {

using listtest::in_order;
using listtest::LogCapture;

// Rows of the category table used below.
constexpr int kSex = 0, kNudity = 4, kGambling = 6, kSports = 9, kGames = 10, kEntertainment = 13;

// Both ends are included: span(9, 17) holds nine values, as the hour text "9-17" selects nine
// hours. With first above last the result is empty.
std::vector<int> span(int first, int last) {
  std::vector<int> values;
  for (int v = first; v <= last; ++v) values.push_back(v);
  return values;
}

// Cell indexes (day * 24 + hour) of every listed hour of every listed day.
std::set<int> cells(const std::vector<int>& days, const std::vector<int>& hours) {
  std::set<int> result;
  for (int day : days) {
    // The index is worked out as write_schedule does it, so Monday (1) at hour 9 is cell 33. If
    // the table layout changes, this line and the bound in marked() must change with it.
    for (int hour : hours) result.insert(day * 24 + hour);
  }
  return result;
}
// All 168 cells. Comparing marked() with this set therefore proves that no cell of a table holds
// another value.
std::set<int> whole_week() { return cells(span(0, 6), span(0, 23)); }

// Cell indexes of `table` that hold `action`.
std::set<int> marked(const OB_HOURS& table, int32_t action) {
  std::set<int> result;
  // Collects by exact value over the whole table, so comparing the result with an expected set
  // catches cells marked by mistake as well as cells left out.
  for (int i = 0; i < 7 * 24; ++i) {
    if (table.action[i] == action) result.insert(i);
  }
  return result;
}

TEST(SetHours, MarksTheCellsItsTextsSelect) {
  struct Row {
    const char* hours;
    const char* days;
    std::set<int> expected;  // cells that get the action; the others stay as they were
  };
  // Some rows turn on where parsing halts. In "8, 12-13" the blank after the comma reads as an
  // item without digits, hour 0, and then is no comma, so the whole text is refused. "5-" is
  // refused for its missing end. The long run of nines stops growing at 9999 and is out of range
  // instead of wrapping round. "MON, WED" keeps Monday because " WE" names no day, while "FRI-"
  // marks nothing, as a day is set after its range is complete.
  const Row rows[] = {
      {"9-17", "MON-FRI", cells(span(1, 5), span(9, 17))},
      {"0-23", "SUN-SAT", whole_week()},
      {"-5", "SUN", cells({0}, span(0, 5))},
      {"5-", "SUN", {}},
      {"17-9", "SUN", {}},
      {"8,12-13", "TUE", cells({2}, {8, 12, 13})},
      {"8, 12-13", "TUE", {}},
      {"8,", "TUE", cells({2}, {0, 8})},  // an item without digits is hour 0
      {"8x", "TUE", {}},
      {"23", "WED", cells({3}, {23})},
      {"24", "WED", {}},
      {"99", "WED", {}},
      {"20-24", "WED", {}},
      {"8,24", "WED", {}},
      {"99999999999999999999", "WED", {}},
      {"10", "SAT-SUN", {}},
      {"10", "mon,wed", cells({1, 3}, {10})},
      {"10", "MON, WED", cells({1}, {10})},
      {"10", "Monday", cells({1}, {10})},
      {"10", "sun-Tue,THU", cells({0, 1, 2, 4}, {10})},
      {"10", "MON,XYZ,FRI", cells({1}, {10})},
      {"10", "FRI-", {}},
      {"10", "SU", {}},
      {"10", "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("hours \"") + row.hours + "\" days \"" + row.days + "\"");
    OB_HOURS table;
    // The table starts with an action other than the one written and other than 0, so a cell that
    // was wrongly cleared shows up as clearly as one wrongly marked.
    for (int32_t& cell : table.action) cell = OB_ACTION_COACH;
    EXPECT_EQ(set_hours(&table, OB_ACTION_DENY, row.hours, row.days), 0);
    EXPECT_EQ(marked(table, OB_ACTION_DENY), row.expected);
    // Denied and untouched cells must add up to 168, which leaves no room for a cell with some
    // third value.
    EXPECT_EQ(marked(table, OB_ACTION_COACH).size(), 7u * 24 - row.expected.size());
  }
}

TEST(SetHours, TextsAreCutTo255Characters) {
  // Whole, the hour text ends with hour 25 and the day text goes on to
  // Tuesday; cut, the last hour is 2 and the last day Monday.
  std::string hours;
  // 127 pairs take 254 characters, so the "2" of "25" is character 255, the last one kept. Uncut,
  // hour 25 would have the whole text refused and no cell would be marked.
  for (int i = 0; i < 127; ++i) hours += "1,";
  hours += "25";
  std::string days;
  // 63 items of four characters put "MON" at 252 to 254, so the cut falls exactly behind it. These
  // sizes depend on the limit of 255; the two assertions below fail if the texts are changed
  // without keeping to it.
  for (int i = 0; i < 63; ++i) days += "SUN,";
  days += "MON,TUE";
  ASSERT_EQ(hours.size(), 256u);
  ASSERT_EQ(days.find("MON"), 252u);
  OB_HOURS table{};
  (void)set_hours(&table, OB_ACTION_DENY, hours.c_str(), days.c_str());
  EXPECT_EQ(marked(table, OB_ACTION_DENY), cells({0, 1}, {1, 2}));
}

TEST(SetFileTypes, ReplacesTheExtensionsWithTheListsPieces) {
  std::string many;
  std::vector<std::string> first_200;
  // 250 pieces against a limit of 200: the surplus must be dropped from the end, so e0 to e199 are
  // expected.
  for (int i = 0; i < 250; ++i) {
    many += "e" + std::to_string(i) + ",";
    if (i < 200) first_200.push_back("e" + std::to_string(i));
  }
  struct Row {
    std::string list;
    std::vector<std::string> expected;
  };
  // A list without a comma is stored by a branch of its own, hence the cut to 10 characters is
  // tried both there and for a piece after a comma. The list "," has pieces but all are empty, so
  // the count must come out as 0.
  const Row rows[] = {
      {"exe,zip", {"exe", "zip"}},
      {",,exe,,zip,", {"exe", "zip"}},
      {"exe", {"exe"}},
      {"abcdefghijklmno", {"abcdefghij"}},
      {"a,bcdefghijklmno", {"a", "bcdefghijk"}},
      {",", {}},
      {many, first_200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("list \"" + row.list.substr(0, 40) + "\"");
    // Three extensions go in first. A list with fewer, above all ",", would show them again if the
    // count were added to or left alone instead of replaced.
    OB_POLICY policy{};
    (void)ob_set_file_types(&policy, "old1,old2,old3");
    EXPECT_EQ(ob_set_file_types(&policy, row.list.c_str()), 0);
    std::vector<std::string> stored;
    for (int i = 0; i < policy.file_ext_count; ++i) stored.emplace_back(policy.file_ext[i]);
    EXPECT_EQ(stored, row.expected);
  }
}

TEST(InitHours, ClearsEveryTableAndDelayAndNothingElse) {
  OB_POLICY policy;
  // No field init_hours should clear is 0 beforehand, so a table or delay it skipped cannot pass
  // by chance.
  std::memset(&policy, 0x04, sizeof policy);  // every action and delay 0x04040404
  // The fill also left a meaningless address in this pointer; null replaces it before the record
  // is handed on.
  policy.types = nullptr;
  EXPECT_EQ(init_hours(&policy), 0);
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    SCOPED_TRACE("category " + std::to_string(i));
    EXPECT_EQ(marked(policy.schedule[i].hours, 0), whole_week());
    EXPECT_EQ(policy.schedule[i].delay, 0);
  }
  EXPECT_EQ(marked(policy.personal_hours, 0), whole_week());
  EXPECT_EQ(marked(policy.file_hours, 0), whole_week());
  // The count still has its fill value, which shows that the clearing stops short of the file type
  // fields.
  EXPECT_EQ(policy.file_ext_count, 0x04040404);
}

// A service, and configuration files in a scratch directory from which it
// reads policy blocks as the configuration reader would, just after a
// "start_policy" line.
class PolicyBlockTest : public listtest::ListTest {
 protected:
  // parse_policy_info leaves the file open for its caller, so the fixture owns file_ and closes it
  // here and before opening another.
  void TearDown() override {
    if (file_ != nullptr) std::fclose(file_);
    ListTest::TearDown();
  }

  // ASSERT_NE leaves the function it stands in with a plain return, so this has to stay a void
  // function. Mode "w" empties the file, so a second call in one test replaces the earlier text.
  void open(const std::string& text) {
    if (file_ != nullptr) std::fclose(file_);
    const std::string path = dir_.file("obrix.conf");
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(text.c_str(), out);
    std::fclose(out);
    file_ = std::fopen(path.c_str(), "r");
    ASSERT_NE(file_, nullptr);
  }
  // Each call goes on from where the last one stopped reading, so calling it repeatedly reads
  // consecutive blocks of one file.
  int parse() { return parse_policy_info(file_, service_); }

  // Reads `body` followed by an end line as one block: the stored policy.
  const OB_POLICY& block(const std::string& body) {
    // The body must end with a line feed or be empty; otherwise the end line would be glued to its
    // last line and the block would never end.
    open(body + "end_Policy\n");
    EXPECT_EQ(parse(), 0);
    static const OB_POLICY none{};
    if (service_->policies == nullptr) {
      ADD_FAILURE() << "no policy stored";
      return none;
    }
    // The newest policy heads the list, so this is the block just read even when the service
    // already holds others. The record belongs to the service; callers just look at it.
    return *service_->policies;
  }

  // The next line of the file, as the configuration reader would see it.
  std::string next_line() {
    char line[1024];
    // Read by the rules that keep the line feed, so expected texts end in "\n", unlike the lines
    // apply_line gets.
    return ob_read_line(file_, line, kFgetsLines) ? line : "<end of file>";
  }

  size_t policy_count() const {
    size_t n = 0;
    for (const OB_POLICY* p = service_->policies; p != nullptr; p = p->next) ++n;
    return n;
  }

  std::FILE* file_ = nullptr;
};

// What a policy holds that a block may have set.
::testing::AssertionResult holds_nothing(const OB_POLICY& p) {
  // Returning an AssertionResult instead of a bool lets the failure message name the first field
  // found set, which matters to callers that loop over many lines.
  auto fail = [] { return ::testing::AssertionFailure(); };
  if (p.name[0] != '\0') return fail() << "name " << p.name;
  if (p.types == nullptr) return fail() << "no category set";
  // Categories and controls are kept apart in the set: a line such as exempt changes control
  // alone, so both have to be looked at.
  if (OB_TypeToBit(p.types) != 0 || p.types->control != 0)
    return fail() << "category set not empty";
  if (p.file_ext_count != 0) return fail() << p.file_ext_count << " extensions";
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (marked(p.schedule[i].hours, 0) != whole_week()) return fail() << "hours of category " << i;
    if (p.schedule[i].delay != 0) return fail() << "delay of category " << i;
  }
  if (marked(p.personal_hours, 0) != whole_week()) return fail() << "personal-page hours";
  if (marked(p.file_hours, 0) != whole_week()) return fail() << "forbidden-file hours";
  return ::testing::AssertionSuccess();
}

bool has_category(const OB_POLICY& p, int index) {
  return OB_TestThisCategory(p.types, g_categories[index].cat_lo, g_categories[index].cat_hi) ==
         OBISSET;
}
bool has_control(const OB_POLICY& p, int control) {
  return OB_TestThisControl(p.types, control) == OBISSET;
}

TEST_F(PolicyBlockTest, ReadsAWholeBlockAndStopsAfterItsEnd) {
  open(
      "Name office\n"
      "Deny sx,nd,gb \"0-23\" \"SUN-SAT\"\n"
      "Coach sp,gm \"0-23\" \"SUN-SAT\"\n"
      "Delay et \"9-17\" \"MON-FRI\"\n"
      "delay_time et 30\n"
      "uncat_personal \"0-23\" \"SUN-SAT\"\n"
      "forbid_files exe,zip \"0-23\" \"SUN-SAT\"\n"
      "end_Policy\n"
      "next_key value\n");
  ASSERT_EQ(parse(), 0);
  // Parsing must consume the end line and nothing beyond it, since the configuration reader
  // carries on with the same file.
  EXPECT_EQ(next_line(), "next_key value\n");
  ASSERT_EQ(policy_count(), 1u);
  const OB_POLICY& p = *service_->policies;
  EXPECT_STREQ(p.name, "office");
  for (int index : {kSex, kNudity, kGambling, kSports, kGames, kEntertainment}) {
    EXPECT_TRUE(has_category(p, index)) << "category " << index;
  }
  // Six categories, six bits: 2, 6, 8, 11, 12 and 15. A bit's position is not the row in the
  // category table, so rows cannot be turned into this number by shifting.
  EXPECT_EQ(OB_TypeToBit(p.types), 0x9944u);
  // Control number n is bit n - 1: 4 gives 0x8 and 16 gives 0x8000.
  EXPECT_EQ(p.types->control, 0x8008u);  // uncat_personal (4) and forbid_files (16)
  EXPECT_EQ(marked(p.schedule[kSex].hours, OB_ACTION_DENY), whole_week());
  EXPECT_EQ(marked(p.schedule[kGames].hours, OB_ACTION_COACH), whole_week());
  EXPECT_EQ(marked(p.schedule[kEntertainment].hours, OB_ACTION_DELAY),
            cells(span(1, 5), span(9, 17)));
  EXPECT_EQ(p.schedule[kEntertainment].delay, 30);
  EXPECT_EQ(marked(p.schedule[kSex + 1].hours, 0), whole_week());  // dr is named nowhere
  ASSERT_EQ(p.file_ext_count, 2);
  EXPECT_STREQ(p.file_ext[0], "exe");
  EXPECT_STREQ(p.file_ext[1], "zip");
  EXPECT_EQ(marked(p.personal_hours, OB_ACTION_DENY), whole_week());
  EXPECT_EQ(marked(p.file_hours, OB_ACTION_DENY), whole_week());
}

TEST_F(PolicyBlockTest, ALaterLineOverwritesTheHoursOfAnEarlierOne) {
  const OB_POLICY& p = block(
      "Deny sx,gb \"9-17\" \"MON-FRI\"\n"
      "Coach sx \"9-17\" \"MON-FRI\"\n");
  // Hours are overwritten cell by cell and the last line wins, here for all 45 cells that both
  // lines select. Gambling, which the second line does not list, keeps its deny.
  EXPECT_EQ(marked(p.schedule[kSex].hours, OB_ACTION_COACH), cells(span(1, 5), span(9, 17)));
  EXPECT_TRUE(marked(p.schedule[kSex].hours, OB_ACTION_DENY).empty());
  EXPECT_EQ(marked(p.schedule[kGambling].hours, OB_ACTION_DENY), cells(span(1, 5), span(9, 17)));
}

TEST_F(PolicyBlockTest, SecondForbidFilesLineReplacesExtensionsAndAddsHours) {
  const OB_POLICY& p = block(
      "forbid_files exe,zip \"9-12\" \"MON\"\n"
      "forbid_files mp3 \"13-14\" \"TUE\"\n");
  ASSERT_EQ(p.file_ext_count, 1);
  EXPECT_STREQ(p.file_ext[0], "mp3");
  // The two parts of the line behave differently: ob_set_file_types clears the old list first,
  // whereas set_hours writes the selected cells and leaves the rest. The hours of both lines
  // therefore remain and now apply to mp3 alone.
  std::set<int> both = cells({1}, span(9, 12));
  both.merge(cells({2}, {13, 14}));
  EXPECT_EQ(marked(p.file_hours, OB_ACTION_DENY), both);
  EXPECT_TRUE(has_control(p, OB_CONTROL_FILEEXT));
}

TEST_F(PolicyBlockTest, FileEndingInsideTheBlockStoresNothing) {
  // The last line has no line feed but is still read and applied; it is the missing end line that
  // drops the policy, however complete its contents.
  open("Name unfinished\nDeny sx \"0-23\" \"SUN-SAT\"\nforbid_files exe \"0-23\" \"SUN-SAT\"");
  EXPECT_EQ(parse(), -1);
  EXPECT_EQ(service_->policies, nullptr);
  open("");
  EXPECT_EQ(parse(), -1);
  EXPECT_EQ(service_->policies, nullptr);
}

TEST_F(PolicyBlockTest, BeginPolicyEndsTheBlockBeforeIt) {
  // begin_Policy is used up as the end of the first block, so the second call starts directly at
  // "Name second". END_POLICY shows that the case of end lines does not matter, and the third call
  // meets the end of the file.
  open("Name first\nbegin_Policy\nName second\nEND_POLICY\n");
  ASSERT_EQ(parse(), 0);
  ASSERT_EQ(parse(), 0);
  EXPECT_EQ(parse(), -1);
  ASSERT_EQ(policy_count(), 2u);
  EXPECT_STREQ(service_->policies->name, "second");  // newest first
  EXPECT_STREQ(service_->policies->next->name, "first");
}

TEST_F(PolicyBlockTest, ACategoryListNeedsNoCommas) {
  const OB_POLICY& p = block("Deny sxgb \"10\" \"SUN\"\n");
  for (int index : {kSex, kGambling}) {
    EXPECT_TRUE(has_category(p, index)) << "category " << index;
    EXPECT_EQ(marked(p.schedule[index].hours, OB_ACTION_DENY), cells({0}, {10}))
        << "category " << index;
  }
  // Exactly bits 2 and 8: the letters "xg", where the two codes meet, bring in no third category.
  EXPECT_EQ(OB_TypeToBit(p.types), 0x104u);
}

TEST_F(PolicyBlockTest, DelayTimeWithoutNumberRepeatsTheBlocksLastOne) {
  // The remembered number moves through the lines as 0, 30, 30, 7, -5, -5. Both signs are
  // accepted, and a negative delay is stored as it stands.
  const OB_POLICY& first = block(
      "delay_time hm\n"
      "delay_time sx 30\n"
      "delay_time gb\n"
      "delay_time ex +7\n"
      "delay_time et -5\n"
      "delay_time nd\n");
  EXPECT_EQ(first.schedule[11].delay, 0);  // hm, before any number
  EXPECT_EQ(first.schedule[kSex].delay, 30);
  EXPECT_EQ(first.schedule[kGambling].delay, 30);
  EXPECT_EQ(first.schedule[15].delay, 7);  // ex
  EXPECT_EQ(first.schedule[kEntertainment].delay, -5);
  EXPECT_EQ(first.schedule[kNudity].delay, -5);
  EXPECT_EQ(OB_TypeToBit(first.types), 0u);  // delay times restrict nothing by themselves

  // The number lives in the Block that each parse_policy_info call makes anew, so it starts at 0
  // again although the service is the same.
  const OB_POLICY& next = block("delay_time sx\n");  // the last number was another block's
  EXPECT_EQ(next.schedule[kSex].delay, 0);
}

TEST_F(PolicyBlockTest, ExemptAndDenyAllSetTheirControls) {
  const OB_POLICY& p = block("EXEMPT\nDeny_All\n");
  EXPECT_EQ(p.types->control, 0x200001u);
  EXPECT_EQ(OB_TypeToBit(p.types), 0u);
}

TEST_F(PolicyBlockTest, CommentsBlankLinesAndOtherKeywordsChangeNothing) {
  const OB_POLICY& p = block(
      "# Deny sx \"0-23\" \"SUN-SAT\"\n"
      "#exempt\n"
      "\n"
      "   \t\r\n"
      "start_policy\n"
      "control_file /tmp/list\n");
  // The block is stored even though no line of it applied: an end line is enough, and neither a
  // Name nor a category is required.
  EXPECT_TRUE(holds_nothing(p));
}

TEST_F(PolicyBlockTest, QuotedTextsMayTouchAndHoldBlanks) {
  // Tabs separate like spaces, and a closing quote may be followed at once by the next opening
  // one. Words after the last text a line needs are not looked at.
  const OB_POLICY& p = block(
      "Deny\tsx\t\"9-10\"\"MON\"\n"
      "Coach gb   \"9\"   \"MON, WED\"  trailing words\n");
  EXPECT_EQ(marked(p.schedule[kSex].hours, OB_ACTION_DENY), cells({1}, {9, 10}));
  EXPECT_EQ(marked(p.schedule[kGambling].hours, OB_ACTION_COACH), cells({1}, {9}));
}

TEST_F(PolicyBlockTest, NameIsCutTo31Characters) {
  const OB_POLICY& p = block("Name " + std::string(40, 'n') + "\n");
  EXPECT_EQ(std::string(p.name), std::string(31, 'n'));
}

TEST_F(PolicyBlockTest, ALineLackingAPartIsIgnoredWholeAndLogged) {
  // In the Delay and forbid_files rows without a list, the word reader takes "9-17" with its
  // quotes as the list. "MON" then becomes the hour text and the day text is missing, so the line
  // is refused instead of being applied with its parts shifted.
  const char* const lines[] = {
      "Name",
      "Name \t ",
      "Deny sx",
      "Deny sx \"9-17\"",
      "Deny sx \"9-17\" \"MON",
      "Deny sx \"9-17 MON",
      "Deny sx 9-17 MON",
      "Deny sx \"\" \"MON\"",
      "Coach sx \"9-17\" \"\"",
      "Delay \"9-17\" \"MON\"",
      "uncat_personal",
      "uncat_personal \"9-17\"",
      "uncat_personal \"\" \"MON\"",
      "forbid_files exe",
      "forbid_files exe \"9-17\"",
      "forbid_files \"9-17\" \"MON\"",
      "forbid_files exe \"9-17\" \"\"",
      "delay_time",
      "delay_time sx 99999999999",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    // The old log is removed before the capture starts, so an entry from an earlier row cannot
    // satisfy the check.
    std::remove(dir_.file("ob.log").c_str());
    LogCapture log(dir_.path());
    EXPECT_TRUE(holds_nothing(block(std::string(line) + "\n")));
    // The logged line has lost its line feed but not its blanks, so "Name \t " must appear with
    // them.
    EXPECT_TRUE(in_order(log.text(), {std::string("ProcessPolicy: line ignored: ") + line + "\n"}));
  }
}

TEST_F(PolicyBlockTest, HoursPastTheDayChangeNothingAndAreLogged) {
  LogCapture log(dir_.path());
  const OB_POLICY& p = block(
      "Deny sx \"9-24\" \"MON\"\n"
      "Coach sx \"9\" \"MON,XYZ\"\n");
  // The category set is filled before the hour text is parsed, so a text that is present but
  // unusable still leaves the category selected. This differs from an empty or missing text, which
  // discards the line.
  EXPECT_TRUE(has_category(p, kSex));  // the line was read; its hours changed nothing
  EXPECT_EQ(marked(p.schedule[kSex].hours, OB_ACTION_COACH), cells({1}, {9}));
  EXPECT_TRUE(marked(p.schedule[kSex].hours, OB_ACTION_DENY).empty());
  EXPECT_TRUE(in_order(log.text(), {"SetHours: hour range not used: 9-24\n",
                                    "SetHours: day range stopped early: MON,XYZ\n"}));
}

TEST_F(PolicyBlockTest, LogsEveryLineWithItsLabels) {
  LogCapture log(dir_.path());
  (void)block(
      "Name office\n"
      "Deny sx \"9-17\" \"MON-FRI\"\n"
      "Coach gb \"0-23\" \"SAT\"\n"
      "Delay et,sp \"12\" \"SUN\"\n"
      "delay_time et,sp 30\n"
      "exempt\n"
      "deny_all\n"
      "uncat_personal \"8\" \"TUE\"\n"
      "forbid_files exe,,zip \"7\" \"WED\"\n");
  // The delays are logged as sp, then et, though the list says "et,sp": set_delay_time walks the
  // category table, where sports is row 9 and entertainment row 13. The raw list "exe,,zip" is
  // logged first, and its two stored pieces follow after the hours and days.
  EXPECT_TRUE(in_order(log.text(), {"ProcessPolicy: Name =office\n",
                                    "ProcessPolicy: Deny =sx\n",
                                    "ProcessPolicy: Hours =9-17\n",
                                    "ProcessPolicy: Days =MON-FRI\n",
                                    "Category: sx\n",
                                    "Value: 1\n",
                                    "ProcessPolicy: Coach =gb\n",
                                    "ProcessPolicy: Hours =0-23\n",
                                    "ProcessPolicy: Days =SAT\n",
                                    "Category: gb\n",
                                    "Value: 2\n",
                                    "ProcessPolicy: Delay =et,sp\n",
                                    "Category: et,sp\n",
                                    "Value: 4\n",
                                    "Delay Time = 30\n",
                                    "Set Time for Cat: sp\n",
                                    "Time = 30\n",
                                    "Set Time for Cat: et\n",
                                    "Time = 30\n",
                                    "ProcessPolicy: parm =exempt\n",
                                    "ProcessPolicy: parm= deny_all\n",
                                    "ProcessPolicy: parm1= uncat_personal\n",
                                    "ProcessPolicy: tod= 8\n",
                                    "ProcessPolicy: dow= TUE\n",
                                    "ProcessPolicy: Files= exe,,zip\n",
                                    "ProcessPolicy: tod= 7\n",
                                    "ProcessPolicy: dow= WED\n",
                                    "FileType: exe\n",
                                    "FileType: zip\n",
                                    "File Ext Total = 2\n",
                                    "ProcessPolicy: EndPolicy =end_Policy\n"}));

  // A block that consists of its end line alone still returns 0, and the same capture goes on
  // collecting.
  open("begin_Policy\n");
  ASSERT_EQ(parse(), 0);
  EXPECT_TRUE(in_order(log.text(), {"ProcessPolicy: option= begin_Policy\n"}));
}

TEST_F(PolicyBlockTest, ABadHandleReadsNothing) {
  open("Name office\nend_Policy\n");
  EXPECT_EQ(parse_policy_info(file_, nullptr), static_cast<int>(OBERRNULL));
  OB_TYPES not_a_service;
  // An initialised record of another kind gets past the null check and has to be refused for what
  // it is, hence the different code.
  OB_InitTypeArea(&not_a_service);
  EXPECT_EQ(parse_policy_info(file_, reinterpret_cast<OB_SERVICE*>(&not_a_service)),
            static_cast<int>(OBERRINVHANDLE));
  // The first line is still unread, so the handle was refused before the file was touched.
  EXPECT_EQ(next_line(), "Name office\n");
}

}  // namespace

}  // namespace obrix
