// Content rules and the search file: the host patterns, the search-word rule
// on real query shapes, forbidden file types, the address, personal-page,
// exemption and domain checks, the lists the OB_Env_ operations build, and
// the search file's lines, good, incomplete and failing.
#include "obedit.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "list_fixture.h"
#include "obprsurl.h"
#include "obsearchwords.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"

// Fault injection: while fail_calloc is set, calloc fails, as when memory is
// exhausted; the engine makes its list nodes with calloc. Sanitizers bring
// their own allocator, so there the hook is left out and the tests that need
// it are skipped.
namespace {
std::atomic<bool> fail_calloc{false};
}
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define OB_TEST_NO_CALLOC_HOOK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OB_TEST_NO_CALLOC_HOOK 1
#endif
#ifndef OB_TEST_NO_CALLOC_HOOK
constexpr bool kCanFailCalloc = true;
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* calloc(size_t count, size_t size) noexcept {
  if (fail_calloc.load(std::memory_order_relaxed)) return nullptr;
  return __libc_calloc(count, size);
}
#else
constexpr bool kCanFailCalloc = false;
#endif

namespace obrix {

namespace {

using listtest::cat;
using listtest::controls;
using listtest::in_order;
using listtest::LogCapture;
using listtest::TempDir;

constexpr uint64_t kSex = cat(0);
constexpr uint64_t kDrugs = cat(1);
constexpr uint64_t kGambling = cat(6);

// calloc fails for the life of this object.
struct CallocFails {
  CallocFails() { fail_calloc = true; }
  ~CallocFails() { fail_calloc = false; }
};

// A type set of these categories and controls.
OB_TYPES set_of(uint64_t categories, uint32_t control = 0) {
  return listtest::filter_of(categories, control);
}

uint64_t categories(const OB_TYPES& t) { return (uint64_t{t.cat_hi} << 32) | t.cat_lo; }

template <typename Node>
std::vector<const Node*> nodes(const Node* head) {
  std::vector<const Node*> all;
  for (; head != nullptr; head = head->next) all.push_back(head);
  return all;
}

void write_text(const std::string& path, const std::string& text) {
  listtest::write_bytes(path, std::vector<char>(text.begin(), text.end()));
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override { OB_FreeService(service_); }

  void add_word(const char* word, uint64_t cats, int mode = OBDISALLOW) {
    OB_TYPES t = set_of(cats);
    ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, word, &t, mode), OBERROK) << word;
  }
  // The search and domain rules on `url`, whose host is parsed as the filter
  // decision parses it, with these engine options, under a policy of these
  // categories, into `restriction`.
  OB_RC edit(const char* url, uint32_t options, uint64_t policy, OB_TYPES* restriction) {
    OB_URLPARTS parts{};
    parse_url(&parts, url);
    OB_TYPES option_set = set_of(0, options);
    OB_TYPES policy_set = set_of(policy);
    return restrict_content(*service_, url, parts.host, &option_set, &policy_set, restriction);
  }
  // Reads `text` as the search file: its result, and its status text.
  int search_file(const std::string& text, std::string* status = nullptr) {
    const std::string path = dir_.file("search.txt");
    write_text(path, text);
    char buffer[1024] = "before";
    const int result = OB_ProcessSearchFile(service_, path.c_str(), buffer, sizeof buffer);
    if (status != nullptr) *status = buffer;
    return result;
  }

  OB_SERVICE* service_ = nullptr;
  TempDir dir_;
};

TEST(Ptwild, OneStarAtMost) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"*.B.C", "a.b.c", true},
      {"*.B.C", "X.Y.B.C", true},
      {"*.B.C", "b.c", false},
      {"*.B.C", ".b.c", true},
      {"*.B.C", "a.b.cd", false},
      {"*", "any.host", true},
      {"*", "", true},
      {"WWW.*.COM", "www.find.com", true},
      {"WWW.*.COM", "www..com", true},
      {"WWW.*.COM", "www.com", false},  // prefix and suffix may not share characters
      {"WWW.*.COM", "ftp.find.com", false},
      {"A*", "abc", true},
      {"A*", "b", false},
      {"*A*", "xa*", true},  // a later star is an ordinary character
      {"*A*", "xab", false},
      {"FIND.DOM", "find.dom", true},
      {"FIND.DOM", "www.find.dom", false},
      {"FIND.DOM", "find.do", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_matches_pattern(c.pattern, c.host), c.matches) << c.pattern << " / " << c.host;
  }
}

// Every field whose name, decoded once, is the parameter's name (any case)
// is a search field; its value follows the field's first "=".
TEST(SearchFields, EveryFieldNamedByTheParameter) {
  struct Case {
    const char* query;
    const char* param;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"q=a", "Q=", {"a"}},
      {"lang=en&q=a", "Q=", {"a"}},
      {"q=a&lang=en&Q=b&q=c", "q=", {"a", "b", "c"}},
      {"%71=a&%51=b&q%20=c", "q=", {"a", "b"}},
      {"q=a=b&q=&q", "q=", {"a=b", "", ""}},
      {"a&&q=1", "q", {"1"}},
      {"my+q=a&my%20q=b", "MY Q=", {"a", "b"}},
      {"xq=a&qq=b&q_=c&q%3D=d&%2571=e&=f", "Q=", {}},
      {"", "Q=", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.param);
    std::string_view rest = c.query, field, value;
    std::vector<std::string> values;
    while (next_search_field(rest, c.param, &field, &value)) values.emplace_back(value);
    EXPECT_EQ(values, c.values);
  }
}

// The search-word rule on one denied search site, under a policy that
// restricts Sex and Gambling, with a restriction set that starts as Gambling
// with the address control (so that a rewrite shows).
TEST_F(ContentTest, SearchWordsInQueries) {
  struct Word {
    const char* text;
    uint64_t cats;
  };
  struct Case {
    const char* name;
    const char* url;
    std::vector<Word> words;
    bool hit;
    uint64_t cats;     // the restriction set afterwards
    uint32_t control;  // its controls
  };
  const uint32_t kStart = controls({OB_CONTROL_IPADDR});
  const uint32_t kHit = controls({OB_CONTROL_RESTRICT, OB_CONTROL_SEARCH});
  const char* kBadWord = "http://www.search.dom/find?q=bad+word";
  const char* kAmpersand = "http://www.search.dom/?q=bad&lang=word";
  const char* kEscaped = "http://www.search.dom/?q=bad%20word";
  const Case cases[] = {
      {"phrase", kBadWord, {{"bad word", kSex}}, true, kSex, kHit},
      {"first word", kBadWord, {{"bad", kSex}}, true, kSex, kHit},
      {"second word", kBadWord, {{"word", kSex}}, true, kSex, kHit},
      {"nothing listed", kBadWord, {{"other", kSex}}, false, kGambling, kStart},
      {"phrase stops at &", kAmpersand, {{"bad word", kSex}}, false, kGambling, kStart},
      {"phrase up to &", kAmpersand, {{"bad", kSex}}, true, kSex, kHit},
      {"another field is not searched", kAmpersand, {{"word", kSex}}, false, kGambling, kStart},
      {"a second search field",
       "http://www.search.dom/?q=fine&q=bad",
       {{"bad", kSex}},
       true,
       kSex,
       kHit},
      {"escaped blank decoded", kEscaped, {{"bad word", kSex}}, true, kSex, kHit},
      {"escaped blank splits words", kEscaped, {{"bad", kSex}}, true, kSex, kHit},
      {"escaped word not as written", kEscaped, {{"bad%20word", kSex}}, false, kGambling, kStart},
      {"no query", "http://www.search.dom/q=bad+word", {{"bad", kSex}}, false, kGambling, kStart},
      {"not a search site", "http://search.dom/?q=bad", {{"bad", kSex}}, false, kGambling, kStart},
      {"parameter in a later field, any case",
       "http://WWW.Search.DOM/?lang=en&Q=BAD",
       {{"bad", kSex}},
       true,
       kSex,
       kHit},
      {"parameter must open its field",
       "http://www.search.dom/?xq=bad",
       {{"bad", kSex}},
       false,
       kGambling,
       kStart},
      {"word of a category the policy allows",
       "http://www.search.dom/?q=bad",
       {{"bad", kDrugs}},
       false,
       0,
       0},
      {"a match takes all the word's categories",
       "http://www.search.dom/?q=bad",
       {{"bad", kSex | kDrugs}},
       true,
       kSex | kDrugs,
       kHit},
      {"a later word of an allowed category keeps the match",
       "http://www.search.dom/?q=bad+cooking",
       {{"bad", kSex}, {"cooking", kDrugs}},
       true,
       kSex,
       kHit},
      {"later matches add theirs",
       "http://www.search.dom/?q=bad+bet",
       {{"bad", kSex}, {"bet", kGambling}},
       true,
       kSex | kGambling,
       kHit},
      {"an earlier word of an allowed category",
       "http://www.search.dom/?q=cooking+bad",
       {{"bad", kSex}, {"cooking", kDrugs}},
       true,
       kSex,
       kHit},
      {"empty value", "http://www.search.dom/?q=", {{"bad", kSex}}, false, kGambling, kStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OB_FreeService(service_);
    service_ = OB_Init();
    ASSERT_EQ(OB_Env_SearchSite(service_, "*.search.dom", "q=", OBDISALLOW), OBERROK);
    for (const Word& w : c.words) add_word(w.text, w.cats);
    OB_TYPES restriction = set_of(kGambling, kStart);
    EXPECT_EQ(edit(c.url, controls({OB_CONTROL_SEARCH}), kSex | kGambling, &restriction),
              c.hit ? OBRESTRICT : OBNORESTRICT);
    EXPECT_EQ(categories(restriction), c.cats);
    EXPECT_EQ(restriction.control, c.control);
  }
}

// Query values are decoded once before words and phrases are matched: "+"
// is a blank, an escape its byte; broken escapes stay as written, and "%"
// like all punctuation only separates words.
TEST_F(ContentTest, SearchWordsInDecodedQueries) {
  ASSERT_EQ(OB_Env_SearchSite(service_, "*.search.dom", "q=", OBDISALLOW), OBERROK);
  add_word("xxx", kSex);
  add_word("online casino", kGambling);
  std::string long_word;
  for (int i = 0; i < 2000; ++i) long_word += "%41";
  struct Case {
    std::string query;
    bool hit;
  };
  const Case cases[] = {
      {"q=online%20casino", true},
      {"q=online+casino", true},
      {"q=%6Fnline+casino", true},
      {"q=ONLINE%20Casino&lang=en", true},
      {"q=%78xx", true},
      {"q=xx%78&x=1", true},
      {"q=%58%58%58", true},
      {"q=online%0Acasino", true},  // an escaped line end is white space
      {"q=%0D%0Axxx", true},
      {"q=xxx%00", true},                 // so is an escaped NUL
      {"q=%zz+%78xx", true},              // a broken escape spoils only its own word
      {"q=xxx%", true},                   // a lone "%" separates
      {"q=xxx%7", true},                  // and leaves "7" a word of its own
      {"q=%78xx%26x=1", true},            // an escaped "&" separates like any punctuation
      {"q=" + long_word + "+xxx", true},  // a word too long for any entry, then the next
      {"q=%2578xx", false},               // decoded once: the text "%78xx"
      {"q=online%2520casino", false},
      {"q=%78xxx", false},
      {"q=online%20casinos", false},
      {"x=%78xx&q=fine", false},
      {"q=fine&%78xx", false},  // a field that is not the search is not searched
      {"q=online+" + long_word + "+casino", false},  // a phrase is not found across a word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    OB_TYPES restriction = set_of(0);
    const std::string url = "http://www.search.dom/find?" + c.query;
    EXPECT_EQ(edit(url.c_str(), controls({OB_CONTROL_SEARCH}), kSex | kGambling, &restriction),
              c.hit ? OBRESTRICT : OBNORESTRICT);
  }

  // The log shows the texts as they were matched.
  std::string log;
  {
    LogCapture capture(dir_.path());
    OB_TYPES restriction = set_of(0);
    EXPECT_EQ(edit("http://www.search.dom/?q=%6Fnline+%63asino", controls({OB_CONTROL_SEARCH}),
                   kSex | kGambling, &restriction),
              OBRESTRICT);
    log = capture.text();
  }
  EXPECT_TRUE(
      in_order(log, {"WorkCHAR = q=%6Fnline+%63asino\n", "Call ptwdlst, Phrase = online casino\n",
                     "Word = online casino\n", "Match = 1\n"}))
      << log;
}

// The spellings of one search that a browser, a user or an evader may send.
// Every one that the search site reads as a search for a listed word or
// phrase is restricted; a near miss is not.
TEST_F(ContentTest, SearchSpellings) {
  ASSERT_EQ(OB_Env_SearchSite(service_, "*.search.dom", "q=", OBDISALLOW), OBERROK);
  add_word("xxx", kSex);
  add_word("online casino", kGambling);
  add_word("x-rated", kSex);  // an entry's punctuation separates its words too
  struct Case {
    const char* name;
    const char* tail;  // after "http://www.search.dom/find"
    bool hit;
  };
  const Case cases[] = {
      {"second search field", "?q=fine&q=xxx", true},
      {"search field after others, any case", "?lang=en&Q=fine&hl=de&q=xxx", true},
      {"escaped name", "?%71=xxx", true},
      {"escaped name, upper case", "?%51=xxx", true},
      {"doubled leading +", "?q=++online+casino", true},
      {"doubled +", "?q=online++casino", true},
      {"leading +", "?q=+online+casino", true},
      {"runs of separators", "?q=++online+%20+casino++", true},
      {"phrase inside a longer value", "?q=best+online+casino+today", true},
      {"phrase in escaped quotes", "?q=%22online+casino%22", true},
      {"phrase in quotes", "?q=\"online casino\"", true},
      {"%20 separator", "?q=online%20casino", true},
      {"escaped + separator", "?q=online%2Bcasino", true},
      {"punctuation", "?q=(online,casino).", true},
      {"entry with punctuation, blank", "?q=x+rated", true},
      {"entry with punctuation, as listed", "?q=%22X-Rated%22+films", true},
      {"fragment after the query", "?q=xxx#top", true},
      {"fragment after the search field", "?q=fine&q=xxx#q=fine", true},
      {"fragment before ?", "#?q=xxx", false},
      {"fragment ends the query", "?q=fine#&q=xxx", false},
      {"fragment ends the value", "?q=fine#xxx", false},
      {"part of a longer word", "?q=xxxx", false},
      {"part of a longer word, letters before", "?q=axxx", false},
      {"digits join a word", "?q=xxx1", false},
      {"phrase run together", "?q=onlinecasino", false},
      {"phrase in the other order", "?q=casino+online", false},
      {"phrase with a longer last word", "?q=online+casinos", false},
      {"phrase across two fields", "?q=online&q=casino", false},
      {"name in a different parameter", "?aq=xxx", false},
      {"name in a longer parameter", "?qq=xxx&q_=xxx", false},
      {"name and value escaped together", "?x=q%3Dxxx", false},
      {"name with an escaped =", "?q%3D=xxx", false},
      {"name escaped twice", "?%2571=xxx", false},
      {"no query", "/q=xxx", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = std::string("http://www.search.dom/find") + c.tail;
    OB_TYPES restriction = set_of(0);
    EXPECT_EQ(edit(url.c_str(), controls({OB_CONTROL_SEARCH}), kSex | kGambling, &restriction),
              c.hit ? OBRESTRICT : OBNORESTRICT)
        << url;
  }
}

// The search rule looks at denied sites only, the domain rule at restricted
// domains only, and each only when the engine options switch it on.
TEST_F(ContentTest, RulesNeedTheirOptions) {
  add_word("bad", kSex);
  ASSERT_EQ(OB_Env_SearchSite(service_, "find.dom", "q=", OB_ALLOW), OBERROK);
  ASSERT_EQ(OB_Env_SearchSite(service_, "off.dom", "q=", OB_ALLOWOFF), OBERROK);
  ASSERT_EQ(OB_Env_SearchSite(service_, "deny.dom", "q=", OBDISALLOW), OBERROK);
  ASSERT_EQ(OB_Env_ExemptedDomain(service_, "*.bad.dom", OBRESTRICT), OBERROK);
  ASSERT_EQ(OB_Env_ExemptedDomain(service_, "good.dom", OBEXEMPT), OBERROK);
  // An unknown kind stores the text: a new node keeps mode 0, an old one its mode.
  EXPECT_EQ(OB_Env_ExemptedDomain(service_, "odd.dom", 99), OBERRINVALID);
  EXPECT_EQ(OB_Env_ExemptedDomain(service_, "*.BAD.dom", 99), OBERRINVALID);
  ASSERT_EQ(nodes(service_->exempt_domains).size(), 3u);
  EXPECT_STREQ(service_->exempt_domains->domain, "ODD.DOM");

  const uint32_t kSearch = controls({OB_CONTROL_SEARCH});
  const uint32_t kDomain = controls({OB_CONTROL_DOMAIN});
  struct Case {
    const char* url;
    uint32_t options;
    uint32_t added;  // controls of the restriction set afterwards; 0: no hit
  };
  const Case cases[] = {
      {"http://deny.dom/?q=bad", kSearch, kSearch | controls({OB_CONTROL_RESTRICT})},
      {"http://deny.dom/?q=bad", kDomain, 0},
      {"http://find.dom/?q=bad", kSearch, 0},
      {"http://off.dom/?q=bad", kSearch, 0},
      {"http://www.bad.dom/", kDomain, kDomain},
      {"http://www.bad.dom/", kSearch, 0},
      {"http://bad.dom/", kDomain, 0},
      {"http://good.dom/", kDomain, 0},
      {"http://odd.dom/", kDomain, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OB_TYPES restriction = set_of(0);
    EXPECT_EQ(edit(c.url, c.options, kSex, &restriction), c.added != 0 ? OBRESTRICT : OBNORESTRICT);
    EXPECT_EQ(restriction.control, c.added);
  }
  // A query given apart from the URL is read instead of the URL's own.
  EXPECT_EQ(query_of("http://deny.dom/?q=fine", "q=bad"), std::optional<std::string_view>("q=bad"));
}

// A policy record as the policy blocks make it: calloc'd, with its own set.
struct PolicyFree {
  void operator()(OB_POLICY* p) const {
    if (p->types != nullptr) OB_FreeTypes(p->types);
    std::free(p);
  }
};
using PolicyPtr = std::unique_ptr<OB_POLICY, PolicyFree>;

PolicyPtr make_policy(std::vector<const char*> extensions, uint32_t control) {
  PolicyPtr policy(static_cast<OB_POLICY*>(std::calloc(1, sizeof(OB_POLICY))));
  policy->types = OB_AllocateTypes();
  policy->types->control = control;
  for (const char* e : extensions) {
    copy_truncated(policy->file_ext[policy->file_ext_count++], OB_FILEEXT_SIZE, e);
  }
  return policy;
}

// The file-type rule on the last segment of `url`'s path as parsed.
int file_type(const OB_POLICY& policy, const char* url, OB_TYPES* restriction) {
  OB_URLPARTS parts{};
  parse_url(&parts, url);
  return restrict_file_type(
      policy, parts.segment_count > 0 ? parts.segments[parts.segment_count - 1] : "", restriction);
}

TEST(FileType, ExtensionOfTheLastSegment) {
  const PolicyPtr policy =
      make_policy({"jpe", "exe", "abcdefghij"}, controls({OB_CONTROL_FILEEXT}));
  struct Case {
    const char* url;
    bool hit;
  };
  const Case cases[] = {
      {"http://h.dom/photo.jpeg", false},
      {"http://h.dom/photo.JPE", true},
      {"http://h.dom/setup.EXE", true},
      {"http://h.dom/setup.exe?next=a.zip", true},
      {"http://h.dom/a/.exe", false},  // a segment that starts with its only dot
      {"http://h.dom/a/..exe", true},
      {"http://h.dom/setup.exe/", true},
      {"http://h.dom/setup.exe/readme", false},
      {"http://h.dom/x.exe.tar", false},
      {"http://h.dom/x.tar.exe", true},
      {"http://h.dom/file.abcdefghijk", true},  // the first 10 characters agree
      {"http://h.dom/file", false},
      {"http://h.dom/file.", false},
      {"http://h.dom/", false},
      {"h.exe", false},  // a host, no path
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    OB_TYPES restriction = set_of(kSex);
    EXPECT_EQ(file_type(*policy, c.url, &restriction), c.hit ? 1 : 0);
    EXPECT_EQ(restriction.control, c.hit ? controls({OB_CONTROL_FILEEXT}) : 0u);
    EXPECT_EQ(categories(restriction), kSex);
  }

  // Only a policy that forbids file types, and has some, restricts them.
  OB_TYPES restriction = set_of(0);
  EXPECT_EQ(file_type(*make_policy({"exe"}, 0), "http://h/a.exe", &restriction), 0);
  EXPECT_EQ(
      file_type(*make_policy({}, controls({OB_CONTROL_FILEEXT})), "http://h/a.exe", &restriction),
      0);
  EXPECT_EQ(restriction.control, 0u);
}

TEST(SetChecks, AddressAndPersonalPage) {
  using Check = std::function<OB_RC(OB_TYPES*, OB_TYPES*, OB_TYPES*)>;
  const Check ddd = [](OB_TYPES* url, OB_TYPES* options, OB_TYPES* out) {
    return restrict_address_url(nullptr, url, options, out);
  };
  const Check ucp = [](OB_TYPES* url, OB_TYPES* policy, OB_TYPES* out) {
    return restrict_personal_page(nullptr, url, policy, out);
  };
  const uint32_t kIp = controls({OB_CONTROL_IPADDR});
  const uint32_t kUcp = controls({OB_CONTROL_UCP});
  struct Case {
    const char* name;
    const Check* check;
    uint32_t first, second;
    bool damaged;  // the first set's tag is wrong
    uint32_t added;
  };
  const Case cases[] = {
      {"address: both", &ddd, kIp, kIp, false, kIp},
      {"address: URL only", &ddd, kIp, 0, false, 0},
      {"address: option only", &ddd, 0, kIp, false, 0},
      {"address: URL set not a set", &ddd, kIp, kIp, true, 0},
      {"personal: both", &ucp, kUcp | kIp, kUcp, false, kUcp},
      {"personal: policy only", &ucp, 0, kUcp, false, 0},
      {"personal: URL only", &ucp, kUcp, kIp, false, 0},
  };
  const uint32_t kBefore = controls({OB_CONTROL_DENYALL});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OB_TYPES first = set_of(kSex, c.first), second = set_of(0, c.second);
    if (c.damaged) first.tag[0] = 'x';
    OB_TYPES out = set_of(kGambling, kBefore);
    EXPECT_EQ((*c.check)(&first, &second, &out), c.added != 0 ? OBRESTRICT : OBNORESTRICT);
    EXPECT_EQ(out.control, kBefore | c.added);
    EXPECT_EQ(categories(out), kGambling);
  }
}

TEST_F(ContentTest, SearchSiteList) {
  ASSERT_EQ(OB_Env_SearchSite(service_, "www.Search.dom", "q=", OBDISALLOW), OBERROK);
  ASSERT_EQ(OB_Env_SearchSite(service_, "other.dom", "p=", OBDISALLOW), OBERROK);
  ASSERT_EQ(OB_Env_SearchSite(service_, "WWW.search.DOM", "query=", OB_ALLOWOFF), OBERROK);
  auto sites = nodes(service_->search_sites);
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_STREQ(sites[0]->site, "OTHER.DOM");  // newest first; an update stays in place
  EXPECT_STREQ(sites[1]->site, "WWW.SEARCH.DOM");
  EXPECT_STREQ(sites[1]->param, "QUERY=");
  EXPECT_EQ(sites[1]->mode, 2);

  // An unknown mode: the texts are stored, the mode stays (0 for a new node).
  EXPECT_EQ(OB_Env_SearchSite(service_, "www.search.dom", "z=", 42), OBERRINVALID);
  EXPECT_STREQ(sites[1]->param, "Z=");
  EXPECT_EQ(sites[1]->mode, 2);
  EXPECT_EQ(OB_Env_SearchSite(service_, "new.dom", "q=", OBRESTRICT), OBERRINVALID);
  EXPECT_EQ(service_->search_sites->mode, 0);
  ASSERT_EQ(OB_Env_SearchSite(service_, "new.dom", "q=", OB_ALLOW), OBERROK);
  EXPECT_EQ(service_->search_sites->mode, 0);

  // Texts are cut to their fields; sites equal over the field are one node.
  const std::string long_site(200, 's'), long_param(30, 'p');
  ASSERT_EQ(OB_Env_SearchSite(service_, long_site.c_str(), long_param.c_str(), OBDISALLOW),
            OBERROK);
  const std::string longer = long_site + "x";
  ASSERT_EQ(OB_Env_SearchSite(service_, longer.c_str(), "q=", OBDISALLOW), OBERROK);
  EXPECT_EQ(nodes(service_->search_sites).size(), 4u);
  EXPECT_EQ(std::string(service_->search_sites->site), std::string(127, 'S'));
  EXPECT_STREQ(service_->search_sites->param, "Q=");
  EXPECT_EQ(OB_Env_SearchSite(service_, long_site.c_str(), long_param.c_str(), OBDISALLOW),
            OBERROK);
  EXPECT_EQ(std::string(service_->search_sites->param), std::string(15, 'P'));

  EXPECT_EQ(OB_Env_SearchSite(nullptr, "a", "q=", OBDISALLOW), OBERRNULL);
  OB_TYPES not_a_service = set_of(0);
  EXPECT_EQ(OB_Env_SearchSite(reinterpret_cast<OB_SERVICE*>(&not_a_service), "a", "q=", OBDISALLOW),
            OBERRINVHANDLE);
  EXPECT_EQ(OB_Env_SearchSite(service_, nullptr, "q=", OBDISALLOW), OBERRINVALID);
  EXPECT_EQ(nodes(service_->search_sites).size(), 4u);
}

TEST_F(ContentTest, WordAndPhraseLists) {
  OB_TYPES types = set_of(kSex | kDrugs, controls({OB_CONTROL_UCP, OB_CONTROL_SEARCH}));
  ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, "Bad Word", &types, OBDISALLOW), OBERROK);
  ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, "mild", &types, OB_ALLOW), OBERROK);
  ASSERT_EQ(OB_Env_RestrictedSearchPhrase(service_, "a phrase", &types, OBDISALLOW), OBERROK);
  auto words = nodes(service_->words);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_STREQ(words[0]->word, "MILD");
  EXPECT_EQ(words[0]->types.control, 0u);
  EXPECT_STREQ(words[1]->word, "BAD WORD");
  EXPECT_EQ(words[1]->types.control, controls({OB_CONTROL_RESTRICT}));
  EXPECT_EQ(categories(words[1]->types), kSex | kDrugs);
  EXPECT_EQ(std::memcmp(words[1]->types.tag, "OBTP", 4), 0);
  ASSERT_EQ(nodes(service_->phrases).size(), 1u);
  EXPECT_STREQ(service_->phrases->word, "A PHRASE");

  // The same word again, in other case: the node takes the new types and mode.
  OB_TYPES gambling = set_of(kGambling);
  ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, "bad WORD", &gambling, OB_ALLOWOFF), OBERROK);
  EXPECT_EQ(nodes(service_->words).size(), 2u);
  EXPECT_EQ(categories(words[1]->types), kGambling);
  EXPECT_EQ(words[1]->types.control, 0u);

  const std::string long_word(100, 'w');
  ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, long_word.c_str(), &types, OBDISALLOW), OBERROK);
  EXPECT_EQ(std::string(service_->words->word), std::string(79, 'W'));

  OB_TYPES damaged = types;
  damaged.tag[1] = '!';
  EXPECT_EQ(OB_Env_RestrictedSearchWord(service_, "x", &damaged, OBDISALLOW), OBERRINVHANDLE);
  EXPECT_EQ(OB_Env_RestrictedSearchWord(service_, "x", nullptr, OBDISALLOW), OBERRNULL);
  EXPECT_EQ(OB_Env_RestrictedSearchPhrase(nullptr, "x", &types, OBDISALLOW), OBERRNULL);
  EXPECT_EQ(nodes(service_->words).size(), 3u);
}

TEST_F(ContentTest, OutOfMemoryLeavesListsAsTheyWere) {
  if (!kCanFailCalloc) GTEST_SKIP() << "calloc cannot be made to fail under a sanitizer";
  ASSERT_EQ(OB_Env_SearchSite(service_, "a.dom", "q=", OBDISALLOW), OBERROK);
  OB_TYPES types = set_of(kSex);
  OB_RC site, domain, word, phrase, update;
  {
    CallocFails fails;
    site = OB_Env_SearchSite(service_, "b.dom", "q=", OBDISALLOW);
    domain = OB_Env_ExemptedDomain(service_, "b.dom", OBRESTRICT);
    word = OB_Env_RestrictedSearchWord(service_, "w", &types, OBDISALLOW);
    phrase = OB_Env_RestrictedSearchPhrase(service_, "p", &types, OBDISALLOW);
    update = OB_Env_SearchSite(service_, "A.DOM", "new=", OBDISALLOW);  // needs no node
  }
  EXPECT_EQ(site, OBERRNOSTORE);
  EXPECT_EQ(domain, OBERRNOSTORE);
  EXPECT_EQ(word, OBERRNOSTORE);
  EXPECT_EQ(phrase, OBERRNOSTORE);
  EXPECT_EQ(update, OBERROK);
  ASSERT_EQ(nodes(service_->search_sites).size(), 1u);
  EXPECT_STREQ(service_->search_sites->param, "NEW=");
  EXPECT_EQ(service_->exempt_domains, nullptr);
  EXPECT_EQ(service_->words, nullptr);
  EXPECT_EQ(service_->phrases, nullptr);
}

TEST_F(ContentTest, SearchFileLines) {
  std::string status;
  ASSERT_EQ(search_file("# denied search sites\n"
                        "S www.search.dom q= ignored words\n"
                        "s *.find.dom\tQuery=\n"
                        "\n"
                        "  S not.at.start q=\n"
                        "Z other line\n"
                        "B sxdr \"bad word\" rest\n"
                        "b\tgb\t\"bet\"\n"
                        "B sx   \"  blanks kept  \"\n"
                        "B sx \"unclosed phrase\n"
                        "B sx \"crlf\"\r\n"
                        "S crlf.dom q=\r\n",
                        &status),
            1);
  EXPECT_EQ(status, "before");

  std::vector<std::pair<std::string, std::string>> sites;
  for (const SearchSite* s : nodes(service_->search_sites)) {
    EXPECT_EQ(s->mode, 1) << s->site;
    sites.emplace_back(s->site, s->param);
  }
  const std::vector<std::pair<std::string, std::string>> expected_sites = {
      {"CRLF.DOM", "Q="}, {"*.FIND.DOM", "QUERY="}, {"WWW.SEARCH.DOM", "Q="}};
  EXPECT_EQ(sites, expected_sites);

  std::vector<std::string> words;
  for (const RestrictedWord* w : nodes(service_->words)) {
    words.emplace_back(w->word);
    EXPECT_EQ(w->types.control, controls({OB_CONTROL_RESTRICT})) << w->word;
  }
  const std::vector<std::string> expected_words = {"CRLF", "UNCLOSED PHRASE", "  BLANKS KEPT  ",
                                                   "BET", "BAD WORD"};
  EXPECT_EQ(words, expected_words);
  EXPECT_EQ(categories(service_->words->types), kSex);
  EXPECT_EQ(categories(nodes(service_->words)[3]->types), kGambling);
  EXPECT_EQ(categories(nodes(service_->words)[4]->types), kSex | kDrugs);
}

// A site and its parameter are read as a request's host and field names
// are, so an entry written with escapes, a scheme, a port or a fragment
// meets the requests it names; a site that leaves no host is skipped.
TEST_F(ContentTest, SearchFileSitesReadAsRequests) {
  struct Case {
    const char* line;
    const char* site;  // stored; null: skipped
    const char* param;
    const char* restricted_url;
  };
  const Case cases[] = {
      {"S www.s%65arch.dom q=", "WWW.SEARCH.DOM", "Q=", "http://www.search.dom/?q=xxx"},
      {"S www.search.dom#results q=", "WWW.SEARCH.DOM", "Q=", "http://www.search.dom/?q=xxx"},
      {"S http://user@WWW.Find.dom:8080/s?x=1 query=", "WWW.FIND.DOM",
       "QUERY=", "http://www.find.dom/s?query=xxx"},
      {"S *.f%69nd.dom %71=", "*.FIND.DOM", "Q=", "http://a.find.dom/?%71=xxx"},
      {"S 0x7f.1 q=", "127.0.0.1", "Q=", "http://127.0.0.1/?q=xxx"},
      {"S #only q=", nullptr, nullptr, nullptr},
      {"S /path q=", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    OB_FreeService(service_);
    service_ = OB_Init();
    ASSERT_EQ(search_file(std::string(c.line) + "\nB sx \"xxx\"\n"), 1);
    if (c.site == nullptr) {
      EXPECT_EQ(service_->search_sites, nullptr);
      continue;
    }
    ASSERT_EQ(nodes(service_->search_sites).size(), 1u);
    EXPECT_STREQ(service_->search_sites->site, c.site);
    EXPECT_STREQ(service_->search_sites->param, c.param);
    OB_TYPES restriction = set_of(0);
    EXPECT_EQ(edit(c.restricted_url, controls({OB_CONTROL_SEARCH}), kSex, &restriction),
              OBRESTRICT);
  }
}

TEST_F(ContentTest, SearchFileSameSiteTwiceAndUnknownCodes) {
  ASSERT_EQ(search_file("S www.a.dom q=\n"
                        "S WWW.A.DOM p=\n"
                        "B zz \"harmless\"\n"),
            1);
  ASSERT_EQ(nodes(service_->search_sites).size(), 1u);
  EXPECT_STREQ(service_->search_sites->param, "P=");

  // The word is there, with no category, and never matches.
  ASSERT_NE(service_->words, nullptr);
  EXPECT_EQ(categories(service_->words->types), 0u);
  OB_TYPES policy = set_of(0xFFC00000FFFFFFFCull);
  OB_TYPES restriction = set_of(0);
  EXPECT_EQ(restricted_words("harmless", service_->words, &policy, &restriction), 0);
  EXPECT_EQ(edit("http://www.a.dom/?p=harmless", controls({OB_CONTROL_SEARCH}),
                 0xFFC00000FFFFFFFCull, &restriction),
            OBNORESTRICT);
}

// A line without one of its fields is skipped and logged; it never takes the
// text of the complete line before it.
TEST_F(ContentTest, SearchFileLineLackingAField) {
  const char* cases[] = {
      "S lonely.dom",  "S", "S   \t",          "B sx", "B sx \"\"", "B \"word\"",
      "B sx\"glued\"", "B", "B sx bare words",
  };
  for (const char* line : cases) {
    SCOPED_TRACE(line);
    OB_FreeService(service_);
    service_ = OB_Init();
    std::string log;
    int result;
    {
      LogCapture capture(dir_.path());
      result = search_file(std::string("S first.dom q=\nB sx \"first\"\n") + line + "\n");
      log = capture.text();
    }
    EXPECT_EQ(result, 1);
    ASSERT_EQ(nodes(service_->search_sites).size(), 1u);
    EXPECT_STREQ(service_->search_sites->param, "Q=");
    ASSERT_EQ(nodes(service_->words).size(), 1u);
    EXPECT_STREQ(service_->words->word, "FIRST");
    EXPECT_TRUE(in_order(log, {"Search File: line lacks a field, skipped: 3\n"}));
    std::remove(dir_.file("ob.log").c_str());
  }
}

TEST_F(ContentTest, SearchFileLongLineIsReadInPieces) {
  // The first 4095 characters are a site line without its parameter; the rest
  // is a line of its own that begins with neither letter.
  const std::string text = "S " + std::string(5000, 'a') + " q=\nB sx \"after\"\n";
  std::string log;
  {
    LogCapture capture(dir_.path());
    ASSERT_EQ(search_file(text), 1);
    log = capture.text();
  }
  EXPECT_EQ(service_->search_sites, nullptr);
  ASSERT_NE(service_->words, nullptr);
  EXPECT_STREQ(service_->words->word, "AFTER");
  EXPECT_TRUE(in_order(log, {"skipped: 1\n"}));
  EXPECT_EQ(log.find("skipped: 2"), std::string::npos);
}

TEST_F(ContentTest, SearchFileThatCannotBeOpened) {
  char status[64] = "before";
  EXPECT_EQ(OB_ProcessSearchFile(service_, dir_.file("missing").c_str(), status, sizeof status), 0);
  EXPECT_STREQ(status, "Edit - Unable to open edit file 2");
  // The text is cut to the buffer.
  char small[10] = "before";
  EXPECT_EQ(OB_ProcessSearchFile(service_, dir_.file("missing").c_str(), small, sizeof small), 0);
  EXPECT_STREQ(small, "Edit - Un");
  EXPECT_EQ(OB_ProcessSearchFile(nullptr, dir_.file("missing").c_str(), status, sizeof status), 0);
  // A path that opens but cannot be read fails the same way.
  EXPECT_EQ(OB_ProcessSearchFile(service_, dir_.path().c_str(), status, sizeof status), 0);
  EXPECT_STREQ(status, "Edit - Unable to open edit file 21");
}

TEST_F(ContentTest, SearchFileStopsAtTheFailingLine) {
  if (!kCanFailCalloc) GTEST_SKIP() << "calloc cannot be made to fail under a sanitizer";
  ASSERT_EQ(OB_Env_SearchSite(service_, "a.dom", "q=", OBDISALLOW), OBERROK);
  const std::string path = dir_.file("search.txt");
  struct Case {
    const char* text;
    const char* status;
  };
  const Case cases[] = {
      {"S a.dom p=\n# needs no node\nS b.dom q=\nS c.dom q=\n",
       "Edit - Line 3 - Search Site Failed 1007"},
      {"\nB sx \"word\"\nS c.dom q=\n", "Edit - Line 2 - Restricted Word Failed 1007"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(path, c.text);
    char status[1024] = "before";
    int result;
    {
      CallocFails fails;
      result = OB_ProcessSearchFile(service_, path.c_str(), status, sizeof status);
    }
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(status, c.status);
    ASSERT_EQ(nodes(service_->search_sites).size(), 1u);
    EXPECT_EQ(service_->words, nullptr);
  }
  EXPECT_STREQ(service_->search_sites->param, "P=");
}

TEST_F(ContentTest, LogLines) {
  ASSERT_EQ(OB_Env_SearchSite(service_, "*.search.dom", "q=", OBDISALLOW), OBERROK);
  ASSERT_EQ(OB_Env_SearchSite(service_, "off.dom", "q=", OB_ALLOW), OBERROK);
  OB_TYPES sex = set_of(kSex);
  std::string log;
  {
    LogCapture capture(dir_.path());
    ASSERT_EQ(OB_Env_RestrictedSearchWord(service_, "bad", &sex, OBDISALLOW), OBERROK);
    ASSERT_EQ(OB_Env_ExemptedDomain(service_, "x.dom", OBRESTRICT), OBERROK);
    OB_TYPES restriction = set_of(0);
    EXPECT_EQ(
        edit("http://www.search.dom/s?q=bad", controls({OB_CONTROL_SEARCH}), kSex, &restriction),
        OBRESTRICT);
    const PolicyPtr files = make_policy({"exe"}, controls({OB_CONTROL_FILEEXT}));
    EXPECT_EQ(file_type(*files, "http://h/setup.exe", &restriction), 1);
    log = capture.text();
  }
  EXPECT_TRUE(in_order(log, {", OB_Env_RestrictedSearchWord\n",
                             "  Search Word=bad\n",
                             "OB_Env_RestrictedSearchWord returned:OBERROK\n",
                             ", OB_Env_ExemptedDomain\n",
                             "  Domain=x.dom\n",
                             "OB_Env_ExemptedDomain returned:OBERROK\n",
                             "Cgi: q=bad\n",
                             "obepedit: Restricted word\n",
                             "obepedit: cgi= q=bad\n",
                             "ESDISALLOWnot set\n",
                             "WorkCHAR = q=bad\n",
                             "Call ptwdlst, Phrase = bad\n",
                             "Word = bad\n",
                             "Word in list = BAD\n",
                             "Check if word found: wreason\n",
                             "  OB_TYPES bits=0x4\n",
                             "Match = 1\n",
                             "Check for Forbidden File Types\n",
                             "Policy->Categoryis set\n",
                             "Total: 1\n",
                             "urlp: EXE\n",
                             "File: exe\n",
                             "File types: match\n"}));
}

}  // namespace

}  // namespace obrix
