// Tests of the filter decision and the coach check: which policies a client
// gets, how merged policies meet hour by hour, the order of the rules (so
// that an exempt policy beats a deny-all one and a forbidden file outside its
// hours skips the categories), the reason category and the message it
// chooses, padding of short messages, the log text, reverse look-ups through
// a test resolver, and the out-of-memory path. Services are built here from
// policy blocks, groups, ranges and a small control list; the clock is fixed.
#include "obfilterurl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "alloc_seam.h"
#include "clock.h"
#include "list_fixture.h"
#include "obmessage.h"
#include "obpolicyblock.h"
#include "service.h"
#include "test_resolver.h"
#include "text.h"

namespace obrix {

namespace {

using listtest::cat;
using listtest::in_order;
using listtest::LogCapture;
using listtest::Row;

constexpr uint64_t kSex = cat(0), kGambling = cat(6), kSports = cat(9), kGames = cat(10),
                   kEntertainment = cat(13), kExtreme = cat(15);

constexpr char kAllDay[] = "\"0-23\" \"SUN-SAT\"";
constexpr int32_t kUntouched = -7;
constexpr char kUntouchedText[] = "untouched";

WeekHour g_now{1, 10};
WeekHour fixed_clock() { return g_now; }

// What one filter call gave.
struct Verdict {
  OB_RC rc = 0;
  int32_t action = kUntouched;
  int32_t delay = kUntouched;
  int32_t type = kUntouched;
  std::string message;
  std::string log;
  std::string url;  // the URL buffer afterwards
};

// The message without the blanks that pad a short one.
std::string text_of(const std::string& message) {
  return message.substr(0, message.find_last_not_of(' ') + 1);
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class Filter : public listtest::ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    service_->options = OB_AllocateTypes();
    init_messages(service_);
    set_default_messages(service_);
    ob_set_clock(&fixed_clock);
    at(10);
  }
  void TearDown() override {
    ob_set_clock(nullptr);
    ob_fail_allocation(0);
    ListTest::TearDown();
  }

  static void at(int hour, int day = 1) { g_now = {day, hour}; }

  // Stores the policy of a block's lines, read as the configuration reader would.
  void policy(const std::string& lines) {
    const std::string path = dir_.file("block.txt");
    std::ofstream(path) << lines << "\nend_Policy\n";
    std::FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(parse_policy_info(file, service_), 0);
    std::fclose(file);
  }
  void group(const char* name, const char* policy_name) {
    ASSERT_EQ(OB_CreateGroup(service_, name, policy_name), OBERROK);
  }
  // Clients 10.<n>.0.0 - 10.<n>.255.255 belong to `groups`.
  void range(int n, const char* groups) {
    const std::string first = "10." + std::to_string(n) + ".0.0";
    const std::string last = "10." + std::to_string(n) + ".255.255";
    ASSERT_EQ(OB_AddIP_Range(service_, first.c_str(), last.c_str(), groups), OBERROK);
  }
  void control(const std::vector<Row>& rows) {
    ASSERT_EQ(load(write(listtest::ListBytes::build(rows))), OBERROK);
  }

  Verdict filter(const std::string& url, const char* client = "10.1.1.1",
                 const char* user = nullptr, int32_t message_size = 1024) {
    Verdict v;
    char buffer[1024] = {};
    copy_truncated(buffer, url);
    std::vector<char> message(static_cast<size_t>(message_size) + 16, '\0');
    copy_truncated(message.data(), message.size(), kUntouchedText);
    char log[1024];
    copy_truncated(log, kUntouchedText);
    v.rc = OB_Filter_URL(service_, user, client, buffer, &v.action, &v.delay, &v.type,
                         message.data(), message_size, log, sizeof log);
    EXPECT_EQ(message[static_cast<size_t>(message_size)], '\0') << "written past the message";
    v.message = message.data();
    v.log = log;
    v.url = buffer;
    return v;
  }
};

TEST_F(Filter, WithoutAnyPolicyAllTrafficIsDenied) {
  const Verdict v = filter("http://x.dom/");
  EXPECT_EQ(v.rc, OBERROK);
  EXPECT_EQ(v.action, OB_ACTION_DENY);
  EXPECT_EQ(v.message, kAllTrafficDenied) << "no blanks after the fixed text";
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(v.delay, kUntouched);
  EXPECT_EQ(v.log, "-");

  const Verdict small = filter("http://x.dom/", "10.1.1.1", nullptr, 20);
  EXPECT_EQ(small.message, std::string(kAllTrafficDenied, 19));
}

// A deny-all is a deny whose message tells of all traffic denied, and a
// caller that takes no message is told the same as one whose buffer holds
// OB_MESSAGE_SIZE characters: a configured text counts, and so does a text
// whose placeholder pushes the words past what such a buffer holds.
TEST_F(Filter, DenyAllIsToldWithOrWithoutTheMessage) {
  policy(std::string("Name default\nDeny gb,sx,ex ") + kAllDay + "\nCoach sp " + kAllDay);
  group("gq", "no_such_policy");
  range(3, "gq");
  control({{"GAMBLE.DOM", kGambling},
           {"SEX.DOM", kSex},
           {"EXTREME.DOM", kExtreme},
           {"SPORT.DOM", kSports}});
  ASSERT_EQ(set_messages(service_, "sx", "All HTTP Traffic to %URL stops here.", kMessageBlock),
            OBERROK);
  const std::string padded = std::string(990, '.') + "%URL All HTTP Traffic";
  ASSERT_EQ(set_messages(service_, "ex", padded.c_str(), kMessageBlock), OBERROK);
  ASSERT_EQ(set_messages(service_, "sp", "All HTTP Traffic, coached", kMessageCoach), OBERROK);

  const struct {
    const char* name;
    const char* url;
    const char* client;
    int32_t action;
    bool deny_all;
  } rows[] = {
      {"a category's default text", "http://gamble.dom/", "10.1.1.1", OB_ACTION_DENY, false},
      {"a configured text saying so", "http://sex.dom/", "10.1.1.1", OB_ACTION_DENY, true},
      {"the words within the room", "extreme.dom", "10.1.1.1", OB_ACTION_DENY, true},
      {"the words pushed past the room", "http://extreme.dom/a/long/path/", "10.1.1.1",
       OB_ACTION_DENY, false},
      {"a coach never is", "http://sport.dom/", "10.1.1.1", OB_ACTION_COACH, false},
      {"no policy applies", "http://gamble.dom/", "10.3.0.1", OB_ACTION_DENY, true},
      {"an allow never is", "http://other.dom/", "10.1.1.1", OB_ACTION_ALLOW, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool with_message : {true, false}) {
      char url[1024] = {};
      copy_truncated(url, row.url);
      char message[OB_MESSAGE_SIZE + 1] = "untouched";
      char log[2] = "";
      int32_t action = kUntouched, delay = 0, type = kUntouched;
      uint32_t flags = 0xFF;
      ASSERT_EQ(OB_Filter_URL_Categorized(service_, nullptr, row.client, url, &action, &delay,
                                          &type, with_message ? message : nullptr,
                                          with_message ? sizeof message : 0, log, sizeof log,
                                          nullptr, nullptr, 0, nullptr, &flags),
                OBERROK)
          << with_message;
      EXPECT_EQ(action, row.action) << with_message;
      EXPECT_EQ(flags, row.deny_all ? uint32_t{OB_VERDICT_DENY_ALL} : 0u) << with_message;
      EXPECT_EQ(type, row.action == OB_ACTION_ALLOW ? kUntouched : 0) << with_message;
      EXPECT_STREQ(with_message || row.action == OB_ACTION_ALLOW ? "" : message,
                   with_message || row.action == OB_ACTION_ALLOW ? "" : "untouched");
    }
  }
}

TEST_F(Filter, WhichPoliciesApply) {
  policy("Name exempt_p\nexempt");
  policy("Name denyall_p\ndeny_all");
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  group("gx", "exempt_p");
  group("gd", "denyall_p");
  group("gm", "no_such_policy");
  range(1, "gx,gd");
  range(2, "gd");
  range(3, "gm");
  range(4, "nogroup");
  // Stored after ranges 2 to 4, which keep their clients.
  ASSERT_EQ(OB_AddIP_Range(service_, "10.2.0.0", "10.5.255.255", "gx"), OBERROK);
  ASSERT_EQ(OB_AddUser(service_, "alice", "gd"), OBERROK);
  ASSERT_EQ(OB_AddUser(service_, "dave", "gx"), OBERROK);
  ASSERT_EQ(OB_AddUser(service_, "DAVE", "gd"), OBERROK);
  control({{"GAMBLE.DOM", kGambling}});

  const std::string deny_all =
      "This Policy denies all HTTP Traffic. Contact your System Administrator if you have "
      "questions.";
  const std::string gambling = "Forbidden, this page is categorized as Gambling.";
  const struct {
    const char* name;
    const char* user;
    const char* client;
    int32_t action;
    std::string message;
  } rows[] = {
      {"exempt beats deny all", nullptr, "10.1.1.1", OB_ACTION_ALLOW, kUntouchedText},
      {"deny all alone", nullptr, "10.2.0.9", OB_ACTION_DENY, deny_all},
      {"the user's groups come first", "alice", "10.1.1.1", OB_ACTION_DENY, deny_all},
      {"an unknown user falls back to the address", "bob", "10.1.1.1", OB_ACTION_ALLOW,
       kUntouchedText},
      {"user names ignore case", "ALICE", "10.1.1.1", OB_ACTION_DENY, deny_all},
      {"a user stored twice: the first", "Dave", "10.2.0.9", OB_ACTION_ALLOW, kUntouchedText},
      {"overlapping ranges: the first stored", nullptr, "10.2.255.255", OB_ACTION_DENY, deny_all},
      {"past the earlier ranges: the later one", nullptr, "10.5.0.1", OB_ACTION_ALLOW,
       kUntouchedText},
      {"in no range: the default policy", nullptr, "10.9.9.9", OB_ACTION_DENY, gambling},
      {"groups without records: the default policy", nullptr, "10.4.0.1", OB_ACTION_DENY, gambling},
      {"a group's policy missing: nothing applies", nullptr, "10.3.0.1", OB_ACTION_DENY,
       kAllTrafficDenied},
  };
  for (const auto& row : rows) {
    const Verdict v = filter("http://gamble.dom/", row.client, row.user);
    EXPECT_EQ(v.rc, OBERROK) << row.name;
    EXPECT_EQ(v.action, row.action) << row.name;
    EXPECT_EQ(text_of(v.message), row.message) << row.name;
  }
}

// A host holding the client's address as a number gets the verdict the
// dotted text gets: at a range's edges, inside one and outside all, and with
// the bytes in the other order (a client the swapped number would be).
TEST_F(Filter, TheClientAsANumberIsTheClientAsText) {
  policy("Name exempt_p\nexempt");
  policy("Name denyall_p\ndeny_all");
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  group("gx", "exempt_p");
  group("gd", "denyall_p");
  range(1, "gx");
  range(2, "gd");
  control({{"GAMBLE.DOM", kGambling}});
  struct Outcome {
    OB_RC rc, categorized;
    int32_t action, type;
    uint32_t flags;
    std::string message;
    uint64_t categories;
  };
  const auto decide = [&](const char* client, bool as_number) {
    char url[1024] = {};
    copy_truncated(url, "http://gamble.dom/");
    char message[OB_MESSAGE_SIZE + 1] = "";
    char log[2] = "";
    int32_t delay = 0;
    OB_TYPES types;
    OB_InitTypeArea(&types);
    Outcome o{};
    o.rc = as_number
               ? OB_Filter_URL_Address(service_, nullptr, inet_addr(client), url, &o.action, &delay,
                                       &o.type, message, sizeof message, log, sizeof log, &types,
                                       nullptr, 0, &o.categorized, &o.flags)
               : OB_Filter_URL_Categorized(service_, nullptr, client, url, &o.action, &delay,
                                           &o.type, message, sizeof message, log, sizeof log,
                                           &types, nullptr, 0, &o.categorized, &o.flags);
    o.message = message;
    o.categories = OB_TypeToBit(&types);
    return o;
  };
  for (const char* client : {"10.1.0.0", "10.1.255.255", "10.2.0.0", "10.2.0.9", "10.2.255.255",
                             "9.0.2.10", "0.0.1.10", "10.3.0.0", "255.255.255.255"}) {
    const Outcome text = decide(client, false), number = decide(client, true);
    EXPECT_EQ(number.rc, text.rc) << client;
    EXPECT_EQ(number.action, text.action) << client;
    EXPECT_EQ(number.type, text.type) << client;
    EXPECT_EQ(number.flags, text.flags) << client;
    EXPECT_EQ(number.message, text.message) << client;
    EXPECT_EQ(number.categorized, text.categorized) << client;
    EXPECT_EQ(number.categories, text.categories) << client;
  }
  // The table means something only if the clients were told apart.
  EXPECT_EQ(decide("10.1.0.0", true).action, OB_ACTION_ALLOW);
  EXPECT_NE(decide("10.2.0.9", true).message.find("denies all"), std::string::npos);
  EXPECT_NE(decide("9.0.2.10", true).message.find("Gambling"), std::string::npos);
}

// The merged policies are made once per store: every change of the store
// after a decision must show in the next one.
TEST_F(Filter, ChangesOfThePolicyStoreShowInTheNextDecision) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  control({{"GAMBLE.DOM", kGambling}});
  EXPECT_EQ(filter("http://gamble.dom/", "10.1.1.1").action, OB_ACTION_DENY);

  policy("Name exempt_p\nexempt");
  range(1, "gx");  // the group does not exist yet: the default policy
  EXPECT_EQ(filter("http://gamble.dom/", "10.1.1.1").action, OB_ACTION_DENY);
  group("gx", "exempt_p");
  EXPECT_EQ(filter("http://gamble.dom/", "10.1.1.1").action, OB_ACTION_ALLOW);
  ASSERT_EQ(OB_AddUser(service_, "carol", "gd"), OBERROK);
  policy("Name denyall_p\ndeny_all");
  group("gd", "denyall_p");
  EXPECT_EQ(filter("http://x.dom/", "10.1.1.1", "carol").action, OB_ACTION_DENY);
  ASSERT_EQ(OB_DeleteGroup(service_, "gx"), OBERROK);
  EXPECT_EQ(filter("http://gamble.dom/", "10.1.1.1").action, OB_ACTION_DENY);
  ASSERT_EQ(OB_DeleteGroupList(service_), OBERROK);
  EXPECT_EQ(filter("http://x.dom/", "10.1.1.1", "carol").action, OB_ACTION_ALLOW);
}

TEST_F(Filter, EveryHourTakesTheStrongestActionOfTheMergedPolicies) {
  policy("Name strict\nDeny gb \"9-17\" \"SUN-SAT\"");
  policy(std::string("Name mild\nCoach gb ") + kAllDay);
  group("g1", "strict");
  group("g2", "mild");
  range(1, "g1,g2");
  range(2, "g2,g1");
  control({{"GAMBLE.DOM", kGambling}});

  const struct {
    int hour;
    int32_t action;
  } rows[] = {{8, OB_ACTION_COACH}, {9, OB_ACTION_DENY},   {10, OB_ACTION_DENY},
              {17, OB_ACTION_DENY}, {18, OB_ACTION_COACH}, {20, OB_ACTION_COACH}};
  for (const auto& row : rows) {
    at(row.hour);
    for (const char* client : {"10.1.0.1", "10.2.0.1"}) {
      const Verdict v = filter("http://gamble.dom/", client);
      EXPECT_EQ(v.action, row.action) << row.hour << ":00 from " << client;
    }
  }
  at(20);
  EXPECT_EQ(text_of(filter("http://gamble.dom/").message),
            "Warning: this page is categorized as Gambling.");
}

TEST_F(Filter, DelayIsTheLargestOfTheMergedPolicies) {
  policy(std::string("Name a\nDelay et ") + kAllDay + "\ndelay_time et 30");
  policy(std::string("Name b\nDelay et ") + kAllDay + "\ndelay_time et 60");
  group("ga", "a");
  group("gb", "b");
  range(1, "ga,gb");
  range(2, "gb,ga");
  control({{"FUN.DOM", kEntertainment}});
  for (const char* client : {"10.1.0.1", "10.2.0.1"}) {
    const Verdict v = filter("http://fun.dom/", client);
    EXPECT_EQ(v.action, OB_ACTION_DELAY) << client;
    EXPECT_EQ(v.delay, 60) << client;
    EXPECT_EQ(v.message, kUntouchedText) << client;
    EXPECT_EQ(v.type, kUntouched) << client;
  }
  // A client's only policy is judged as merging leaves it: a delay below
  // none counts as none.
  policy(std::string("Name c\nDelay et ") + kAllDay + "\ndelay_time et -5");
  group("gc", "c");
  range(3, "gc");
  range(4, "ga");
  EXPECT_EQ(filter("http://fun.dom/", "10.3.0.1").delay, 0);
  EXPECT_EQ(filter("http://fun.dom/", "10.4.0.1").delay, 30);
}

TEST_F(Filter, TheReasonCategoryChoosesTheMessage) {
  policy(std::string("Name default\nDeny gb,sp,gm,ex ") + kAllDay + "\nCoach sx " + kAllDay);
  control({{"GS.DOM", kGambling | kSports},
           {"SG.DOM", kSports | kGames},
           {"SX.DOM", kSports | kSex},
           {"XS.DOM", kExtreme | kSports},
           {"SEX.DOM", kSex}});
  const struct {
    const char* name;
    const char* url;
    int32_t action;
    const char* message;
  } rows[] = {
      {"Gambling over Sports", "http://gs.dom/", OB_ACTION_DENY,
       "Forbidden, this page is categorized as Gambling."},
      {"Sports over Games: the lower index", "http://sg.dom/", OB_ACTION_DENY,
       "Forbidden, this page is categorized as Sports."},
      {"deny Sports over coach Sex", "http://sx.dom/", OB_ACTION_DENY,
       "Forbidden, this page is categorized as Sports."},
      {"a preferred category over a lower index", "http://xs.dom/", OB_ACTION_DENY,
       "Forbidden, this page is categorized as Obscene/Extreme."},
      {"coach alone", "http://sex.dom/", OB_ACTION_COACH,
       "Warning: this page is categorized as Sex."},
  };
  for (const auto& row : rows) {
    const Verdict v = filter(row.url);
    EXPECT_EQ(v.action, row.action) << row.name;
    EXPECT_EQ(text_of(v.message), row.message) << row.name;
    EXPECT_EQ(v.type, 0) << row.name;
  }
}

TEST_F(Filter, CoachOverPort443IsAllowed) {
  policy(std::string("Name default\nCoach sp ") + kAllDay + "\nDeny gb " + kAllDay);
  control({{"SPORT.DOM", kSports}, {"GAMBLE.DOM", kGambling}});
  const struct {
    const char* url;
    int32_t action;
  } rows[] = {
      {"http://sport.dom/", OB_ACTION_COACH},
      {"http://sport.dom:443/", OB_ACTION_ALLOW},
      {"https://sport.dom:443/a/b.html", OB_ACTION_ALLOW},
      {"sport.dom:443", OB_ACTION_ALLOW},  // a proxy's CONNECT
      // Only the port counts: ":443" elsewhere in the URL is no HTTPS.
      {"http://sport.dom/x?to=host:443", OB_ACTION_COACH},
      {"http://sport.dom/:443/", OB_ACTION_COACH},
      {"http://u:443@sport.dom/", OB_ACTION_COACH},
      {"http://sport.dom:4430/", OB_ACTION_COACH},
      {"http://gamble.dom:443/", OB_ACTION_DENY},
  };
  for (const auto& row : rows) {
    const Verdict v = filter(row.url);
    EXPECT_EQ(v.action, row.action) << row.url;
    if (row.action == OB_ACTION_ALLOW) {
      EXPECT_EQ(v.message, kUntouchedText) << row.url;
    }
  }
}

// The ways browsers, curl and proxies spell a listed page or site. Every
// spelling of a listed page is refused; an exempt folder stays exempt in its
// own spellings and exempts nothing beyond it; near misses pass. The keys
// are the ones the list builder makes of the entries (www.evil.test/path/,
// files.test/dl/bad.html, games.test, [2001:db8::1], 10.1.2.3,
// blocked.example, bücher.example, www.tilde.test/~user/, www.pipe.test/a|b/,
// www.book.test/bücher/; in the site list games.test/homework/ exempt).
TEST_F(Filter, EverySpellingOfAListedPageIsRefused) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  control({{"WWW.EVIL.TEST/PATH", kGambling},
           {"FILES.TEST/DL/BAD.HTML", kGambling},
           {"GAMES.TEST", kGambling},
           {"[2001:DB8::1]", kGambling},
           {"10.1.2.3", kGambling},
           {"BLOCKED.EXAMPLE", kGambling},
           {"XN--BCHER-KVA.EXAMPLE", kGambling},
           {"WWW.TILDE.TEST/~USER", kGambling},
           {"WWW.PIPE.TEST/A|B", kGambling},
           {"WWW.BOOK.TEST/B\xc3\xbc"
            "CHER",
            kGambling}});
  const std::string sites = dir_.file("sites.txt");
  std::ofstream(sites) << "games.test/homework/ exempt\n";
  ASSERT_EQ(OB_ProcessSiteFile(service_, sites.c_str()), OBERROK);

  const char* refused[] = {
      "http://www.evil.test/path/",
      "http://www.evil.test//path/",
      "http://www.evil.test/%70ath/",
      "http://www.evil.test/x/%2e%2e/path/",
      "http://www.evil.test/x/%2E./path/",
      "http://www.evil.test/x/../path/",
      "http://www.evil.test/./path/page.html",
      "http://www.evil.test/path/%2e/",
      "http://www.evil.test\\path\\",
      "http:\\\\www.evil.test\\path",
      "http://www.evil.test/a/b/c/../../../path/",
      "http://files.test/dl//bad.html",
      "http://files.test/dl/bad%2Ehtml",
      "http://files.test/dl/%62ad.html?x=1",
      "http://games.test/",
      "http://games.test/homework/%2e%2e/poker/",
      "http://games.test/homework/../poker/",
      "http://games.test/homework/..",
      "http://[2001:db8::1]/",
      "http://[2001:db8:0:0::1]:8080/x",
      "[2001:db8::1]:443",
      "http://10.1.2.3/",
      "http://167838211/",
      "http://0xa010203/",
      "http://10.1.515/",
      "http://[::ffff:10.1.2.3]/",
      "http://blocked.example\\@other.test/",
      "http://blocked.example#@other.test/",
      "http://blocked.exa\tmple/",
      "http://blocked.exa\nmple/",
      "http://user:pw@blocked.example:81/",
      "http://xn--bcher-kva.example/",
      "http://b\xc3\xbc"
      "cher.example/",
      "http://b%C3%BC"
      "cher.example/",
      "http://www.tilde.test/~user/",
      "http://www.tilde.test/%7Euser/",
      "http://www.tilde.test/a/../%7euser/x.html",
      "http://www.pipe.test/a|b/",
      "http://www.pipe.test/a%7Cb/",
      "http://www.book.test/b%C3%BC"
      "cher/",
      // Servers that read "%2F" as "/" serve the listed folder.
      "http://www.evil.test/path%2F/",
  };
  for (const char* url : refused) EXPECT_EQ(filter(url).action, OB_ACTION_DENY) << url;

  const char* allowed[] = {
      "http://games.test/homework/",
      "http://games.test//homework/",
      "http://games.test/homework/./page.html",
      "http://games.test/%68omework/",
      "http://games.test/x/../homework/sub/",
      "http://evil.test.example/path/",
      "http://www.evil.test/pathology/",
      "http://www.evil.test/",
      "http://files.test/dl/good.html",
      "http://[2001:db8::2]/",
      "http://[2001:db8::1:0]/",
      "http://10.1.2.4/",
      "http://167838212/",
      "http://other.test/blocked.example",
      "http://www.tilde.test/user/",
  };
  for (const char* url : allowed) EXPECT_EQ(filter(url).action, OB_ACTION_ALLOW) << url;
}

// A URL is judged by each reading a server may make of it: the canonical
// one (cut at "#", built from the whole path, however long) and the one of
// servers that read "%2F" as "/" and drop ";params". Each reading takes its
// most specific entry; any refusing reading refuses, and only a URL exempt
// in every reading is exempt. The answer's categories are the deciding
// reading's.
TEST_F(Filter, EachReadingOfAUrlIsJudgedOnItsOwn) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  control({{"WWW.EVIL.TEST/PATH", kGambling},
           {"FILES.TEST/DL/BAD.HTML", kGambling},
           {"GAMES.TEST", kGambling},
           {"WWW.TILDE.TEST/~USER", kGambling},
           {"SITE.TEST/DIR", kGambling},
           {"SITE.TEST/DIR/PAGE.HTML", kEntertainment}});
  const std::string sites = dir_.file("sites.txt");
  std::ofstream(sites) << "games.test/homework/ exempt\n";
  ASSERT_EQ(OB_ProcessSiteFile(service_, sites.c_str()), OBERROK);

  const std::string refused[] = {
      // "%2F" and ";params" as some servers read them.
      "http://www.evil.test/x/..%2fpath/",
      "http://files.test/dl%2fbad.html",
      "http://files.test/dl/bad.html;jsessionid=1",
      "http://games.test/homework/..%2fpoker/",
      "http://games.test/homework/..;/poker/",
      "http://games.test/homework;x/..;/..;/poker/",
      // What lies past the written form's window and segment cap.
      "http://files.test/" + std::string(600, '/') + "dl/bad.html",
      "http://files.test/" + repeat("x/", 25) + repeat("../", 25) + "dl/bad.html",
      "http://games.test/homework/" + repeat("a/", 21) + repeat("../", 22) + "poker/",
      "http://www.tilde.test/" + std::string(600, '/') + "~user/",
      // A page of a blocked folder that another reading carves out deeper.
      "http://site.test/dir/page.html/..%2fother.html",
      "http://site.test/dir/other.html",
      // Not the carved-out page for a server that keeps ";params".
      "http://site.test/dir/page.html;v=2",
  };
  for (const std::string& url : refused) EXPECT_EQ(filter(url).action, OB_ACTION_DENY) << url;

  const std::string allowed[] = {
      "http://games.test/homework/",
      "http://games.test/homework/a;b/",
      "http://games.test/homework/a%2fb/",
      "http://games.test/homework/x#/../../poker/",
      "http://www.evil.test/pathology%2f/",
      "http://www.evil.test/#/path/",
      "http://files.test/dl/good.html;bad.html",
      "http://files.test/dl/bad.html.txt;",
      "http://site.test/dir/page.html",
      "http://site.test/dir//page.html",
      "http://site.test/dir/./page.html#x",
  };
  for (const std::string& url : allowed) EXPECT_EQ(filter(url).action, OB_ACTION_ALLOW) << url;

  // The carved-out page answers with its own categories, however spelled.
  for (const char* url : {"http://site.test/dir/page.html", "http://site.test/dir//page.html"}) {
    char buffer[256];
    copy_truncated(buffer, url);
    int32_t action = 0, delay = 0, type = 0;
    char message[1024], log[256];
    OB_TYPES types;
    OB_InitTypeArea(&types);
    OB_RC categorized = 0;
    ASSERT_EQ(OB_Filter_URL_Categorized(service_, nullptr, "10.1.1.1", buffer, &action, &delay,
                                        &type, message, sizeof message, log, sizeof log, &types,
                                        nullptr, 0, &categorized, nullptr),
              OBERROK);
    EXPECT_EQ(categorized, OBFOUND) << url;
    EXPECT_EQ(types.cat_lo | (uint64_t{types.cat_hi} << 32), kEntertainment) << url;
  }
}

TEST_F(Filter, AddressUrlsInEveryFormAreRefusedWhereAddressesAre) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  ASSERT_EQ(OB_SetThisControl(service_->options, OB_CONTROL_IPADDR), OBERROK);
  for (const char* url : {"http://10.9.9.9/", "http://[2a00:1450::1]/", "http://167838211/",
                          "http://0x7f.1/", "http://[::ffff:10.9.9.9]/", "[2a00:1450::1]:443"}) {
    EXPECT_EQ(filter(url).action, OB_ACTION_DENY) << url;
  }
  EXPECT_EQ(filter("http://a.example/").action, OB_ACTION_ALLOW);
}

TEST_F(Filter, TheFileTypeIsReadFromTheCanonicalPath) {
  policy(std::string("Name default\nforbid_files exe ") + kAllDay);
  const struct {
    std::string url;
    int32_t action;
  } rows[] = {
      {"http://a.dom/setup.exe", OB_ACTION_DENY},
      {"http://a.dom/setup.ex%65", OB_ACTION_DENY},
      {"http://a.dom/setup%2Eexe?x=1", OB_ACTION_DENY},
      {"http://a.dom/setup.exe/.", OB_ACTION_DENY},
      {"http://a.dom/setup.exe/x/..", OB_ACTION_DENY},
      {"http://a.dom/setup.exe;jsessionid=1", OB_ACTION_DENY},
      {"http://a.dom/setup.exe#x", OB_ACTION_DENY},
      {"http://a.dom/x/setup.exe%2f", OB_ACTION_DENY},
      {"http://a.dom/" + std::string(600, '/') + "setup.exe", OB_ACTION_DENY},
      {"http://a.dom/" + repeat("x/", 25) + "setup.exe", OB_ACTION_DENY},
      {"http://a.dom/setup.exe.txt", OB_ACTION_ALLOW},
      {"http://a.dom/setup.ex%65/readme", OB_ACTION_ALLOW},
      {"http://a.dom/readme#setup.exe", OB_ACTION_ALLOW},
      {"http://a.dom/setup.exe?x#", OB_ACTION_DENY},
  };
  for (const auto& row : rows) EXPECT_EQ(filter(row.url).action, row.action) << row.url;
}

TEST_F(Filter, AForbiddenFileOutsideItsHoursSkipsOnlyTheCategories) {
  policy(std::string("Name default\nDeny gb ") + kAllDay +
         "\nforbid_files exe \"9-17\" \"SUN-SAT\"\nuncat_personal " + kAllDay);
  control({{"GAMBLE.DOM", kGambling}});
  ASSERT_EQ(OB_SetThisControl(service_->options, OB_CONTROL_SEARCH), OBERROK);
  ASSERT_EQ(OB_Env_SearchSite(service_, "GAMBLE.DOM", "q=", OBDISALLOW), OBERROK);
  OB_TYPES word;
  OB_InitTypeArea(&word);
  ASSERT_EQ(OB_SetCategories(&word, "gb"), OBERROK);
  ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, "bad", &word, OBDISALLOW), OBERROK);

  const std::string file_type = "This File Type is Restricted.";
  const std::string gambling = "Forbidden, this page is categorized as Gambling.";
  const std::string personal = "Uncategorized Personal Pages are Restricted.";
  const struct {
    const char* name;
    int hour;
    const char* url;
    int32_t action;
    std::string message;
  } rows[] = {
      {"forbidden in its hours", 10, "http://gamble.dom/setup.exe", OB_ACTION_DENY, file_type},
      {"outside them the category is not looked at", 20, "http://gamble.dom/setup.exe",
       OB_ACTION_ALLOW, kUntouchedText},
      {"another file: the category decides", 20, "http://gamble.dom/setup.html", OB_ACTION_DENY,
       gambling},
      {"the search words still apply", 20, "http://gamble.dom/setup.exe?q=bad", OB_ACTION_DENY,
       gambling},
      {"the personal-page rule still applies", 20, "http://other.dom/~joe/setup.exe",
       OB_ACTION_DENY, personal},
      {"an unlisted URL has no category to restrict", 20, "http://other.dom/page.html",
       OB_ACTION_ALLOW, kUntouchedText},
      {"an unlisted personal page", 20, "http://other.dom/~joe/", OB_ACTION_DENY, personal},
  };
  for (const auto& row : rows) {
    at(row.hour);
    const Verdict v = filter(row.url);
    EXPECT_EQ(v.action, row.action) << row.name;
    EXPECT_EQ(text_of(v.message), row.message) << row.name;
  }
}

class FilterWithResolver : public Filter {
 protected:
  void SetUp() override {
    Filter::SetUp();
    OB_EnableDNS(service_, 1);
    resolver_.names["10.0.0.1"] = "h.dom";
  }
  TestResolver resolver_;
};

TEST_F(FilterWithResolver, AnAddressIsJudgedUnderItsName) {
  policy(std::string("Name default\nDeny gb ") + kAllDay + "\nforbid_files exe " + kAllDay);
  control({{"H.DOM", kGambling}});
  ASSERT_EQ(set_messages(service_, "gb", "Blocked %URL", kMessageBlock), OBERROK);
  const Verdict v = filter("http://10.0.0.1/setup.exe");
  EXPECT_EQ(v.url, "H.DOM");
  EXPECT_EQ(v.action, OB_ACTION_DENY) << "by category: the name has no file extension";
  EXPECT_EQ(text_of(v.message), "Blocked H.DOM");
}

TEST_F(FilterWithResolver, AnUnresolvedAddressFollowsLookupFailureDefault) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  const struct {
    const char* name;
    int dns;
    int failure_default;
    const char* url;
    int32_t action;
  } rows[] = {
      {"no name: denied", 1, 1, "http://10.9.9.9/", OB_ACTION_DENY},
      {"default 0: allowed", 1, 0, "http://10.9.9.9/", OB_ACTION_ALLOW},
      {"DNS off: allowed", 0, 1, "http://10.9.9.9/", OB_ACTION_ALLOW},
      {"resolved to an unlisted name: allowed", 1, 1, "http://10.0.0.1/", OB_ACTION_ALLOW},
  };
  for (const auto& row : rows) {
    OB_EnableDNS(service_, row.dns);
    service_->lookup_failure_default = row.failure_default;
    const Verdict v = filter(row.url);
    EXPECT_EQ(v.action, row.action) << row.name;
    if (row.action == OB_ACTION_DENY) {
      EXPECT_EQ(text_of(v.message), "IP Addresses are Restricted.") << row.name;
    }
  }
}

TEST_F(Filter, ShortMessagesArePaddedWithBlanks) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  control({{"GAMBLE.DOM", kGambling}});
  const struct {
    const char* name;
    int kind;
    size_t length;
    int32_t message_size;
    size_t expected;
  } rows[] = {
      {"40 characters", kMessageBlock, 40, 1024, 295},
      {"255 characters", kMessageBlock, 255, 1024, 510},
      {"256 characters", kMessageBlock, 256, 1024, 256},
      {"a URL message", kMessageBlockUrl, 30, 1024, 285},
      {"blanks stop at the buffer", kMessageBlock, 200, 300, 299},
  };
  for (const auto& row : rows) {
    const std::string text(row.length, 'm');
    ASSERT_EQ(set_messages(service_, "gb", text.c_str(), row.kind), OBERROK);
    const Verdict v = filter("http://gamble.dom/", "10.1.1.1", nullptr, row.message_size);
    EXPECT_EQ(v.message.size(), row.expected) << row.name;
    EXPECT_EQ(text_of(v.message), text) << row.name;
    EXPECT_EQ(v.type, row.kind == kMessageBlockUrl ? 1 : 0) << row.name;
  }
}

TEST_F(Filter, LogTextFollowsTheLogOption) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  control({{"SPORT.DOM", kSports}, {"GAMBLE.DOM", kGambling | kSports}});
  ASSERT_EQ(OB_SetThisControl(service_->options, OB_CONTROL_IPADDR), OBERROK);
  const struct {
    int option;
    const char* url;
    const char* log;
  } rows[] = {
      {1, "http://sport.dom/", ""},       {1, "http://gamble.dom/", "Gambling"},
      {1, "http://10.5.5.5/", "ipaddr"},  {2, "http://gamble.dom/", "Gambling, Sports"},
      {3, "http://sport.dom/", "Sports"}, {0, "http://gamble.dom/", "-"},
      {7, "http://gamble.dom/", "-"},
  };
  for (const auto& row : rows) {
    service_->settings.log_option = row.option;
    EXPECT_EQ(filter(row.url).log, row.log) << row.option << " " << row.url;
  }
}

// The store's policies are merged when the store changes, never by a
// decision: the merged set, then its one record here. A failure leaves the
// set unmade, so decisions fail until the next change makes it.
TEST_F(Filter, OutOfMemoryLeavesTheOutputsAlone) {
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  control({{"GAMBLE.DOM", kGambling}});
  for (int n = 1; n <= 2; ++n) {
    ob_fail_allocation(n);
    ASSERT_EQ(OB_DeleteGroupList(service_), OBERROK) << "a change that allocates nothing itself";
    const Verdict v = filter("http://gamble.dom/");
    EXPECT_EQ(v.rc, OBERRNOSTORE) << "allocation " << n;
    EXPECT_EQ(v.action, kUntouched) << "allocation " << n;
    EXPECT_EQ(v.type, kUntouched) << "allocation " << n;
    EXPECT_EQ(v.message, kUntouchedText) << "allocation " << n;
    EXPECT_EQ(v.log, kUntouchedText) << "allocation " << n;
  }
  ob_fail_allocation(0);
  ASSERT_EQ(OB_DeleteGroupList(service_), OBERROK);
  EXPECT_EQ(filter("http://gamble.dom/").action, OB_ACTION_DENY);
  // A decision itself never allocates: an armed seam is left for the next change.
  ob_fail_allocation(1);
  const Verdict v = filter("http://gamble.dom/");
  EXPECT_EQ(v.rc, OBERROK);
  EXPECT_EQ(v.action, OB_ACTION_DENY);
}

TEST_F(Filter, BadArguments) {
  int32_t action = kUntouched, delay = kUntouched, type = kUntouched;
  char url[256] = "http://x.dom/", message[1024] = "untouched", log[1024] = "untouched";
  alignas(OB_SERVICE) char fake[sizeof(OB_SERVICE)] = "NOPE";
  EXPECT_EQ(OB_Filter_URL(nullptr, nullptr, "10.1.1.1", url, &action, &delay, &type, message,
                          sizeof message, log, sizeof log),
            OBERRNULL);
  EXPECT_EQ(OB_Filter_URL(reinterpret_cast<OB_SERVICE*>(fake), nullptr, "10.1.1.1", url, &action,
                          &delay, &type, message, sizeof message, log, sizeof log),
            OBERRINVHANDLE);
  EXPECT_EQ(OB_Filter_URL(service_, nullptr, "10.1.1.1", url, &action, &delay, &type, nullptr,
                          sizeof message, log, sizeof log),
            OBERRNULL);
  EXPECT_EQ(action, kUntouched);
  EXPECT_STREQ(log, "untouched");

  // An empty URL is not judged: the action stays as the caller set it.
  policy(std::string("Name default\nDeny gb ") + kAllDay);
  const Verdict v = filter("");
  EXPECT_EQ(v.rc, OBERROK);
  EXPECT_EQ(v.action, kUntouched);
  EXPECT_EQ(v.log, "-");
}

TEST_F(Filter, LogsTheRuleThatDecided) {
  policy("Name exempt_p\nexempt");
  group("gx", "exempt_p");
  group("gm", "no_such_policy");
  range(1, "gm,gx");
  std::string text;
  {
    LogCapture capture(dir_.path());
    (void)filter("http://x.dom/");
    text = capture.text();
  }
  EXPECT_TRUE(in_order(
      text, {"OB_Filter_URL", "OB_Filter Retrieve Policy = NOT FOUND", "OB_Filter Control = exempt",
             "The Reason for blocking", "OB_Filter_URL returned:OBERROK"}));
}

// ---- The pieces, called directly ----

// A policy record with its own category set, as the store holds them.
struct Record {
  Record() {
    OB_InitTypeArea(&types);
    policy.types = &types;
    (void)init_hours(&policy);
  }
  OB_POLICY policy{};
  OB_TYPES types;
};

TEST(UpdateHours, EachHourKeepsTheStrongestAction) {
  const struct {
    int32_t destination, source, expected;
  } rows[] = {{0, 2, 2}, {2, 1, 1}, {1, 2, 1},  {4, 2, 2}, {2, 4, 2},
              {2, 0, 2}, {0, 0, 0}, {2, -1, 2}, {0, -1, 0}};
  for (const auto& row : rows) {
    OB_HOURS destination{}, source{};
    destination.action[37] = row.destination;
    source.action[37] = row.source;
    EXPECT_EQ(ob_update_hours(&destination, &source), 0);
    EXPECT_EQ(destination.action[37], row.expected) << row.destination << " <- " << row.source;
  }
}

TEST(UpdatePolicy, MergesSetsDelaysHoursAndExtensions) {
  auto merged = std::make_unique<Record>();
  auto added = std::make_unique<Record>();
  ASSERT_EQ(OB_SetThisControl(&merged->types, OB_CONTROL_EXEMPT), OBERROK);
  ASSERT_EQ(OB_SetCategories(&merged->types, "gb"), OBERROK);
  ASSERT_EQ(OB_SetThisControl(&added->types, OB_CONTROL_DENYALL), OBERROK);
  ASSERT_EQ(OB_SetCategories(&added->types, "sp"), OBERROK);
  merged->policy.schedule[13].delay = 60;
  added->policy.schedule[13].delay = 30;
  added->policy.schedule[14].delay = 5;
  added->policy.file_hours.action[3] = 1;
  added->policy.personal_hours.action[4] = 2;
  ASSERT_EQ(ob_set_file_types(&merged->policy, "exe,ZIP"), 0);
  ASSERT_EQ(ob_set_file_types(&added->policy, "EXE,zip,pdf,longextens"), 0);

  EXPECT_EQ(OB_UpdatePolicy(&merged->policy, &added->policy), 0);
  EXPECT_EQ(merged->types.control,
            (1u << (OB_CONTROL_EXEMPT - 1)) | (1u << (OB_CONTROL_DENYALL - 1)));
  EXPECT_EQ(OB_TypeToBit(&merged->types), kGambling | kSports);
  EXPECT_EQ(merged->policy.schedule[13].delay, 60);
  EXPECT_EQ(merged->policy.schedule[14].delay, 5);
  EXPECT_EQ(merged->policy.file_hours.action[3], 1);
  EXPECT_EQ(merged->policy.personal_hours.action[4], 2);
  ASSERT_EQ(merged->policy.file_ext_count, 4);
  EXPECT_STREQ(merged->policy.file_ext[1], "ZIP");
  EXPECT_STREQ(merged->policy.file_ext[2], "pdf");
  EXPECT_STREQ(merged->policy.file_ext[3], "longextens");

  // The list stops at 200 extensions.
  for (int i = merged->policy.file_ext_count; i < OB_MAX_FILEEXT - 1; ++i) {
    copy_truncated(merged->policy.file_ext[i], "x" + std::to_string(i));
  }
  merged->policy.file_ext_count = OB_MAX_FILEEXT - 1;
  ASSERT_EQ(ob_set_file_types(&added->policy, "new1,new2"), 0);
  EXPECT_EQ(OB_UpdatePolicy(&merged->policy, &added->policy), 0);
  EXPECT_EQ(merged->policy.file_ext_count, OB_MAX_FILEEXT);
  EXPECT_STREQ(merged->policy.file_ext[OB_MAX_FILEEXT - 1], "new1");
}

TEST(CheckCategoryHours, SetsOnlyTheReasonsCategory) {
  ob_set_clock(&fixed_clock);
  g_now = {1, 10};
  auto record = std::make_unique<Record>();
  ASSERT_EQ(set_category_hours(&record->policy, 2, "gb", "0-23", "SUN-SAT"), 0);
  OB_TYPES restriction, reason;
  OB_InitTypeArea(&restriction);
  OB_InitTypeArea(&reason);
  ASSERT_EQ(OB_SetCategories(&restriction, "gbsp"), OBERROK);
  ASSERT_EQ(OB_SetThisControl(&reason, OB_CONTROL_UCP), OBERROK);
  ASSERT_EQ(OB_SetCategories(&reason, "sx"), OBERROK);
  int32_t action = kUntouched;
  EXPECT_EQ(OB_CheckCategoryHours(&record->policy, &restriction, &action, &reason), 0);
  EXPECT_EQ(action, OB_ACTION_COACH);
  EXPECT_EQ(OB_TypeToBit(&reason), kGambling) << "the reason's categories are replaced";
  EXPECT_EQ(reason.control, 1u << (OB_CONTROL_UCP - 1)) << "its controls stay";

  g_now = {1, 10};
  OB_TYPES none;
  OB_InitTypeArea(&none);
  EXPECT_EQ(OB_CheckCategoryHours(&record->policy, &none, &action, &reason), 0);
  EXPECT_EQ(action, OB_ACTION_ALLOW);
  EXPECT_EQ(OB_TypeToBit(&reason), kGambling) << "no action: the reason is left alone";
  ob_set_clock(nullptr);
}

TEST(GetFirstDayOfWeek, DayOfTheMonthOfTheFirstSuchWeekDay) {
  const struct {
    int week_day, month, year, expected;
  } rows[] = {
      {1, 1, 2024, 1},                   // 1 January 2024 was a Monday
      {0, 1, 2024, 7}, {6, 6, 2024, 1},  // 1 June 2024 was a Saturday
      {0, 6, 2024, 2}, {3, 2, 2023, 1},  // 1 February 2023 was a Wednesday
      {2, 2, 2023, 7},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(OB_GetFirstDayOfWeek(row.week_day, row.month, row.year), row.expected)
        << row.week_day << " " << row.month << "/" << row.year;
  }
}

TEST(Coach, WarnsForPagesReachedFromAnotherHost) {
  const struct {
    const char* name;
    const char* url;
    const char* referrer;
    int32_t expected;
  } rows[] = {
      {"an image", "http://a.dom/img/logo.gif", "http://b.dom/", OB_ACTION_ALLOW},
      {"an image from the same host", "http://a.dom/logo.gif", "http://a.dom/", OB_ACTION_ALLOW},
      {"no path, another host", "http://a.dom", "http://b.dom/x.html", OB_ACTION_COACH},
      {"a page of the same host in other case", "http://a.dom/index.HTML", "http://A.DOM/start",
       OB_ACTION_ALLOW},
      {"no dot, empty referrer", "http://a.dom/news", "", OB_ACTION_COACH},
      {".htm anywhere in the segment", "http://a.dom/page.htm.gz", "http://b.dom/",
       OB_ACTION_COACH},
      {".shtml in any case", "http://a.dom/x.SHTML", "http://b.dom/", OB_ACTION_COACH},
      {"a script is no page", "http://a.dom/x.php", "http://b.dom/", OB_ACTION_ALLOW},
      {"the query is not the segment", "http://a.dom/view?img=1.png", "http://b.dom/",
       OB_ACTION_COACH},
  };
  for (const auto& row : rows) {
    int32_t result = kUntouched;
    EXPECT_EQ(OB_Coach(row.url, row.referrer, &result), OBERROK) << row.name;
    EXPECT_EQ(result, row.expected) << row.name;
  }
  EXPECT_EQ(OB_Coach("http://a.dom/", "", nullptr), OBERRNULL);
}

}  // namespace

}  // namespace obrix
