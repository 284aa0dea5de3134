// The local site list: how site-file lines become entries, the later line
// winning for one URL, exempt entries taking what the lists say, the two ways
// the table is stored (heap, and the host's memory routines with their 200-
// entry steps and alternating tags), the table's order checked against one
// rebuilt the slow way after every insertion, and a large file.
#include "obupdate.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "list_fixture.h"
#include "obdigest.h"
#include "obprsurl.h"
#include "obtypes.h"
#include "text.h"

namespace obrix {

namespace listtest {
namespace {

// The two categories expected where the word exempt is read as category codes instead of as the
// keyword.
constexpr uint64_t kMp3 = cat(12);
constexpr uint64_t kExtreme = cat(15);

// The key a site-list entry for `url` carries: its key text at full depth.
std::array<uint8_t, 12> key_of(const std::string& url) {
  // The URL takes the parser's own route to a key, so a test may spell it in any form that parses
  // to the same key. The bytes are copied out because parts ends with this function.
  OB_URLPARTS parts{};
  parse_url(&parts, url.c_str());
  build_key(&parts, OB_MAX_SEGMENTS, nullptr);
  std::array<uint8_t, 12> key;
  std::memcpy(key.data(), parts.key, key.size());
  return key;
}

// cat_hi is widened before the shift, since shifting a 32-bit value by 32 is undefined. With
// cat_hi 1 and cat_lo 4 the result is 0x100000004.
uint64_t categories(const OB_LISTENTRY& e) { return (uint64_t{e.cat_hi} << 32) | e.cat_lo; }

// Entries go in by two routes, process for whole files and add for one URL, and the checks then
// read the service's table directly instead of asking the library for a verdict.
class SiteListTest : public ListTest {
 protected:
  std::string write_sites(const std::string& text) {
    const std::string path = dir_.file("sites.txt");
    write_bytes(path, std::vector<char>(text.begin(), text.end()));
    return path;
  }
  OB_RC process(const std::string& text) {
    return OB_ProcessSiteFile(service_, write_sites(text).c_str());
  }
  // Adds one URL through the entry point, from a buffer of the size it is owed.
  OB_RC add(const std::string& url, uint32_t control, uint64_t cats = 0) {
    // OB_UpdateSiteList takes a writable char pointer, so the string's own characters are not
    // handed to it.
    char buffer[1024];
    copy_truncated(buffer, url);
    OB_TYPES types = filter_of(cats, control);
    return OB_UpdateSiteList(service_, buffer, &types);
  }
  // Gives a table-driven test an empty site list for its next case. An ASSERT leaves only the
  // helper it stands in, so after a failure here the calling test still goes on.
  void fresh_service() {
    ASSERT_EQ(OB_FreeService(service_), OBERROK);
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
  }

  // Returns a copy, which stays valid when a later insertion replaces the table and releases the
  // old block.
  std::vector<OB_LISTENTRY> sites() const {
    if (service_->site_table == nullptr) return {};
    return std::vector<OB_LISTENTRY>(service_->site_table,
                                     service_->site_table + service_->site_count);
  }
  // The entry for `url`, or null.
  const OB_LISTENTRY* find(const std::string& url) const {
    // The scan is linear on purpose of no order: it finds an entry even in a badly sorted table,
    // so order is judged by expect_sorted_and_unique alone. The pointer returned leads into the
    // live table and must not be kept across an insertion.
    const std::array<uint8_t, 12> key = key_of(url);
    for (int32_t i = 0; i < service_->site_count; ++i) {
      if (std::memcmp(service_->site_table[i].key, key.data(), key.size()) == 0) {
        return &service_->site_table[i];
      }
    }
    return nullptr;
  }
  // A site-file entry (kind 3) for `url` with this exempt flag and these categories.
  void expect_entry(const std::string& url, uint8_t exempt, uint64_t cats) const {
    // The whole flags byte is compared, which suits a heap table, whose entries start zeroed. In a
    // host's block only bit 0 is certain, so this check does not fit there.
    const OB_LISTENTRY* e = find(url);
    ASSERT_NE(e, nullptr) << url;
    EXPECT_EQ(e->kind, 3);
    EXPECT_EQ(e->flags, exempt);
    EXPECT_EQ(categories(*e), cats);
  }
  void expect_sorted_and_unique() const {
    // Strictly less rules out equal keys as well as wrong order, and neighbours are enough because
    // the order is transitive. A table of no entries or one passes.
    for (int32_t i = 1; i < service_->site_count; ++i) {
      ASSERT_LT(compare_entry_keys(&service_->site_table[i - 1], &service_->site_table[i]), 0)
          << "entries " << i - 1 << " and " << i;
    }
  }
};

// ---- Site-file lines ---------------------------------------------------------

TEST_F(SiteListTest, EachKindOfLine) {
  struct Case {
    const char* name;
    std::string file;
    const char* url;  // the URL of the one entry expected, or null for none
    uint8_t exempt;
    uint64_t categories;
  };
  // Only the first blank ends the URL, so with two blanks the rest is " exempt", which is not the
  // keyword and is read as codes. In the last case the first 1023 characters are read as a line
  // without a blank and give no entry; the 7 letters left over, with " sx", form the line that
  // does.
  const Case cases[] = {
      {"exempt", "ex.example exempt\n", "ex.example", 1, 0},
      {"EXEMPT with CR LF", "ex.example EXEMPT\r\n", "ex.example", 1, 0},
      {"ExEmPt without a line end", "ex.example ExEmPt", "ex.example", 1, 0},
      {"exempt and trailing blanks", "ex.example exempt  \r\n", "ex.example", 1, 0},
      {"codes with commas", "cat.example sx,gb\n", "cat.example", 0, kSex | kGambling},
      {"codes run together", "cat.example sxgb\n", "cat.example", 0, kSex | kGambling},
      {"no known code", "cat.example zz\n", "cat.example", 0, 0},
      {"codes are case-sensitive", "cat.example SX,GB\n", "cat.example", 0, 0},
      {"path URL", "cat.example/Dir/page.html gb\n", "cat.example/dir/page.html", 0, kGambling},
      {"two blanks: exempt read as codes", "two.example  exempt\n", "two.example", 0,
       kExtreme | kMp3},
      {"a tab is not trimmed", "tab.example exempt\t\n", "tab.example", 0, kExtreme | kMp3},
      {"one blank, nothing after it", "bare.example \n", "bare.example", 0, 0},
      {"tab first: part of the URL", "\tTAB.example sx\n", "\tTAB.example", 0, kSex},
      {"no blank", "alone.example\n", nullptr, 0, 0},
      {"no blank, no line end", "alone.example", nullptr, 0, 0},
      {"blank first", " lead.example sx\n", nullptr, 0, 0},
      {"comment", "#c.example sx\n", nullptr, 0, 0},
      {"empty line", "\n", nullptr, 0, 0},
      {"CR LF alone", "\r\n", nullptr, 0, 0},
      {"empty file", "", nullptr, 0, 0},
      {"over 1023 characters: the rest is a line of its own", std::string(1030, 'a') + " sx\n",
       "aaaaaaa", 0, kSex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_service();
    // A line that yields no entry is skipped and is no error, so the result is OBERROK for every
    // case, the empty file included.
    ASSERT_EQ(process(c.file), OBERROK);
    if (c.url == nullptr) {
      EXPECT_EQ(service_->site_count, 0);
      continue;
    }
    EXPECT_EQ(service_->site_count, 1);
    expect_entry(c.url, c.exempt, c.categories);
  }
}

TEST_F(SiteListTest, LaterLineForTheSameUrlWins) {
  struct Case {
    const char* name;
    const char* file;
    uint8_t exempt;
    uint64_t categories;
  };
  const Case cases[] = {
      {"letter case", "Dup.Example sx\ndup.example gb\n", 0, kGambling},
      {"trailing dot", "dup.example. sx\ndup.example gb\n", 0, kGambling},
      {"scheme, port and slash", "http://dup.example:8080/ sx\nDUP.EXAMPLE gb\n", 0, kGambling},
      {"exempt, then codes", "dup.example exempt\ndup.example gb\n", 0, kGambling},
      // The exempt line takes what the site list says of the URL at that moment.
      {"codes, then exempt", "dup.example gb\ndup.example exempt\n", 1, kGambling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_service();
    ASSERT_EQ(process(c.file), OBERROK);
    // Both lines lead to one key, so the second rewrites the entry of the first. Categories are
    // replaced, not merged: sx and then gb leaves kGambling alone.
    EXPECT_EQ(service_->site_count, 1);
    expect_entry("dup.example", c.exempt, c.categories);
  }
}

TEST_F(SiteListTest, ExemptEntryTakesWhatTheListsSayAtThatMoment) {
  // The control list must be loaded before the site file is processed, because an exempt line
  // looks its URL up while it is being read. The order of the lines below matters for the same
  // reason.
  ASSERT_EQ(load(write(ListBytes::build({{"CTL.EXAMPLE", kGambling}}))), OBERROK);
  ASSERT_EQ(process("ctl.example/page exempt\n"
                    "site.example sx\n"
                    "site.example/deeper exempt\n"
                    "new.example exempt\n"),
            OBERROK);
  expect_entry("ctl.example/page", 1, kGambling);  // from the control list's host entry
  expect_entry("site.example", 0, kSex);
  expect_entry("site.example/deeper", 1, kSex);  // from the site list's line above
  expect_entry("new.example", 1, 0);             // in no list
}

TEST_F(SiteListTest, FileThatCannotBeRead) {
  EXPECT_EQ(OB_ProcessSiteFile(service_, dir_.file("missing").c_str()), OBERROPEN);
  EXPECT_EQ(OB_ProcessSiteFile(service_, nullptr), OBERROPEN);
  // The file exists here, so the result can only come from the missing service. A null path, by
  // contrast, counts as a file that cannot be opened.
  EXPECT_EQ(OB_ProcessSiteFile(nullptr, write_sites("a.example sx\n").c_str()), OBERRNULL);
  EXPECT_EQ(service_->site_count, 0);
}

// ---- One URL ----------------------------------------------------------------

TEST_F(SiteListTest, KindIsTheLastOfSiteUrlPathPresent) {
  struct Case {
    uint32_t control;
    uint8_t kind;
  };
  // Path outranks URL and URL outranks site, whatever else is set: URL, path and restrict together
  // give 3. With none of the three the kind is 0.
  const Case cases[] = {
      {0, 0},
      {controls({OB_CONTROL_SITE}), 1},
      {controls({OB_CONTROL_URL}), 2},
      {controls({OB_CONTROL_PATH}), 3},
      {controls({OB_CONTROL_SITE, OB_CONTROL_URL}), 2},
      {controls({OB_CONTROL_SITE, OB_CONTROL_PATH}), 3},
      {controls({OB_CONTROL_URL, OB_CONTROL_PATH, OB_CONTROL_RESTRICT}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // The service is not renewed between cases, so each one after the first rewrites the same
    // entry. The kind falls from 3 back to 2 at the fifth case, which shows that a rewrite
    // replaces it and does not keep the larger.
    ASSERT_EQ(add("kind.example", c.control, kUser0 | kDrugs), OBERROK);
    const OB_LISTENTRY* e = find("kind.example");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->flags, 0);
    EXPECT_EQ(categories(*e), kUser0 | kDrugs);
  }
  EXPECT_EQ(service_->site_count, 1);
}

TEST_F(SiteListTest, UpdateChecksItsArguments) {
  char url[256] = "a.example";
  OB_TYPES good = filter_of(kSex);
  OB_TYPES damaged = good;
  damaged.tag[0] = 'X';
  // Only 8 bytes stand behind this pointer, so the tag has to be checked before any later field of
  // the service is touched. The alignment is there for the cast to OB_SERVICE.
  alignas(8) char not_a_service[8] = "XXXX";
  auto* wrong_service = reinterpret_cast<OB_SERVICE*>(not_a_service);
  struct Case {
    const char* name;
    OB_SERVICE* service;
    char* url;
    OB_TYPES* types;
    OB_RC rc;
  };
  // Where two arguments are bad the service decides: a null service with damaged types gives
  // OBERRNULL, not the OBERRINVHANDLE that the types alone would give.
  const Case cases[] = {
      {"no service", nullptr, url, &good, OBERRNULL},
      {"wrong service tag", wrong_service, url, &good, OBERRINVHANDLE},
      {"service before types", nullptr, url, &damaged, OBERRNULL},
      {"no types", service_, url, nullptr, OBERRNULL},
      {"wrong types tag", service_, url, &damaged, OBERRINVHANDLE},
      {"no URL", service_, nullptr, &good, OBERRINVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OB_UpdateSiteList(c.service, c.url, c.types), c.rc);
  }
  EXPECT_EQ(service_->site_count, 0);
  // Five bytes take in the terminating zero, so this also shows that the refused call wrote
  // nothing over the tag.
  EXPECT_EQ(std::memcmp(not_a_service, "XXXX", 5), 0);
}

TEST_F(SiteListTest, LogNamesEachLineAndTheResult) {
  std::string log;
  {
    LogCapture capture(dir_.path());
    ASSERT_EQ(process("# first\nb.example sx\n"), OBERROK);
    // The text is taken while the capture still exists; it ends with this block.
    log = capture.text();
  }
  for (const char* line :
       {"OB_ProcessSiteFile\n", "OB_ProcessSiteFile: 1\n", "OB_ProcessSiteFile: 2\n",
        "OB_UpdateSiteList returned:OBERROK\n", "OB_ProcessSiteFile returned:OBERROK\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("OB_ProcessSiteFile: 3"), std::string::npos);
}

// ---- Storage through the host's memory routines ------------------------------

class SiteListMemoryRoutines : public SiteListTest {
 protected:
  void SetUp() override {
    SiteListTest::SetUp();
    ASSERT_EQ(OB_SharedMemRoutines(service_, &mem_, MemoryRoutines::alloc, MemoryRoutines::release),
              OBERROK);
    // The toggle is process-wide and keeps whatever earlier tests left in it. Without this reset
    // the tags expected below would depend on which tests ran before.
    g_next_site_tag = 0;
  }
  void TearDown() override {
    // The base TearDown comes first because the checks below look at what the service has given
    // back to mem_ by then.
    SiteListTest::TearDown();
    service_ = nullptr;
    EXPECT_EQ(mem_.foreign_releases, 0);
    EXPECT_TRUE(mem_.live.empty()) << "the service released every block it took";
  }
  static std::string url(int i) { return "host" + std::to_string(i) + ".example"; }
  // Adds URLs from..to-1, each its own entry.
  void add_range(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_EQ(add(url(i), controls({OB_CONTROL_PATH})), OBERROK);
  }
  MemoryRoutines mem_;
};

TEST_F(SiteListMemoryRoutines, GrowsInStepsOf200WithAlternatingTags) {
  add_range(0, 100);
  ASSERT_EQ(mem_.allocs, 1);
  EXPECT_EQ(mem_.alloc_tags[0], "OBSITE01");  // g_next_site_tag was 0
  EXPECT_EQ(mem_.sizes[0], 200u * 24);
  EXPECT_EQ(service_->site_table, mem_.last_block);
  EXPECT_EQ(service_->site_capacity, 200);
  void* first = mem_.last_block;

  // A rewrite takes no block but still flips the toggle.
  ASSERT_EQ(add(url(0), controls({OB_CONTROL_PATH}), kSex), OBERROK);
  // The 100 insertions before brought the toggle back to 0, and the rewrite is number 101. If
  // rewrites did not flip it, the toggle would be 0 at the next step and the second block would be
  // tagged OBSITE01 again.
  EXPECT_EQ(g_next_site_tag.load(), 1);
  add_range(100, 200);
  EXPECT_EQ(mem_.allocs, 1);
  EXPECT_EQ(g_next_site_tag.load(), 1);  // 201 insertions

  // Copied now because the next insertion releases the block these entries lie in.
  const std::vector<OB_LISTENTRY> before = sites();
  add_range(200, 201);
  ASSERT_EQ(mem_.allocs, 2);
  EXPECT_EQ(mem_.alloc_tags[1], "OBSITE00");
  EXPECT_EQ(mem_.sizes[1], 400u * 24);
  ASSERT_EQ(mem_.releases, 1);
  // The release tag is the bare OBSITE, without the digits the block was taken under.
  EXPECT_EQ(mem_.release_tags[0], "OBSITE");
  EXPECT_EQ(mem_.released[0], first);
  EXPECT_EQ(service_->site_capacity, 400);
  ASSERT_EQ(service_->site_count, 201);
  // Every old entry came across whole.
  for (const OB_LISTENTRY& old : before) {
    const OB_LISTENTRY* e =
        std::find_if(service_->site_table, service_->site_table + 201,
                     [&](const OB_LISTENTRY& x) { return std::memcmp(x.key, old.key, 12) == 0; });
    ASSERT_NE(e, service_->site_table + 201);
    EXPECT_TRUE(same_entry(*e, old));
  }
  EXPECT_EQ(categories(*find(url(0))), kSex);

  // 200 insertions later the toggle is back where it was at the last step, so
  // the new block gets the tag of the block in use.
  add_range(201, 401);
  ASSERT_EQ(mem_.allocs, 3);
  // The second block was taken after 201 insertions and this one after 401, counting the rewrite.
  // Both numbers are odd, so the toggle was 1 each time.
  EXPECT_EQ(mem_.alloc_tags[2], "OBSITE00");
  EXPECT_EQ(mem_.sizes[2], 600u * 24);
  EXPECT_EQ(mem_.release_tags.back(), "OBSITE");
  EXPECT_EQ(service_->site_count, 401);
  expect_sorted_and_unique();
}

TEST_F(SiteListMemoryRoutines, FullTableGrowsEvenForARewrite) {
  // The step is taken before the key is looked for.
  add_range(0, 200);
  ASSERT_EQ(add(url(0), 0), OBERROK);
  // One block for the first insertion and one for the step. The count stays at 200 because the key
  // is then found, yet the rewrite still needed the larger block.
  EXPECT_EQ(mem_.allocs, 2);
  EXPECT_EQ(mem_.releases, 1);
  EXPECT_EQ(service_->site_count, 200);
  EXPECT_EQ(service_->site_capacity, 400);
}

TEST_F(SiteListMemoryRoutines, FailedBlockLeavesTheListAsItWas) {
  mem_.fail_at = 1;
  EXPECT_EQ(add(url(0), 0), OBERRNOSTORE);
  EXPECT_EQ(service_->site_table, nullptr);
  EXPECT_EQ(service_->site_count, 0);
  EXPECT_EQ(g_next_site_tag.load(), 0) << "a failed insertion is no insertion";

  add_range(0, 200);
  // Failed calls count towards fail_at: the first call failed above, the second gave the block of
  // 200, and the third is the step to 400.
  mem_.fail_at = 3;
  void* table = service_->site_table;
  const std::vector<OB_LISTENTRY> before = sites();
  EXPECT_EQ(add(url(200), 0), OBERRNOSTORE);
  EXPECT_EQ(service_->site_table, table);
  EXPECT_EQ(service_->site_capacity, 200);
  ASSERT_EQ(sites().size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(same_entry(sites()[i], before[i])) << i;
  // The old block is given up only once a new one is in hand, so a failed step leaves the table
  // usable.
  EXPECT_EQ(mem_.releases, 0);

  EXPECT_EQ(add(url(200), 0), OBERROK);  // the next attempt grows as usual
  EXPECT_EQ(mem_.sizes.back(), 400u * 24);
  EXPECT_EQ(service_->site_count, 201);
}

TEST_F(SiteListMemoryRoutines, FailedLineMakesTheFileInvalidAndReadingGoesOn) {
  mem_.fail_at = 1;
  std::string log;
  {
    LogCapture capture(dir_.path());
    // The file's result is OBERRINVURL although the cause was storage. The second line asks for a
    // block again, gets it, and is stored.
    EXPECT_EQ(process("a.example sx\nb.example gb\n"), OBERRINVURL);
    log = capture.text();
  }
  EXPECT_EQ(service_->site_count, 1);
  EXPECT_NE(find("b.example"), nullptr);
  EXPECT_NE(log.find("OB_ProcessSiteFile: invalid url: a.example\n"), std::string::npos);
  EXPECT_NE(log.find("OB_ProcessSiteFile returned:OBERRINVURL\n"), std::string::npos);
}

// ---- Order against a table rebuilt the slow way ------------------------------

// The table as it would be if every insertion made a new zeroed table of one
// more entry, searched it in order and sorted it whole.
struct SlowSiteList {
  std::vector<OB_LISTENTRY> table;
  // The record is taken by value because build_key writes into it; the caller passes its own copy
  // on to add_site_entry untouched.
  void insert(OB_URLPARTS parts) {
    build_key(&parts, OB_MAX_SEGMENTS, nullptr);
    // The new entries are zeroed, and the one past the old table is the place for a key not found.
    // The search below stops there with at equal to table.size().
    std::vector<OB_LISTENTRY> next(table.size() + 1);
    std::copy(table.begin(), table.end(), next.begin());
    size_t at = 0;
    while (at < table.size() && std::memcmp(next[at].key, parts.key, 12) != 0) ++at;
    OB_LISTENTRY& e = next[at];
    e.cat_lo = parts.cat_lo;
    e.cat_hi = parts.cat_hi;
    e.kind = parts.kind;
    // Only bit 0, the exempt flag, is replaced; the other bits of an existing entry are kept.
    e.flags = static_cast<uint8_t>((e.flags & ~1) | (parts.entry_flags & 1));
    std::memcpy(e.key, parts.key, 12);
    // After a rewrite the spare entry is unused. It has to go before the sort, or its all-zero key
    // would move to the front as an extra entry.
    if (at < table.size()) next.pop_back();
    sort_site_table(&parts, next.data(), static_cast<int32_t>(next.size()));
    table = std::move(next);
  }
};

void expect_same_as_slow(bool memory) {
  SCOPED_TRACE(memory ? "memory routines" : "heap");
  // Declared before the service is made and checked after it is freed, since freeing hands blocks
  // back to it.
  MemoryRoutines mem;
  OB_SERVICE* service = OB_Init();
  ASSERT_NE(service, nullptr);
  if (memory) {
    ASSERT_EQ(OB_SharedMemRoutines(service, &mem, MemoryRoutines::alloc, MemoryRoutines::release),
              OBERROK);
  }
  SlowSiteList slow;
  // The fixed seed gives the same sequence on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(20240611);
  // There are at most 400 times 3, or 1200, different URLs, so at least 300 of the 1500 steps are
  // rewrites.
  for (int step = 0; step < 1500; ++step) {
    OB_URLPARTS parts{};
    const std::string url =
        "h" + std::to_string(random() % 400) + ".example/" + std::to_string(random() % 3);
    parse_url(&parts, url.c_str());
    parts.kind = static_cast<uint8_t>(random() % 4);
    parts.entry_flags = random() % 2;
    // The shift runs from 2 to 31 and so stays within the 32 bits of cat_lo.
    parts.cat_lo = (uint32_t{1} << (2 + random() % 30));
    slow.insert(parts);
    ASSERT_EQ(add_site_entry(service, &parts), OBERROK);
    // The counts must agree before the loop below, which indexes both tables up to the slow one's
    // size.
    ASSERT_EQ(static_cast<size_t>(service->site_count), slow.table.size()) << "step " << step;
    for (size_t i = 0; i < slow.table.size(); ++i) {
      const OB_LISTENTRY& a = service->site_table[i];
      const OB_LISTENTRY& b = slow.table[i];
      // A host's blocks come unzeroed: there only the bits the entry owns count.
      const bool same = memory ? std::memcmp(a.key, b.key, 12) == 0 && a.cat_lo == b.cat_lo &&
                                     a.cat_hi == b.cat_hi && a.kind == b.kind &&
                                     (a.flags & 1) == (b.flags & 1)
                               : same_entry(a, b);
      ASSERT_TRUE(same) << "step " << step << ", entry " << i;
    }
  }
  EXPECT_EQ(OB_FreeService(service), OBERROK);
  EXPECT_TRUE(mem.live.empty());
}

TEST(SiteListOrder, SameTableAsSortingWholeAfterEveryInsertion) {
  expect_same_as_slow(false);
  expect_same_as_slow(true);
}

TEST(SiteListOrder, CompareIsMemcmpOfTheKeysOnly) {
  OB_LISTENTRY a{}, b{};
  a.cat_lo = 0xFFFFFFFF;  // everything but the key is ignored
  EXPECT_EQ(compare_entry_keys(&a, &b), 0);
  // The last key byte counts, and as an unsigned value: read as signed, 0x80 would be -128 and the
  // result would turn round.
  b.key[11] = 0x80;
  EXPECT_LT(compare_entry_keys(&a, &b), 0);
  a.key[0] = 0x01;  // bytes compare unsigned, first byte first
  EXPECT_GT(compare_entry_keys(&a, &b), 0);
}

// ---- A large file --------------------------------------------------------------

TEST_F(SiteListTest, HundredThousandLines) {
  constexpr int kLines = 100000;
  std::string text;
  text.reserve(kLines * 40);
  char line[96];
  for (int i = 0; i < kLines; ++i) {
    // Every tenth line exempt; every hundredth line repeats an earlier URL.
    const int n = i % 100 == 99 ? i - 50 : i;
    // The longest line, such as site99993.example/section5 exempt, has 34 characters with its line
    // end, within both the buffer and the 40 reserved for each line.
    std::snprintf(line, sizeof line, "site%d.example/section%d %s\n", n, n % 7,
                  i % 10 == 3 ? "exempt" : "sx,gb");
    text += line;
  }
  ASSERT_EQ(process(text), OBERROK);
  EXPECT_EQ(service_->site_count, kLines - kLines / 100);
  expect_sorted_and_unique();
  expect_entry("site49.example/section0", 0, kSex | kGambling);  // given again by line 99
  expect_entry("site13.example/section6", 1, 0);                 // exempt, and in no list before
}

}  // namespace
}  // namespace listtest

}  // namespace obrix
