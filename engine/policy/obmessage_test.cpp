// Block and coach messages: the placeholders of a verdict's message, the
// fixed texts of rules, default texts, URL messages, category texts, and
// category renames, which are process-wide and outlive a service. Every test
// that renames puts the table's names back when it ends.
#include "obmessage.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "category.h"
#include "list_fixture.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

using listtest::cat;
using listtest::controls;

constexpr uint64_t kSex = cat(0);
constexpr uint64_t kGambling = cat(6);
constexpr uint64_t kSports = cat(9);
constexpr uint64_t kChat = cat(16);
constexpr uint64_t kUser0 = cat(30);

// A type set of these categories and controls.
OB_TYPES set_of(uint64_t categories, uint32_t control = 0) {
  return listtest::filter_of(categories, control);
}

std::string cat_string(uint64_t categories, uint32_t control = 0, int32_t size = 1024) {
  OB_TYPES t = set_of(categories, control);
  std::vector<char> buffer(1024, '\0');
  EXPECT_EQ(OB_GetCatString(&t, buffer.data(), size), OBERROK);
  return buffer.data();
}

// A fresh service with empty messages, and the category names as they were
// before the test, put back when it ends.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < OB_NUM_CATEGORIES; ++i) ob_category_name(i, names_[i].data(), 33);
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
    init_messages(service_);
  }
  void TearDown() override {
    OB_FreeService(service_);
    for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
      (void)change_category_name(g_categories[i].code, names_[i].data());
    }
  }

  struct Verdict {
    int rc;
    int32_t type;
    std::string message;
  };
  // The message of a verdict whose reason is `reason`, built in a buffer that
  // starts as `initial`, with the message type starting at 7.
  Verdict message(const OB_TYPES& reason, int32_t action, const char* url, uint64_t restricted = 0,
                  int32_t size = 1024, const char* initial = "") {
    OB_TYPES r = reason;
    OB_TYPES restriction = set_of(restricted);
    std::vector<char> buffer(1024, '\0');
    copy_truncated(buffer.data(), buffer.size(), initial);
    Verdict v{0, 7, ""};
    v.rc =
        OB_GetDisplayMessage(service_, &r, action, &v.type, buffer.data(), size, url, &restriction);
    v.message = buffer.data();
    return v;
  }

  OB_SERVICE* service_ = nullptr;
  std::array<std::array<char, 33>, OB_NUM_CATEGORIES> names_{};
};

TEST_F(MessageTest, PlaceholdersFirstOccurrenceOnly) {
  struct Case {
    const char* name;
    const char* block;
    const char* url;
    int32_t size;
    const char* expected;
  };
  const std::string long_url(1019, 'u');
  const std::string long_full = long_url + "%REA";
  const Case cases[] = {
      {"no placeholder", "Blocked.", "http://a.dom/", 1024, "Blocked."},
      {"both", "%URL is %REASON.", "http://a.dom/x", 1024, "http://a.dom/x is Gambling, Chat."},
      {"URL twice", "%URL or %URL", "u", 1024, "u or %URL"},
      {"REASON twice", "%REASON; %REASON", "u", 1024, "Gambling, Chat; %REASON"},
      {"REASON before URL", "%REASON at %URL", "u", 1024, "Gambling, Chat at u"},
      // The URL's own "%REASON" comes first once the URL is in.
      {"URL holding REASON", "See %URL (%REASON)", "h/?r=%REASON", 1024,
       "See h/?r=Gambling, Chat (%REASON)"},
      {"case matters", "%url %Reason", "u", 1024, "%url %Reason"},
      {"cut to the buffer", "%URL!", "http://a.dom/long", 11, "http://a.d"},
      {"REASON cut", "%REASON", "u", 8, "Gamblin"},
      {"empty URL", "[%URL]", "", 1024, "[]"},
      // Filled in place: the text after a placeholder moves, then is cut. The
      // stored text is cut to the buffer before it is filled.
      {"the rest moves right", "[%URL] end", "http://long.dom/", 1024, "[http://long.dom/] end"},
      {"the rest moves left", "%URL tail", "u", 1024, "u tail"},
      {"the rest cut", "%URL and more", "abc", 8, "abc an"},
      {"a placeholder cut off", "%URL %REASON", "u", 6, "u "},
      {"the reason cut after the URL", "%URL %REASON", "u", 14, "u Gambling, C"},
      {"the URL fills the room", "%URL!", "abcde", 6, "abcde"},
      {"a full buffer", "%URL%REASON", long_url.c_str(), 1024, long_full.c_str()},
  };
  const OB_TYPES gambling = set_of(kGambling);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set_messages(service_, "gb", c.block, kMessageBlock), OBERROK);
    const Verdict v = message(gambling, OB_ACTION_DENY, c.url, kGambling | kChat, c.size);
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.type, 0);
    EXPECT_EQ(v.message, c.expected);
  }
}

TEST_F(MessageTest, FixedTextsOfRules) {
  struct Case {
    const char* name;
    uint32_t control;
    const char* expected;
  };
  const Case cases[] = {
      {"ipaddr", controls({OB_CONTROL_IPADDR}), "IP Addresses are Restricted."},
      {"ucp", controls({OB_CONTROL_UCP}), "Uncategorized Personal Pages are Restricted."},
      {"deny all", controls({OB_CONTROL_DENYALL}),
       "This Policy denies all HTTP Traffic. Contact your System Administrator if you have "
       "questions."},
      {"file type", controls({OB_CONTROL_FILEEXT}), "This File Type is Restricted."},
      {"ipaddr before file type", controls({OB_CONTROL_FILEEXT, OB_CONTROL_IPADDR}),
       "IP Addresses are Restricted."},
      {"ucp before deny all", controls({OB_CONTROL_DENYALL, OB_CONTROL_UCP}),
       "Uncategorized Personal Pages are Restricted."},
      {"no named control keeps the caller's text", controls({OB_CONTROL_SEARCH}), "%URL kept"},
      {"nothing at all", 0, "%URL kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v =
        message(set_of(0, c.control), OB_ACTION_DENY, "u", kGambling, 1024, "%URL kept");
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.type, 7) << "the message type is left alone";
    EXPECT_EQ(v.message, c.expected);
  }
  // A rule's text is cut to the buffer too.
  EXPECT_EQ(message(set_of(0, controls({OB_CONTROL_IPADDR})), OB_ACTION_DENY, "u", 0, 3).message,
            "IP");
}

TEST_F(MessageTest, ActionChoosesTheMessage) {
  ASSERT_EQ(set_messages(service_, "SP", "no %URL", kMessageBlock), OBERROK);
  ASSERT_EQ(set_messages(service_, "sp", "careful: %URL", kMessageCoach), OBERROK);
  ASSERT_EQ(set_messages(service_, "sx", "never", kMessageBlock), OBERROK);
  // The reason's first category in table order decides: Sex before Sports.
  const OB_TYPES both = set_of(kSports | kSex, controls({OB_CONTROL_IPADDR}));
  EXPECT_EQ(message(both, OB_ACTION_DENY, "u").message, "never");

  const OB_TYPES sports = set_of(kSports);
  EXPECT_EQ(message(sports, OB_ACTION_DENY, "u").message, "no u");
  const Verdict coach = message(sports, OB_ACTION_COACH, "u");
  EXPECT_EQ(coach.message, "careful: u");
  EXPECT_EQ(coach.type, 0);
  // Any other action leaves the caller's text and type, placeholders filled.
  const Verdict delay = message(sports, OB_ACTION_DELAY, "u", 0, 1024, "wait for %URL");
  EXPECT_EQ(delay.message, "wait for u");
  EXPECT_EQ(delay.type, 7);
}

TEST_F(MessageTest, UrlMessageGivesTypeOne) {
  ASSERT_EQ(set_messages(service_, "gb", "http://block.dom/?u=%URL", kMessageBlockUrl), OBERROK);
  const OB_TYPES gambling = set_of(kGambling);
  Verdict v = message(gambling, OB_ACTION_DENY, "bet.dom/");
  EXPECT_EQ(v.type, 1);
  EXPECT_EQ(v.message, "http://block.dom/?u=bet.dom/");
  // Coaching the same category is a text.
  set_default_messages(service_);
  v = message(gambling, OB_ACTION_COACH, "bet.dom/");
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(v.message, "Warning: this page is categorized as Gambling.");
  // A later text message for the category replaces the URL.
  ASSERT_EQ(set_messages(service_, "GB", "No.", kMessageBlock), OBERROK);
  v = message(gambling, OB_ACTION_DENY, "bet.dom/");
  EXPECT_EQ(v.type, 0);
  EXPECT_EQ(v.message, "No.");
}

TEST_F(MessageTest, StoringMessages) {
  OB_MESSAGE entry{};
  const std::string long_text(1500, 'm');
  ASSERT_EQ(set_message_text(&entry, long_text.c_str(), kMessageCoach), OBERROK);
  EXPECT_EQ(std::string(entry.coach), long_text.substr(0, 1023));
  ASSERT_EQ(set_message_text(&entry, "x", 3), OBERROK);  // no such kind
  ASSERT_EQ(set_message_text(&entry, "x", -1), OBERROK);
  EXPECT_EQ(std::string(entry.coach), long_text.substr(0, 1023));
  EXPECT_EQ(entry.block[0], '\0');

  // An unknown code changes no entry.
  ASSERT_EQ(set_messages(service_, "zz", "lost", kMessageBlock), OBERROK);
  ASSERT_EQ(set_messages(service_, "s", "lost", kMessageBlock), OBERROK);
  for (const OB_MESSAGE& m : service_->messages) EXPECT_EQ(m.block[0], '\0');
}

TEST_F(MessageTest, DefaultsUseTheNamesOfNow) {
  ASSERT_EQ(change_category_name("GB", "Betting"), OBERROK);
  ASSERT_EQ(set_messages(service_, "sx", "Own text", kMessageBlock), OBERROK);
  set_default_messages(service_);
  const OB_MESSAGE& gb = service_->messages[6];
  EXPECT_EQ(gb.block_type, 0);
  EXPECT_STREQ(gb.block, "Forbidden, this page is categorized as Betting.");
  EXPECT_STREQ(gb.coach, "Warning: this page is categorized as Betting.");
  EXPECT_STREQ(service_->messages[0].block, "Own text");
  EXPECT_STREQ(service_->messages[0].coach, "Warning: this page is categorized as Sex.");
  EXPECT_STREQ(service_->messages[39].block,
               "Forbidden, this page is categorized as User Defined 9.");
  // Filled at load time: a rename afterwards does not reach the stored text.
  ASSERT_EQ(change_category_name("gb", "Wagers"), OBERROK);
  EXPECT_EQ(message(set_of(kGambling), OB_ACTION_DENY, "u").message,
            "Forbidden, this page is categorized as Betting.");
}

TEST_F(MessageTest, RenameOutlivesTheService) {
  ASSERT_EQ(change_category_name("sx", "Adult"), OBERROK);
  const std::string long_name(40, 'n');
  ASSERT_EQ(change_category_name("u0", long_name.c_str()), OBERROK);
  ASSERT_EQ(change_category_name("zz", "Nobody"), OBERROK);  // unknown: nothing changes

  // A reload: a new service, and a configuration that renames nothing.
  ASSERT_EQ(OB_FreeService(service_), OBERROK);
  service_ = OB_Init();
  ASSERT_NE(service_, nullptr);
  init_messages(service_);
  set_default_messages(service_);
  EXPECT_STREQ(service_->messages[0].block, "Forbidden, this page is categorized as Adult.");
  EXPECT_EQ(cat_string(kSex | kUser0), "Adult, " + long_name.substr(0, 32));
  for (int i = 1; i < 30; ++i) EXPECT_STREQ(g_categories[i].name, names_[i].data());
}

TEST(CatString, NamesCategoriesThenControls) {
  struct Case {
    const char* name;
    uint64_t categories;
    uint32_t control;
    int32_t size;
    const char* expected;
  };
  const Case cases[] = {
      {"categories and ucp", kGambling | kChat, controls({OB_CONTROL_UCP}), 1024,
       "Gambling, Chat, ucp"},
      {"table order", kChat | kSex | kUser0, 0, 1024, "Sex, Chat, User Defined 0"},
      {"named controls in order", 0,
       controls({OB_CONTROL_FILEEXT, OB_CONTROL_UCP, OB_CONTROL_IPADDR}), 1024,
       "ipaddr, ucp, file_ext"},
      {"other controls are not named", 0,
       controls({OB_CONTROL_SEARCH, OB_CONTROL_DENYALL, OB_CONTROL_RESTRICT}), 1024, ""},
      {"empty set", 0, 0, 1024, ""},
      {"cut to the buffer", kGambling | kChat, 0, 6, "Gambl"},
      {"a cut may end in the separator", kGambling | kChat, 0, 11, "Gambling, "},
      {"size 2", kGambling, 0, 2, "G"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cat_string(c.categories, c.control, c.size), c.expected);
  }
}

TEST(CatString, EveryCategoryAndSmallBuffers) {
  std::string all;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) all += std::string(g_categories[i].name) + ", ";
  all += "ipaddr, ucp, file_ext";
  EXPECT_EQ(cat_string(0xFFC00000FFFFFFFCull,
                       controls({OB_CONTROL_IPADDR, OB_CONTROL_UCP, OB_CONTROL_FILEEXT})),
            all);

  // A buffer of one byte (or none) is left alone.
  for (int32_t size : {1, 0, -5}) {
    SCOPED_TRACE(size);
    OB_TYPES t = set_of(kGambling);
    char buffer[4] = "old";
    EXPECT_EQ(OB_GetCatString(&t, buffer, size), OBERROK);
    EXPECT_STREQ(buffer, "old");
  }
  char buffer[8] = "old";
  EXPECT_EQ(OB_GetCatString(nullptr, buffer, 8), OBERRNULL);
  OB_TYPES bad = set_of(kGambling);
  bad.tag[0] = 'X';
  EXPECT_EQ(OB_GetCatString(&bad, buffer, 8), OBERRINVHANDLE);
  EXPECT_STREQ(buffer, "old");
}

TEST_F(MessageTest, HandlesAndArguments) {
  ASSERT_EQ(set_messages(service_, "gb", "No.", kMessageBlock), OBERROK);
  OB_TYPES reason = set_of(kGambling);
  int32_t type = 7;
  char buffer[16] = "old";
  EXPECT_EQ(OB_GetDisplayMessage(nullptr, &reason, 1, &type, buffer, 16, "u", &reason),
            static_cast<int>(OBERRNULL));
  EXPECT_EQ(OB_GetDisplayMessage(service_, nullptr, 1, &type, buffer, 16, "u", &reason),
            static_cast<int>(OBERRNULL));
  OB_TYPES bad = reason;
  bad.tag[3] = '?';
  EXPECT_EQ(OB_GetDisplayMessage(service_, &bad, 1, &type, buffer, 16, "u", &reason),
            static_cast<int>(OBERRINVHANDLE));
  EXPECT_EQ(OB_GetDisplayMessage(service_, &reason, 1, &type, buffer, 0, "u", &reason),
            static_cast<int>(OBERRINVALID));
  EXPECT_STREQ(buffer, "old");
  EXPECT_EQ(type, 7);

  // A restriction set that is not one leaves "%REASON" in place.
  ASSERT_EQ(set_messages(service_, "gb", "%URL: %REASON", kMessageBlock), OBERROK);
  EXPECT_EQ(OB_GetDisplayMessage(service_, &reason, 1, &type, buffer, 16, "u", &bad), 1);
  EXPECT_STREQ(buffer, "u: %REASON");
  EXPECT_EQ(OB_GetDisplayMessage(service_, &reason, 1, &type, buffer, 16, nullptr, nullptr), 1);
  EXPECT_STREQ(buffer, "%URL: %REASON");
}

TEST_F(MessageTest, LogLines) {
  listtest::TempDir dir;
  std::string text;
  {
    listtest::LogCapture log(dir.path());
    ASSERT_EQ(set_messages(service_, "Gb", "Go away", kMessageBlock), OBERROK);
    set_default_messages(service_);
    (void)message(set_of(kGambling), OB_ACTION_DENY, "u");
    text = log.text();
  }
  EXPECT_TRUE(listtest::in_order(
      text, {"This Message: Go away\n", "Category = Gb\n", "Error Message = Go away\n",
             "Coach Message = \n", "Message = Default Message\n",
             "Error Message = Forbidden, this page is categorized as Sex.\n",
             "Coach Message = Warning: this page is categorized as Sex.\n",
             ", OB_GetDisplayMessage\n", ", OB_GetDisplayMessage returned:OBERROK\n"}));
}

// Workers build category texts while the main thread renames: every text must
// show one whole name or the other. ThreadSanitizer checks the lock. The
// renames go on until the workers have read many times, so the two overlap.
TEST_F(MessageTest, NamesReadWhileRenamed) {
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string text = cat_string(kSex);
        if (text != "Sex" && text != "Adult Content Of Every Kind") ++torn;
        ++reads;
      }
    });
  }
  for (int i = 0; reads.load() < 2000; ++i) {
    (void)change_category_name("sx", i % 2 == 0 ? "Adult Content Of Every Kind" : "Sex");
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

}  // namespace obrix
