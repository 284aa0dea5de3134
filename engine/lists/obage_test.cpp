// The control list's age and date: the day arithmetic at its boundaries, the
// date entry found under its exact key text, the failures (no list, no date
// entry, bad handle) with their out values, and the log lines.
#include "obage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "list_fixture.h"

namespace obrix {

namespace listtest {
namespace {

TEST(AgeDays, WholeDaysTruncatedTowardZero) {
  const time_t now = 1700000000;
  const struct {
    int64_t seconds_ago;
    int32_t days;
  } cases[] = {
      {0, 0},  {86399, 0},  {86400, 1},   {86401, 1},           {10 * 86400 + 43200, 10},
      {-1, 0}, {-86399, 0}, {-86400, -1}, {-3 * 86400 - 1, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds_ago) + " seconds ago");
    EXPECT_EQ(ob_age_days(now, static_cast<uint32_t>(now - c.seconds_ago)), c.days);
  }
}

TEST(AgeDays, DifferenceIsASigned32BitNumber) {
  // A date of 0 seen from beyond 2038: the difference wraps as a 32-bit one.
  const time_t now = time_t{0x80000000} + 86400;
  EXPECT_EQ(ob_age_days(now, 0), (INT32_MIN + 86400) / 86400);
}

class ListAge : public ListTest {
 protected:
  OB_RC age(int32_t* days) { return OB_ControlListAge(service_, days); }
  OB_RC date(uint32_t* when) { return OB_ControlListAgeEx(service_, when); }
  void load_rows(const std::vector<Row>& rows) {
    ASSERT_EQ(load(write(ListBytes::build(rows))), OBERROK);
  }
  static uint32_t seconds_from_now(int64_t seconds) {
    return static_cast<uint32_t>(time(nullptr) + seconds);
  }
};

TEST_F(ListAge, AgeAndDateOfTheDateEntry) {
  const struct {
    const char* name;
    int64_t offset;  // the list's date from now, in seconds
    int32_t days;
  } cases[] = {
      // Half a day off every boundary, so the clock moving on changes nothing.
      {"ten and a half days old", -(10 * 86400 + 43200), 10},
      {"half a day old", -43200, 0},
      {"three and a half days ahead", 3 * 86400 + 43200, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t when = seconds_from_now(c.offset);
    load_rows({{"A.DOM", kSex}, {kDateInfoText, when}, {"B.DOM", kDrugs}});
    int32_t days = 99;
    EXPECT_EQ(age(&days), OBERROK);
    EXPECT_EQ(days, c.days);
    uint32_t got = 99;
    EXPECT_EQ(date(&got), OBERROK);
    EXPECT_EQ(got, when);
  }
}

TEST_F(ListAge, DateEntryHoldingZeroIsADate) {
  load_rows({{kDateInfoText, 0}});
  uint32_t got = 99;
  EXPECT_EQ(date(&got), OBERROK);
  EXPECT_EQ(got, 0u);
}

TEST_F(ListAge, FailuresReportZero) {
  const struct {
    const char* name;
    std::vector<Row> rows;  // empty: the load fails
  } cases[] = {
      {"no list after a failed load", {}},
      {"no date entry", {{"A.DOM", kSex}}},
      {"the date text in another case is not the date entry",
       {{"TARVELL CORPORATION OBRIX, DATE INFO", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rows.empty()) {
      ASSERT_EQ(load(dir_.file("missing.bin")), OBERROPEN);
    } else {
      load_rows(c.rows);
    }
    int32_t days = 99;
    EXPECT_EQ(age(&days), OBERRINVALID);
    EXPECT_EQ(days, 0);
    uint32_t got = 99;
    EXPECT_EQ(date(&got), OBERRINVALID);
    EXPECT_EQ(got, 0u);
  }
}

// What a host shows of its list: the URL entries (the ID line and the date
// entry are not URLs), the serial and the date; zeros without a list.
TEST_F(ListAge, InfoCountsTheURLEntriesAndGivesSerialAndDate) {
  const struct {
    const char* name;
    std::vector<Row> rows;  // empty: the load fails
    OB_RC rc;
    uint32_t entries, serial, date;
  } cases[] = {
      {"dated", {{"A.DOM", kSex}, {kDateInfoText, 1234}, {"B.DOM", kDrugs}}, OBERROK, 2, 9, 1234},
      {"undated", {{"A.DOM", kSex}}, OBERROK, 1, 9, 0},
      {"no list after a failed load", {}, OBERRINVALID, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rows.empty()) {
      ASSERT_EQ(load(dir_.file("missing.bin")), OBERROPEN);
    } else {
      ASSERT_EQ(load(write(ListBytes::build(c.rows, 9))), OBERROK);
    }
    uint32_t entries = 99, serial = 99, date = 99;
    EXPECT_EQ(OB_ControlListInfo(service_, &entries, &serial, &date), c.rc);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(date, c.date);
  }
}

TEST_F(ListAge, BadHandles) {
  int32_t days = 99;
  uint32_t got = 99;
  EXPECT_EQ(OB_ControlListAge(nullptr, &days), OBERRNULL);
  EXPECT_EQ(OB_ControlListAgeEx(nullptr, &got), OBERRNULL);
  EXPECT_EQ(days, 0);
  EXPECT_EQ(got, 0u);
  OB_TYPES not_a_service;
  OB_InitTypeArea(&not_a_service);
  days = 99;
  EXPECT_EQ(OB_ControlListAge(reinterpret_cast<OB_SERVICE*>(&not_a_service), &days),
            OBERRINVHANDLE);
  EXPECT_EQ(days, 0);
}

TEST_F(ListAge, WorkersLookInTheTableTheyAreGiven) {
  load_rows({{kDateInfoText, 1234}});
  uint32_t got = 0;
  EXPECT_EQ(list_age_date(service_, service_->cntl_table, service_->cntl_count, &got), OBERROK);
  EXPECT_EQ(got, 1234u);
  int32_t days = 0;
  EXPECT_EQ(list_age_days(service_, nullptr, 0, &days), OBERRINVALID);
  EXPECT_EQ(list_age_date(service_, service_->cntl_table, 0, &got), OBERRINVALID);
}

TEST_F(ListAge, LogLines) {
  load_rows({{kDateInfoText, seconds_from_now(3 * 86400 + 43200)}});
  std::string text;
  {
    LogCapture log(dir_.path());
    int32_t days = 0;
    uint32_t when = 0;
    ASSERT_EQ(age(&days), OBERROK);
    ASSERT_EQ(date(&when), OBERROK);
    text = log.text();
  }
  EXPECT_TRUE(
      in_order(text, {
                         "./obcload, Ln# ",
                         "OB_ControlListAge\n",
                         "obtsturl: URdomain_local= Tarvell Corporation Obrix, Date Info\n",
                         "  List Age=4294967293\n",  // -3, as the unsigned number it is logged as
                         "OB_ControlListAge returned:OBERROK\n",
                         "OB_ControlListAgeEx\n",
                         "  List Date=",
                         "OB_ControlListAgeEx returned:OBERROK\n",
                     }));
}

}  // namespace
}  // namespace listtest

}  // namespace obrix
