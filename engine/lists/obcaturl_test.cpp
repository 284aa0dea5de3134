// Lookup and categorisation: the order in which a URL's forms are tried, the
// site list before the control list, what a hit writes into the record and
// the type set, the hit text and its cut, when the category server is asked,
// reverse look-ups through a test resolver (and once through the system's,
// for 127.0.0.1), the log lines, and the table search against a plain
// bytewise binary search.
#include "obcaturl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "list_fixture.h"
#include "obdigest.h"
#include "obupdate.h"
#include "test_resolver.h"
#include "text.h"

namespace obrix {

namespace listtest {
namespace {

// Control numbers count from 1, so control 1 is the lowest bit (1) and control 3 gives 4. Zero is
// no valid argument, since it would shift by -1.
constexpr uint32_t bit(int control) { return uint32_t{1} << (control - 1); }

// What one categorisation gave.
struct Outcome {
  OB_RC rc = 0;
  std::string hit;
  std::string url;  // the URL buffer afterwards
  uint64_t categories = 0;
  uint32_t controls = 0;
  // The record lives on the heap, so moving an Outcome moves a pointer and the record keeps its
  // address. make_unique zeroes it, and each Outcome owns its own, so a test may assign a fresh
  // result over an older one.
  std::unique_ptr<OB_URLPARTS> parts = std::make_unique<OB_URLPARTS>();
  LookupCounts work;  // what this call alone did
};

// A service with a site list and a control list made from rows.
class Categorize : public ListTest {
 protected:
  // The site list, set directly: sorted, held as the engine's own heap table.
  void site(const std::vector<Row>& rows) {
    std::vector<OB_LISTENTRY> entries;
    for (const Row& r : rows) entries.push_back(make_entry(r));
    // Searches need the table in key order, and rows may come in any order. Merging can also
    // shorten the list, so the sizes below are read from entries afterwards and not from rows.
    sort_and_merge_entries(&entries);
    ob_table_release(service_, "OBSITE", service_->site_table, false);
    service_->site_table = ob_table_alloc(service_, "OBSITE", entries.size() + 1);
    std::copy(entries.begin(), entries.end(), service_->site_table);
    // The table was allocated with one entry more than the rows fill. The count names the filled
    // ones only, so the spare entry is outside what a lookup searches, and an empty list has a
    // count of 0.
    service_->site_count = static_cast<int32_t>(entries.size());
  }
  void control(const std::vector<Row>& rows) {
    // A failed assertion leaves this helper only. The calling test goes on with whatever list the
    // service then holds, so its later expectations may fail as well.
    ASSERT_EQ(load(write(ListBytes::build(rows))), OBERROK);
  }

  Outcome categorize(const std::string& url, int hit_length = static_cast<int>(kHitTextSize),
                     bool want_hit = true) {
    Outcome out;
    // The URL goes into a writable buffer because a reverse look-up can replace its text; out.url
    // later shows what the call left there.
    char buffer[1024] = {};
    copy_truncated(buffer, url);
    char hit[kHitTextSize];
    // The filler holds no terminator, so the buffer is a C string only once the engine has written
    // one. That is why the text is read further down only after a code that promises a hit.
    std::memset(hit, '#', sizeof hit);
    OB_TYPES types;
    OB_InitTypeArea(&types);
    // The counters belong to the calling thread and only grow. Subtracting this copy leaves the
    // work of the one call, provided that the call and both readings happen on the same thread.
    const LookupCounts before = ob_lookup_counts();
    out.rc = OB_CategorizeUrl(service_, buffer, &types, want_hit ? hit : nullptr, hit_length,
                              out.parts.get());
    out.work.keys_built = ob_lookup_counts().keys_built - before.keys_built;
    out.work.keys_searched = ob_lookup_counts().keys_searched - before.keys_searched;
    out.work.forms_tried = ob_lookup_counts().forms_tried - before.forms_tried;
    if (want_hit && (out.rc == OBFOUND || out.rc == OBFOUNDTRUNC)) out.hit = hit;
    out.url = buffer;
    out.categories = OB_TypeToBit(&types);
    out.controls = types.control;
    return out;
  }
};

// ---- The forms of a URL and their order ---------------------------------------

// The forms of http://x.a.dom/b/c.html in the order they are tried.
const std::vector<std::string> kForms = {"X.A.DOM/B/C.HTML", "X.A.DOM/B", "X.A.DOM",
                                         "A.DOM/B/C.HTML",   "A.DOM/B",   "A.DOM",
                                         "DOM/B/C.HTML",     "DOM/B",     "DOM"};
// Three hosts (three labels, then two, then one) times three path depths (2, 1, 0) give the nine
// entries of kForms. Entry i has host number i / 3 and depth 2 - i % 3, so entry 5 is the second
// host at depth 0, A.DOM. A change to this URL must be carried into kForms and into the depth and
// host tables of the next tests.
constexpr char kFormsUrl[] = "http://x.a.dom/b/c.html";

// Checks all 36 pairs of forms. Both entries are in the site list at once, and their different
// categories tell which of them decided.
TEST_F(Categorize, EarlierFormWinsOverEveryLaterOne) {
  for (size_t i = 0; i < kForms.size(); ++i) {
    for (size_t j = i + 1; j < kForms.size(); ++j) {
      SCOPED_TRACE(kForms[i] + " before " + kForms[j]);
      // The later form is written first on purpose or not, it makes no difference: site() sorts by
      // key, so only the order in which forms are tried can pick the winner.
      site({{kForms[j].c_str(), kDrugs}, {kForms[i].c_str(), kSex}});
      Outcome o = categorize(kFormsUrl);
      EXPECT_EQ(o.rc, OBFOUND);
      EXPECT_EQ(o.hit, kForms[i]);
      EXPECT_EQ(o.categories, kSex);
    }
  }
}

TEST_F(Categorize, EachFormIsFoundInEitherTableWithItsDepthAndHost) {
  const int depth[] = {2, 1, 0, 2, 1, 0, 2, 1, 0};
  const char* host[] = {"X.A.DOM", "X.A.DOM", "X.A.DOM", "A.DOM", "A.DOM",
                        "A.DOM",   "DOM",     "DOM",     "DOM"};
  for (size_t i = 0; i < kForms.size(); ++i) {
    for (bool in_site : {true, false}) {
      SCOPED_TRACE(kForms[i] + (in_site ? " in the site list" : " in the control list"));
      // The control list is tried with the keys the site list's pass built.
      site({{in_site ? kForms[i].c_str() : "OTHER.DOM", kGambling}});
      control({{in_site ? "OTHER.DOM" : kForms[i].c_str(), kGambling}});
      Outcome o = categorize(kFormsUrl);
      EXPECT_EQ(o.rc, OBFOUND);
      EXPECT_EQ(o.hit, kForms[i]);
      EXPECT_EQ(o.parts->matched_depth, depth[i]);
      EXPECT_STREQ(o.parts->host, host[i]);
      EXPECT_EQ(o.categories, kGambling);
      EXPECT_EQ((o.controls & bit(OB_CONTROL_SITELIST)) != 0, in_site);
      // A site-list hit stops at form i, which makes i + 1 tries. A control-list hit comes after
      // all nine forms missed in the site list: A.DOM (i = 5) costs 6 tries in the first case and
      // 9 + 6 = 15 in the second.
      EXPECT_EQ(o.work.forms_tried, (in_site ? 0 : kForms.size()) + i + 1);
    }
  }
}

TEST_F(Categorize, MissTriesEveryFormOnceAndBuildsEachKeyOnce) {
  // No site list: the control list builds its own keys.
  control({{"OTHER.DOM", kSex}});
  Outcome o = categorize(kFormsUrl);
  EXPECT_EQ(o.rc, OBNOTFOUND);
  // Nine forms need nine digests and, with one list to search, nine searches.
  EXPECT_EQ(o.work.keys_built, kForms.size());
  EXPECT_EQ(o.work.keys_searched, kForms.size());
  EXPECT_STREQ(o.parts->host, "X.A.DOM") << "the host is restored after a miss";

  // Both lists: the control list reuses the site list's keys.
  site({{"ELSE.DOM", kSex}});
  o = categorize(kFormsUrl);
  EXPECT_EQ(o.rc, OBNOTFOUND);
  EXPECT_EQ(o.work.keys_built, kForms.size());
  // Two lists are searched for nine forms each, 18 searches, while the keys built stay at nine. A
  // second digest per form would show up in keys_built and not here.
  EXPECT_EQ(o.work.keys_searched, 2 * kForms.size());
  EXPECT_EQ(o.work.forms_tried, 2 * kForms.size());

  // Empty tables are skipped without building a key.
  ASSERT_EQ(load(write(ListBytes{std::vector<char>(4, '\0')}, "empty.bin")), OBERROK);
  site({});
  o = categorize(kFormsUrl);
  EXPECT_EQ(o.rc, OBNOTFOUND);
  EXPECT_EQ(o.work.keys_built, 0u);
  EXPECT_EQ(o.work.keys_searched, 0u);
  EXPECT_EQ(o.work.forms_tried, 0u);
}

TEST_F(Categorize, ManyFormsBeyondTheKeptKeysAreStillFound) {
  // 20 segments and 8 labels: 168 forms, more than are kept from the site pass.
  std::string host = "L1.L2.L3.L4.L5.L6.L7.DOM", url = "http://" + host;
  for (int i = 0; i < 20; ++i) url += "/S" + std::to_string(i);
  // This entry matches nothing, but it makes the site pass run through all the forms first, so the
  // control pass starts with whatever keys were kept and has to build the rest.
  site({{"OTHER.DOM", kSex}});
  // Each of the 8 hosts is tried at 21 depths, 20 down to 0. DOM is the last host, and its depth 1
  // comes after 7 x 21 + 19 = 166 other forms, so the match is the 167th of 168, close to the very
  // end.
  control({{"DOM/S0", kDrugs}});
  Outcome o = categorize(url);
  EXPECT_EQ(o.rc, OBFOUND);
  EXPECT_EQ(o.hit, "DOM/S0");
  EXPECT_EQ(o.parts->matched_depth, 1);
  EXPECT_STREQ(o.parts->host, "DOM");
}

// ---- What a lookup gives --------------------------------------------------------

struct LookupCase {
  const char* name;
  std::vector<Row> site, control;
  const char* url;
  OB_RC rc;
  const char* hit;
  uint64_t categories;
  uint32_t controls;
  const char* host;  // the record's host afterwards
  int depth;
};

// A row of the lookup table, written as a call so that it reads on two lines.
LookupCase lookup(const char* name, std::vector<Row> site, std::vector<Row> control,
                  const char* url, OB_RC rc, const char* hit, uint64_t categories,
                  uint32_t controls, const char* host, int depth) {
  // The braces fill LookupCase in the order its fields are declared. The URL, the hit text and the
  // host are all plain character pointers, so two of them swapped would still compile and only
  // show as a failing row.
  return {name, std::move(site), std::move(control), url,  rc,
          hit,  categories,      controls,           host, depth};
}

TEST_F(Categorize, LookupTable) {
  const uint32_t ip = bit(OB_CONTROL_IPADDR), list = bit(OB_CONTROL_SITELIST);
  const uint32_t ucp_query = bit(OB_CONTROL_UCP) | bit(OB_CONTROL_QUERY);
  // Each row gives the whole expected control word, so an unexpected extra bit fails it too. In
  // the row with an address written another way, 010 is octal for 8 and 0x10 is hexadecimal for
  // 16, which is how it reaches the entry 8.16.1.1.
  const LookupCase cases[] = {
      lookup("listed host, unlisted path: found at depth 0", {}, {{"A.DOM", kSex}},
             "http://a.dom/x/y.html", OBFOUND, "A.DOM", kSex, 0, "A.DOM", 0),
      lookup("a deeper path before the host", {}, {{"X.A.DOM", kSex}, {"X.A.DOM/B", kGambling}},
             "http://x.a.dom/b/c.html", OBFOUND, "X.A.DOM/B", kGambling, 0, "X.A.DOM", 1),
      lookup("the site list before a longer control-list match", {{"A.DOM", kDrugs}},
             {{"A.DOM/B/C.HTML", kSex}}, "http://a.dom/b/c.html", OBFOUND, "A.DOM", kDrugs, list,
             "A.DOM", 0),
      lookup("parent domain: the record's host becomes the listed one", {}, {{"A.DOM", kSex}},
             "http://x.a.dom/b", OBFOUND, "A.DOM", kSex, 0, "A.DOM", 0),
      lookup("the top-level label alone is tried", {}, {{"DOM", kSex}}, "http://x.a.dom/", OBFOUND,
             "DOM", kSex, 0, "DOM", 0),
      lookup("an address host is never shortened", {},
             {{"2.3.4", kSex}, {"3.4", kSex}, {"4", kSex}}, "http://1.2.3.4/p", OBNOTFOUND, "", 0,
             ip, "1.2.3.4", 0),
      lookup("an address host is tried with its path", {}, {{"1.2.3.4/P", kSex}},
             "http://1.2.3.4/p/q", OBFOUND, "1.2.3.4/P", kSex, ip, "1.2.3.4", 1),
      lookup("an address written another way reaches the same key", {}, {{"8.16.1.1", kSex}},
             "http://010.0x10.1.1/", OBFOUND, "8.16.1.1", kSex, ip, "8.16.1.1", 0),
      lookup("exempt site entry: exempt and site list", {{"A.DOM", kUser0, kEntryExempt}}, {},
             "http://a.dom/", OBFOUND, "A.DOM", kUser0, bit(OB_CONTROL_EXEMPT) | list, "A.DOM", 0),
      lookup("exempt-flagged control-list entry: neither exempt nor site list", {},
             {{"A.DOM", kSex, kEntryExempt}}, "http://a.dom/", OBFOUND, "A.DOM", kSex, 0, "A.DOM",
             0),
      lookup("site entry without categories is still a hit", {{"A.DOM", 0}}, {{"A.DOM", kSex}},
             "http://a.dom/", OBFOUND, "A.DOM", 0, list, "A.DOM", 0),
      lookup("personal page and query: controls on a hit", {}, {{"H.DOM", kSex}},
             "http://h.dom/~user/x?q=1", OBFOUND, "H.DOM", kSex, ucp_query, "H.DOM", 0),
      lookup("personal page and query: controls alone on a miss", {}, {{"OTHER.DOM", kSex}},
             "http://h.dom/~user/x?q=1", OBNOTFOUND, "", 0, ucp_query, "H.DOM", 0),
      lookup("an empty URL is looked up and missed", {}, {{"A.DOM", kSex}}, "", OBNOTFOUND, "", 0,
             0, "", 0),
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are replaced for each row, including with empty ones, so no entry of an earlier
    // row can answer for a later one.
    site(c.site);
    control(c.control);
    Outcome o = categorize(c.url);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.hit, c.hit);
    EXPECT_EQ(o.categories, c.categories);
    EXPECT_EQ(o.controls, c.controls);
    EXPECT_STREQ(o.parts->host, c.host);
    EXPECT_EQ(o.parts->matched_depth, c.depth);
  }
}

TEST_F(Categorize, HitWritesKindAndExemptFlagIntoTheRecord) {
  control({{"A.DOM", kSex, kEntryExempt | kEntryKeep, 2}});
  Outcome o = categorize("http://a.dom/");
  EXPECT_EQ(o.parts->kind, 2);
  EXPECT_EQ(o.parts->entry_flags, 0x1u) << "only the exempt bit is taken";
  EXPECT_EQ(o.parts->cat_lo, lo(kSex));

  // The control list still holds its own A.DOM entry of kind 2. Reading kind 3 afterwards
  // therefore shows that the record was filled from the site entry.
  site({{"A.DOM", kSex, kEntryExempt, 3}});
  o = categorize("http://a.dom/");
  EXPECT_EQ(o.parts->kind, 3);
  EXPECT_EQ(o.parts->entry_flags, 0u) << "a site-list hit moves the bit into the controls";
}

// The hit length counts characters without the terminator: A.DOM/B has 7, so a length of 7 gives
// the whole text and 6 already cuts it. A negative length behaves like 0, giving an empty text and
// the truncation code.
TEST_F(Categorize, HitTextIsCutToTheHitLength) {
  control({{"A.DOM/B", kSex}});
  const struct {
    int length;
    OB_RC rc;
    const char* hit;
  } cases[] = {
      {1024, OBFOUND, "A.DOM/B"}, {7, OBFOUND, "A.DOM/B"}, {6, OBFOUNDTRUNC, "A.DOM/"},
      {5, OBFOUNDTRUNC, "A.DOM"}, {0, OBFOUNDTRUNC, ""},   {-1, OBFOUNDTRUNC, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("hit length " + std::to_string(c.length));
    Outcome o = categorize("http://a.dom/b", c.length);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.hit, c.hit);
    EXPECT_EQ(o.categories, kSex) << "the categories are there either way";
  }
  // With a null output the length of 0 is not taken as a cut, so the code is OBFOUND and not
  // OBFOUNDTRUNC.
  Outcome o = categorize("http://a.dom/b", 0, false);
  EXPECT_EQ(o.rc, OBFOUND) << "no output: nothing to cut";
}

TEST(TryUrlForms, HitTextOfTheLongestKeyTextIsCutTo1023Characters) {
  // A record as full as it can be: a key text of 255 + 20 x 128 characters,
  // more than any URL text the parser takes gives.
  OB_URLPARTS parts{};
  // The entry's text is built beside the record, letter for letter: 255 for the host, then 20
  // times a slash and 127 letters, 2815 in all. If the two drifted apart their keys would differ
  // and nothing would match.
  std::string full(255, 'H');
  // Only the letters are written. The terminators come from the zeroed record, here and in each
  // segment below.
  std::memset(parts.host, 'H', 255);
  for (int i = 0; i < OB_MAX_SEGMENTS; ++i) {
    std::memset(parts.segments[i], 'S', 127);
    full += "/" + std::string(127, 'S');
  }
  parts.segment_count = OB_MAX_SEGMENTS;
  const std::vector<OB_LISTENTRY> table = {make_entry({full.c_str(), kSex})};
  // The extra 8 bytes hold the marker and lie past the size the engine may use. Its terminator
  // belongs at index 1023, so the marker at index 1024 must survive.
  char hit[kHitTextSize + 8];
  std::memset(hit, '#', sizeof hit);
  // The fullest form is the first one tried, so the single entry is hit at depth 20 with no host
  // label dropped. No service is passed.
  ASSERT_EQ(try_url_forms(nullptr, &parts, table.data(), 1, hit), 1);
  EXPECT_EQ(parts.matched_depth, OB_MAX_SEGMENTS);
  EXPECT_EQ(std::string(hit), full.substr(0, kHitTextSize - 1));
  EXPECT_EQ(hit[kHitTextSize], '#') << "nothing written past the buffer";
}

TEST_F(Categorize, BadHandlesAreReportedAndNothingIsWritten) {
  char url[256] = "http://a.dom/";
  OB_TYPES types;
  OB_InitTypeArea(&types);
  // Known non-zero patterns go into both outputs, so that a write shows. The control word must
  // come through the refused calls unchanged, while the record must not.
  types.control = 0x77;
  OB_URLPARTS parts;
  std::memset(&parts, 0x5A, sizeof parts);
  EXPECT_EQ(OB_CategorizeUrl(nullptr, url, &types, nullptr, 0, &parts), OBERRNULL);
  EXPECT_EQ(types.control, 0x77u);
  EXPECT_EQ(parts.segment_count, 0) << "the record is zeroed first";
  // Spoiling the tag makes the type area an invalid handle even though its address is good, which
  // is told apart from a null one by its own code.
  std::memcpy(types.tag, "XXXX", 4);
  EXPECT_EQ(OB_CategorizeUrl(service_, url, &types, nullptr, 0, &parts), OBERRINVHANDLE);
  EXPECT_EQ(types.control, 0x77u);
  EXPECT_EQ(OB_CategorizeUrl(service_, url, nullptr, nullptr, 0, &parts), OBERRNULL);
}

TEST_F(Categorize, LogLines) {
  control({{"A.DOM", kSex}});
  std::string text;
  {
    // The capture covers just these two calls. Its text is copied out while it is still in force,
    // and the comparison runs after it has ended.
    LogCapture log(dir_.path());
    Outcome o = categorize("http://x.a.dom/b", 3);
    ASSERT_EQ(o.rc, OBFOUNDTRUNC);
    o = categorize("http://none.dom/");
    ASSERT_EQ(o.rc, OBNOTFOUND);
    text = log.text();
  }
  EXPECT_TRUE(in_order(
      text,
      {
          "./obcaturl, Ln# ",
          "OB_CategorizeUrl\n  OB_SERVICE=0x",
          "\n  URL= http://x.a.dom/b\nWorkAREA = x.a.dom\nobtsturl: URdomain_local= X.A.DOM\n",
          "./obcaturl, Ln# ",
          "OB_CategorizeUrl returned:OBFOUNDTRUNC\n  caturl:A.D\n  OB_TYPES bits=0x4\n",
          "OB_CategorizeUrl\n",
          "  URL= http://none.dom/\nWorkAREA = none.dom\nobtsturl: URdomain_local= NONE.DOM\n",
          "OB_CategorizeUrl returned:OBNOTFOUND\n",
      }));
}

TEST_F(Categorize, ThreadsShareOneService) {
  site({{"S.DOM", kDrugs, kEntryExempt}});
  control({{"A.DOM/B", kSex}, {"10.0.0.1", kGambling}});
  const struct {
    const char* url;
    const char* hit;
    uint64_t categories;
  } cases[] = {{"http://x.a.dom/b/c", "A.DOM/B", kSex},
               {"http://10.0.0.1/p", "10.0.0.1", kGambling},
               {"http://www.s.dom/", "S.DOM", kDrugs},
               {"http://10.0.0.2/", "", 0}};
  auto work = [&](int* wrong) {
    // The type area is set up once and reused for all 800 calls of a thread. The last case expects
    // no categories right after a case that gave kDrugs, so it also checks that a call clears what
    // the one before it left.
    OB_TYPES types;
    OB_InitTypeArea(&types);
    auto parts = std::make_unique<OB_URLPARTS>();
    for (int round = 0; round < 200; ++round) {
      for (const auto& c : cases) {
        // The hit text starts empty for each call, because the unlisted address is expected to
        // leave it empty.
        char url[256], hit[kHitTextSize] = "";
        copy_truncated(url, c.url);
        OB_CategorizeUrl(service_, url, &types, hit, sizeof hit, parts.get());
        if (std::string(hit) != c.hit || OB_TypeToBit(&types) != c.categories) ++*wrong;
      }
    }
  };
  int wrong[2] = {0, 0};
  // Both lists are in place before the second thread starts. Each thread has its own buffers, type
  // area, record and error counter, so the service is what they share, and the counters are read
  // only after the join.
  std::thread other(work, &wrong[1]);
  work(&wrong[0]);
  other.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

// ---- Remove domain and the table search ------------------------------------

TEST(RemoveDomain, DropsTheLeftmostLabelOfNamesOnly) {
  const struct {
    const char* host;
    uint8_t flags;
    int removed;
    const char* after;
  } cases[] = {
      {"X.A.DOM", 0, 1, "A.DOM"}, {"DOM", 0, 0, "DOM"}, {"", 0, 0, ""},
      {".A", 0, 1, "A"},          {"A.", 0, 1, ""},     {"1.2.3.4", OB_URL_IPADDR, 0, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    OB_URLPARTS parts{};
    // The parser does not run here, so the address flag is set by hand. The host is cut in place
    // inside the record: a lone label stays as it is with result 0, whereas A. loses its label and
    // leaves an empty host with result 1.
    parts.flags = c.flags;
    copy_truncated(parts.host, c.host);
    EXPECT_EQ(remove_domain(parts.host, &parts), c.removed);
    EXPECT_STREQ(parts.host, c.after);
  }
}

// The plain search the fast one must agree with.
const OB_LISTENTRY* reference_search(const std::vector<OB_LISTENTRY>& table, const uint8_t* key) {
  // lower_bound stops at the first entry that is not below the key, so among equal keys it gives
  // the first, as find_keys promises. The bytes are compared unsigned, in the order the table is
  // sorted in.
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const OB_LISTENTRY& e, const uint8_t* k) {
                               return std::memcmp(e.key, k, kListKeySize) < 0;
                             });
  // The end test has to come first, since a key above all entries leaves no entry to compare.
  if (it == table.end() || std::memcmp(it->key, key, kListKeySize) != 0) return nullptr;
  // The answer is an address inside the table. Callers compare addresses, so both searches must
  // run on the same vector, unchanged in between.
  return &*it;
}

// Key spreads of the random tables. kBucketEdges puts keys on and beside the
// edges of the key index's buckets, whatever their number (up to 2^12).
enum Spread { kEven, kClustered, kSharedHead, kBothEnds, kRepeated, kBucketEdges, kSpreads };

// A sorted random table, keys distinct except in kRepeated (runs of up to
// three equal keys, which no loaded list has but a plain binary search still
// answers with the first of them), optionally after an all-zero ID line.
std::vector<OB_LISTENTRY> random_table(std::mt19937_64& random, size_t n, Spread spread,
                                       bool id_line) {
  std::vector<OB_LISTENTRY> table;
  for (size_t i = 0; table.size() < n; ++i) {
    OB_LISTENTRY e{};
    // The 12 key bytes are 8 from a and 4 from b. The spreads below overwrite the front of the key
    // and leave the tail random, so the keys crowd together but still differ.
    uint64_t a = random(), b = random();
    std::memcpy(e.key, &a, 8);
    std::memcpy(e.key + 8, &b, 4);
    // The first 6 bytes become all 0x00, all 0x40 or all 0x80, so a large table has just three
    // different fronts.
    if (spread == kClustered) std::memset(e.key, static_cast<int>(a % 3) * 0x40, 6);
    if (spread == kSharedHead) std::memset(e.key, 0x77, 8);
    if (spread == kBothEnds) std::memset(e.key, a % 2 ? 0x00 : 0xFF, 7);
    if (spread == kBucketEdges) {
      // The top 12 bits pick one of 4096 edges, and b % 3 - 1 steps one below, onto or one above
      // it. With 0x123 and a step of -1 the head is 0x122FFFFFFFFFFFFF. Below edge 0 it wraps to
      // all ones, which is still a usable key. The byte swap puts the highest byte first in
      // memory, so that byte order agrees with number order.
      const uint64_t head = __builtin_bswap64(((a % 4096) << 52) + (b % 3) - 1);
      std::memcpy(e.key, &head, 8);
    }
    const size_t copies = spread == kRepeated ? 1 + a % 3 : 1;
    for (size_t c = 0; c < copies && table.size() < n; ++c) {
      // Entries are numbered from 1 as they are made. Copies of one key thus carry different
      // categories, and no entry made here has 0, the value the test puts into the record before
      // each search.
      e.cat_lo = static_cast<uint32_t>(table.size() + 1);
      table.push_back(e);
    }
  }
  auto less = [](const OB_LISTENTRY& x, const OB_LISTENTRY& y) {
    return compare_entry_keys(&x, &y) < 0;
  };
  auto equal = [](const OB_LISTENTRY& x, const OB_LISTENTRY& y) {
    return compare_entry_keys(&x, &y) == 0;
  };
  // A stable sort keeps equal keys in the order they were made, so their numbers still rise within
  // a run.
  std::stable_sort(table.begin(), table.end(), less);
  // unique removes only neighbours, so it has to follow the sort. The table may end up with fewer
  // than n entries, which is why the test goes by table.size().
  if (spread != kRepeated) table.erase(std::unique(table.begin(), table.end(), equal), table.end());
  if (id_line) {
    const OB_LISTENTRY zero{};
    // An equal key already in the table is taken out first, so the ID line is the only one of its
    // kind even in the spread with repeats. It can then go in at the front without another sort,
    // since no key compares below it.
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const OB_LISTENTRY& e) { return equal(e, zero); }),
                table.end());
    table.insert(table.begin(), zero);
  }
  return table;
}

// The table search as lookups make it: nothing is searched in an empty table,
// and keys go in groups of at most kSearchBatch.
void search(const std::vector<OB_LISTENTRY>& table, const KeyIndex* index,
            const uint8_t (*keys)[12], int n, const OB_LISTENTRY** found) {
  // Eleven keys are searched as a group of 8 and a group of 3, because find_keys takes at most
  // kSearchBatch at a time.
  for (int done = 0; done < n; done += kSearchBatch) {
    const int group = std::min(kSearchBatch, n - done);
    // find_keys needs at least one entry, so the answer for an empty table is given here: null for
    // each key of the group.
    if (table.empty()) {
      std::fill(found + done, found + done + group, nullptr);
    } else {
      find_keys(table.data(), table.size(), keys + done, group, found + done, index);
    }
  }
}

// Without the key index and with it: buckets of a few entries, empty ones,
// and (for keys that crowd together) buckets of hundreds whose starts do not
// fit the index's bytes.
TEST(TableSearch, AgreesWithPlainBinarySearch) {
  // The seed is fixed, so a failure comes back with the same tables and queries. Six spreads,
  // twelve sizes and four modes make 288 tables.
  std::mt19937_64 random(1234);
  const size_t sizes[] = {0, 1, 2, 3, 5, 8, 9, 10, 17, 100, 1000, 4096};
  for (int spread = kEven; spread < kSpreads; ++spread) {
    for (size_t n : sizes) {
      for (int mode = 0; mode < 4; ++mode) {
        // The two low bits of the mode are independent switches: mode 1 has only the ID line, mode
        // 2 only the index, mode 3 both.
        const bool id_line = (mode & 1) != 0, indexed = (mode & 2) != 0;
        SCOPED_TRACE("spread " + std::to_string(spread) + ", " + std::to_string(n) + " entries" +
                     (id_line ? " after an ID line" : "") + (indexed ? ", indexed" : ""));
        const std::vector<OB_LISTENTRY> table =
            random_table(random, n, static_cast<Spread>(spread), id_line);
        // When the mode has no index this stays empty, and find_keys then searches the whole
        // table. The same call below thus serves both cases.
        KeyIndex index;
        if (indexed) build_key_index(table.data(), table.size(), &index);
        if (indexed && n > 0) {
          ASSERT_NE(index.bases, nullptr);
        }
        // Every key present, each one just below and above, all zero and all
        // ones, and random keys.
        std::vector<std::array<uint8_t, 12>> queries;
        for (const OB_LISTENTRY& e : table) {
          std::array<uint8_t, 12> k;
          std::memcpy(k.data(), e.key, 12);
          queries.push_back(k);
          // The last byte goes up by one, and further down by two, which leaves it one below the
          // original. It wraps without a carry, so 0xFF becomes 0x00 and the query is no longer a
          // neighbour. That does no harm, as the plain search decides what the right answer is.
          k[11] = static_cast<uint8_t>(k[11] + 1);
          queries.push_back(k);
          k[11] = static_cast<uint8_t>(k[11] - 2);
          queries.push_back(k);
        }
        queries.push_back({});
        queries.push_back({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        for (int i = 0; i < 200; ++i) {
          std::array<uint8_t, 12> k;
          uint64_t a = random(), b = random();
          std::memcpy(k.data(), &a, 8);
          std::memcpy(k.data() + 8, &b, 4);
          queries.push_back(k);
        }
        // One key at a time, and in groups of every size, as lookups search.
        size_t hits = 0, wrong = 0, first_wrong = 0;
        OB_URLPARTS parts{};
        for (size_t q = 0; q < queries.size(); ++q) {
          std::memcpy(parts.key, queries[q].data(), 12);
          // Clearing the categories keeps those of the previous query from passing for a correct
          // copy.
          parts.cat_lo = 0;
          const OB_LISTENTRY* want = reference_search(table, queries[q].data());
          const OB_LISTENTRY* got = nullptr;
          search(table, &index, &parts.key, 1, &got);
          if (got != nullptr) take_entry(&parts, *got);
          // The addresses must be equal, not just the keys, so in a run of repeated keys any entry
          // but the first counts as wrong.
          if (got != want || (got != nullptr && parts.cat_lo != got->cat_lo)) {
            if (wrong++ == 0) first_wrong = q;
          }
          hits += got != nullptr;
        }
        // Group sizes run 1 to 11 and start again. The position advances by the old size before
        // the next size is worked out, so no query is skipped. Sizes 9 to 11 also exercise the
        // splitting in search().
        for (size_t q = 0, group = 1; q < queries.size(); q += group, group = group % 11 + 1) {
          const int n = static_cast<int>(std::min(group, queries.size() - q));
          uint8_t keys[11][12];
          const OB_LISTENTRY* found[11];
          for (int i = 0; i < n; ++i) std::memcpy(keys[i], queries[q + i].data(), 12);
          search(table, &index, keys, n, found);
          for (int i = 0; i < n; ++i) {
            // The counter moves only on a mismatch, and the query number is stored only if nothing
            // was wrong before, so the message names the first failure across both loops.
            if (found[i] != reference_search(table, keys[i]) && wrong++ == 0) first_wrong = q + i;
          }
        }
        EXPECT_EQ(wrong, 0u) << "first at query " << first_wrong;
        // Each entry's own key is among the queries, so there are at least as many hits as
        // entries. This catches both searches agreeing on finding nothing.
        EXPECT_GE(hits, table.size());
        release_key_index(&index);
      }
    }
  }
}

TEST(TableSearch, CopiesCategoriesKindAndOnlyTheExemptBit) {
  std::vector<OB_LISTENTRY> table = {make_entry({"A.DOM", kSex | kUser0, 0x3, 2})};
  OB_URLPARTS parts{};
  // The record starts with a flag of its own. The entry's flags are 0x3, of which only 0x1 is
  // taken, and 0x4 | 0x1 gives the 0x5 expected below.
  parts.entry_flags = 0x4;
  ob_key("A.DOM", parts.key);
  const OB_LISTENTRY* found = nullptr;
  find_keys(table.data(), table.size(), &parts.key, 1, &found);
  ASSERT_EQ(found, &table[0]);
  take_entry(&parts, *found);
  EXPECT_EQ(parts.cat_lo, lo(kSex));
  EXPECT_EQ(parts.cat_hi, hi(kUser0));
  EXPECT_EQ(parts.kind, 2);
  EXPECT_EQ(parts.entry_flags, 0x5u);
  // No table, or an empty one, is tried for no form.
  copy_truncated(parts.host, OB_HOST_SIZE, "A.DOM");
  EXPECT_EQ(try_url_forms(nullptr, &parts, nullptr, 5, nullptr), 0);
  EXPECT_EQ(try_url_forms(nullptr, &parts, table.data(), 0, nullptr), 0);
}

// ---- The category server's turn ---------------------------------------------------

// A category server on 127.0.0.1 that answers each question with `reply`, or
// (refusing) a port on which nothing listens.
class FakeCategoryServer {
 public:
  explicit FakeCategoryServer(bool answering, std::string reply = "") : reply_(std::move(reply)) {
    // The socket is bound in both modes, which reserves the port. Without listen() a connection to
    // it is refused at once, so the refusing server needs no thread.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which lets the system choose a free one.
    // getsockname then reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "no local port";
    }
    port_ = ntohs(addr.sin_port);
    // Listening starts before the constructor returns, so a client may connect straight away, even
    // if the thread has not reached accept yet.
    if (answering && ::listen(fd_, 4) == 0) thread_ = std::thread([this] { serve(); });
  }
  ~FakeCategoryServer() {
    // Wakes the thread whether it waits for a connection or for a question.
    ::shutdown(fd_, SHUT_RDWR);
    if (int client = client_.load(); client >= 0) ::shutdown(client, SHUT_RDWR);
    // The descriptor is closed only after the thread has ended. Closed earlier, its number could
    // be given to another file while the thread still used it.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int questions() const { return questions_; }

 private:
  // Answers the first connection's questions until the client goes.
  void serve() {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // Makes the connection known to the destructor, which shuts it down to end a read that would
    // otherwise wait for a client that stays connected.
    client_ = client;
    char c;
    while (::read(client, &c, 1) == 1) {
      if (c != '\n') continue;
      // Counting comes before replying, so a client that has its answer finds its question already
      // counted. The test that reads questions() right after a lookup relies on this order.
      ++questions_;
      if (::write(client, reply_.data(), reply_.size()) < 0) break;
    }
    ::close(client);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::string reply_;
  std::atomic<int> questions_{0};
  // Stays at -1 until a connection is accepted, which tells the destructor that there is none to
  // shut down.
  std::atomic<int> client_{-1};
  std::thread thread_;
};

TEST_F(Categorize, ServerIsAskedForAddressHostsAndWhenNoControlListIsHeld) {
  // Nobody listens on this port, so OBERRCATSERVER is the sign that the server was asked. The rows
  // need no reply for that.
  FakeCategoryServer refusing(false);
  const struct {
    const char* name;
    bool configured, list_loaded;
    const char* site_entry;  // or null: the site list is empty
    const char* url;
    OB_RC rc;
  } cases[] = {
      {"name host, list loaded: the list answers", true, true, nullptr, "http://a.dom/", OBFOUND},
      {"address host: asked", true, true, nullptr, "http://10.1.2.3/", OBERRCATSERVER},
      {"no list: asked", true, false, nullptr, "http://a.dom/", OBERRCATSERVER},
      {"address host in the site list: not asked", true, true, "10.1.2.3", "http://10.1.2.3/",
       OBFOUND},
      {"not configured: never asked", false, false, nullptr, "http://10.1.2.3/", OBNOTFOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by all rows, so the configuration of the previous row has to be
    // cleared before this one decides whether to set its own.
    service_->srv_flags = 0;
    if (c.configured) {
      ASSERT_EQ(OB_CategoryServer(service_, "127.0.0.1", refusing.port(), 0), OBERROK);
    }
    site(c.site_entry != nullptr ? std::vector<Row>{{c.site_entry, kDrugs}} : std::vector<Row>{});
    if (c.list_loaded) {
      control({{"A.DOM", kSex}});
    } else {
      // Loading a file that does not exist fails and leaves no control list in force. The row
      // relies on this, as the row before it loaded A.DOM, which would otherwise answer.
      ASSERT_EQ(load(dir_.file("missing.bin")), OBERROPEN);
    }
    EXPECT_EQ(categorize(c.url).rc, c.rc);
  }
}

TEST_F(Categorize, ServerAnswerGivesCategoriesAndHitText) {
  FakeCategoryServer server(true, "A 12 4 S1/P\n");
  ASSERT_EQ(OB_CategoryServer(service_, "127.0.0.1", server.port(), 0), OBERROK);
  // The length of 2 cuts the text from the server's reply, S1/P, to S1. The expected control bits
  // describe the URL asked about, an address with a query.
  Outcome o = categorize("http://10.1.2.3/p?q", 2);
  EXPECT_EQ(o.rc, OBFOUNDTRUNC);
  EXPECT_EQ(o.hit, "S1");
  EXPECT_EQ(o.categories, kSex);
  EXPECT_EQ(o.controls, bit(OB_CONTROL_IPADDR) | bit(OB_CONTROL_QUERY));
  EXPECT_EQ(server.questions(), 1);
}

// ---- Reverse look-ups -----------------------------------------------------------------

class ReverseLookup : public Categorize {
 protected:
  void SetUp() override {
    Categorize::SetUp();
    OB_EnableDNS(service_, 1);
    resolver_.names["10.0.0.1"] = "h.dom";
  }
  TestResolver resolver_;
};

// The first run misses under the address, then the URL becomes H.DOM and a second run finds it.
// Since the path is gone by then, only an entry for a host can match after a look-up.
TEST_F(ReverseLookup, UnlistedAddressIsCategorisedUnderItsName) {
  control({{"H.DOM", kGambling}});
  Outcome o = categorize("http://10.0.0.1/p/q");
  EXPECT_EQ(o.rc, OBFOUND);
  EXPECT_EQ(o.url, "H.DOM") << "the URL text is the name, the path dropped";
  EXPECT_EQ(o.hit, "H.DOM");
  EXPECT_EQ(o.categories, kGambling);
  EXPECT_EQ(o.controls, 0u) << "the second run sees a name host";
  EXPECT_EQ(o.parts->flags & OB_URL_IPADDR, 0);
  EXPECT_EQ(resolver_.lookups, 1);
}

// A row of the table below, written as a call so that it reads on two lines.
struct AskCase {
  const char* name;
  int dns;
  Row listed;  // the control list's one entry
  const char* url;
  OB_RC rc;
  const char* url_after;
  int lookups;
};
AskCase ask(const char* name, int dns, Row listed, const char* url, OB_RC rc, const char* url_after,
            int lookups) {
  return {name, dns, listed, url, rc, url_after, lookups};
}

TEST_F(ReverseLookup, WhenItIsAsked) {
  const AskCase cases[] = {
      ask("address listed: no look-up", 1, {"10.0.0.1", kSex}, "http://10.0.0.1/", OBFOUND,
          "http://10.0.0.1/", 0),
      ask("switch off: no look-up", 0, {"H.DOM", kSex}, "http://10.0.0.1/", OBNOTFOUND,
          "http://10.0.0.1/", 0),
      ask("name host: no look-up", 1, {"H.DOM", kSex}, "http://x.dom/", OBNOTFOUND, "http://x.dom/",
          0),
      ask("name unlisted too: not found, URL text still replaced", 1, {"X.DOM", kSex},
          "http://10.0.0.1/", OBNOTFOUND, "H.DOM", 1),
      ask("no name: not found, URL text kept", 1, {"H.DOM", kSex}, "http://10.9.9.9/", OBNOTFOUND,
          "http://10.9.9.9/", 1),
      ask("the all-ones address is not converted", 1, {"H.DOM", kSex}, "http://255.255.255.255/",
          OBNOTFOUND, "http://255.255.255.255/", 0),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OB_EnableDNS(service_, c.dns);
    // The resolver's counter runs on across rows, so it is cleared to count this row alone. The
    // DNS switch is also set for each row, because one of them turns it off.
    resolver_.lookups = 0;
    control({c.listed});
    Outcome o = categorize(c.url);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.url, c.url_after);
    EXPECT_EQ(resolver_.lookups, c.lookups);
  }
}

// The retry count is the total number of attempts, so 0 means that no look-up is made. With a
// count of 3 and two refusals the third attempt gives the name, after 3 look-ups and 2 pauses.
// Three refusals use up all attempts, with a pause after the last one too. A try_again of -1 keeps
// the resolver refusing.
TEST_F(ReverseLookup, TryAgainIsRetriedUpToTheRetryCountWithAPauseEach) {
  control({{"H.DOM", kSex}});
  const struct {
    int retry, try_again;
    OB_RC rc;
    int lookups;
    unsigned paused;
  } cases[] = {
      {3, -1, OBNOTFOUND, 3, 3}, {5, -1, OBNOTFOUND, 5, 5}, {3, 2, OBFOUND, 3, 2},
      {3, 3, OBNOTFOUND, 3, 3},  {0, 0, OBNOTFOUND, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("retry " + std::to_string(c.retry) + ", try again " + std::to_string(c.try_again));
    ob_lookup_breaker().reset();  // each row meets a name service not yet taken for down
    service_->dns_retry = c.retry;
    resolver_.try_again = c.try_again;
    resolver_.lookups = 0;
    resolver_.paused = 0;
    EXPECT_EQ(categorize("http://10.0.0.1/").rc, c.rc);
    EXPECT_EQ(resolver_.lookups, c.lookups);
    EXPECT_EQ(resolver_.paused, c.paused);
  }
}

TEST_F(ReverseLookup, ANameServiceThatKeepsSayingTryAgainIsNotAskedForAWhile) {
  control({{"H.DOM", kSex}});
  service_->dns_retry = 2;
  // Both attempts of the first call are used up by these two refusals. The resolver would answer a
  // third, so the second call finding nothing, with the look-up count still 2, shows that it was
  // held back.
  resolver_.try_again = 2;  // then it would answer
  EXPECT_EQ(categorize("http://10.0.0.1/").rc, OBNOTFOUND);
  EXPECT_EQ(resolver_.lookups, 2);
  const uint64_t failures = OB_ReverseLookupFailures();
  EXPECT_EQ(categorize("http://10.0.0.1/").rc, OBNOTFOUND);
  EXPECT_EQ(resolver_.lookups, 2) << "asked while taken for down";
  EXPECT_EQ(OB_ReverseLookupFailures(), failures + 1) << "a refused look-up counts as failed";
}

TEST_F(ReverseLookup, LookUpsBeyondTheNumberWaitingAtOnceFindNoName) {
  control({{"H.DOM", kSex}});
  std::vector<Breaker::Entry> waiting;
  // Takes up all the places without making a look-up. The next one is turned away before it
  // reaches the resolver, and giving back a single place is enough for the one after it to
  // succeed.
  for (int i = 0; i < kLookupsAtOnce; ++i) {
    waiting.push_back(ob_lookup_breaker().enter(Breaker::Clock::now()));
  }
  EXPECT_EQ(categorize("http://10.0.0.1/").rc, OBNOTFOUND);
  EXPECT_EQ(resolver_.lookups, 0);
  ob_lookup_breaker().leave(waiting.back(), false, Breaker::Clock::now(),
                            std::chrono::milliseconds(0));
  EXPECT_EQ(categorize("http://10.0.0.1/").rc, OBFOUND);
  EXPECT_EQ(resolver_.lookups, 1);
}

TEST_F(ReverseLookup, LongNameIsCutTo255UpperCaseCharacters) {
  // The name is 304 characters long, so the cut at 255 falls among the leading letters and the dot
  // and last label are lost.
  resolver_.names["10.0.0.1"] = std::string(300, 'n') + ".dom";
  control({{"H.DOM", kSex}});
  Outcome o = categorize("http://10.0.0.1/");
  EXPECT_EQ(o.rc, OBNOTFOUND);
  EXPECT_EQ(o.url, std::string(255, 'N'));
}

TEST_F(ReverseLookup, LogLines) {
  control({{"H.DOM", kSex}});
  std::string text;
  {
    LogCapture log(dir_.path());
    ASSERT_EQ(categorize("http://10.0.0.1/p").rc, OBFOUND);
    // This address has no name, so the log repeats the address itself after "Address =" and no
    // second run follows. In the call before it, the run under the new name logs its own opening
    // and result lines.
    ASSERT_EQ(categorize("http://10.9.9.9/").rc, OBNOTFOUND);
    text = log.text();
  }
  EXPECT_TRUE(in_order(
      text, {
                "OB_CategorizeUrl returned:OBNOTFOUND\nIP Address: 10.0.0.1\nAddress = h.dom\n"
                "Path=  P\nNew Domain Name = H.DOM\n",
                "OB_CategorizeUrl\n",
                "  URL= H.DOM\n",
                "OB_CategorizeUrl returned:OBFOUND\n",
                "OB_CategorizeUrl returned:OBNOTFOUND\nIP Address: 10.9.9.9\nAddress = 10.9.9.9\n",
            }));
}

TEST_F(Categorize, EnableDnsStoresTheSwitchAndIgnoresBadHandles) {
  // Any non-zero value is stored as 1, here 7.
  OB_EnableDNS(service_, 7);
  EXPECT_EQ(service_->dns_switch, 1);
  OB_EnableDNS(service_, 0);
  EXPECT_EQ(service_->dns_switch, 0);
  OB_EnableDNS(nullptr, 1);
  // A valid object of another type stands in for the service. Its tag is not a service's, so the
  // switch must not be written, and the control word is checked for that.
  OB_TYPES not_a_service;
  OB_InitTypeArea(&not_a_service);
  OB_EnableDNS(reinterpret_cast<OB_SERVICE*>(&not_a_service), 1);
  EXPECT_EQ(not_a_service.control, 0u);
}

// The one real look-up the tests make: 127.0.0.1, which /etc/hosts names.
TEST_F(Categorize, SystemResolverNamesTheLoopbackAddress) {
  control({{"LOCALHOST", kSex}});
  OB_EnableDNS(service_, 1);
  Outcome o = categorize("http://127.0.0.1/");
  EXPECT_EQ(o.rc, OBFOUND);
  EXPECT_EQ(o.url, "LOCALHOST");
  EXPECT_EQ(o.hit, "LOCALHOST");
}

}  // namespace
}  // namespace listtest

}  // namespace obrix
