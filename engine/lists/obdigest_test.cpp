// Key building: the key text at each depth, the hit-text cut, and that the key
// is the MD4 key of exactly that text.
#include "obdigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "obkey.h"
#include "obprsurl.h"

namespace obrix {

namespace {

// Fills a record by hand so a test can set each field exactly, without the parser. The record
// starts zeroed and strncpy copies at most one byte less than a field holds, so every field keeps
// its terminator.
OB_URLPARTS make_parts(const std::string& host, const std::vector<std::string>& segments) {
  OB_URLPARTS parts{};
  std::strncpy(parts.host, host.c_str(), OB_HOST_SIZE - 1);
  // The second bound keeps the copy inside the record's segment array.
  for (size_t i = 0; i < segments.size() && i < OB_MAX_SEGMENTS; ++i) {
    std::strncpy(parts.segments[i], segments[i].c_str(), OB_SEGMENT_SIZE - 1);
  }
  parts.segment_count = static_cast<int16_t>(segments.size());
  return parts;
}

// The expected key, from ob_key on a literal text without build_key. Comparing it with key_in
// therefore tests which text was digested, not the digest itself.
std::string key_of(const std::string& text) {
  uint8_t key[12];
  ob_key(text, key);
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::string key_in(const OB_URLPARTS& parts) {
  // The key is raw bytes and may hold a zero, so the string takes its length explicitly and
  // compares all twelve bytes.
  return std::string(reinterpret_cast<const char*>(parts.key), sizeof parts.key);
}

std::string many_segments(int count) {
  std::string text = "H.DOM";
  for (int i = 0; i < count; ++i) text += "/S" + std::to_string(i);
  return text;
}

std::vector<std::string> segment_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("S" + std::to_string(i));
  return names;
}

TEST(BuildKey, KeyTextAtEachDepth) {
  struct Row {
    const char* name;
    std::string host;
    std::vector<std::string> segments;
    // build_key holds this between zero and the segment count: -3 gives 0, and 25 with twenty
    // segments gives 20.
    int depth;
    std::string text;
  } rows[] = {
      {"host alone at depth 0", "A.DOM", {"B", "C.HTML"}, 0, "A.DOM"},
      {"one segment", "A.DOM", {"B", "C.HTML"}, 1, "A.DOM/B"},
      {"full depth", "A.DOM", {"B", "C.HTML"}, 2, "A.DOM/B/C.HTML"},
      {"depth beyond the segments", "A.DOM", {"B", "C.HTML"}, 20, "A.DOM/B/C.HTML"},
      {"negative depth", "A.DOM", {"B"}, -3, "A.DOM"},
      {"no segments", "A.DOM", {}, 20, "A.DOM"},
      {"empty segment kept", "A.DOM", {"", "X"}, 2, "A.DOM//X"},
      {"empty host", "", {"P"}, 1, "/P"},
      {"twenty segments", "H.DOM", segment_names(20), 25, many_segments(20)},
      {"depth below the count", "H.DOM", segment_names(20), 7, many_segments(7)},
  };
  for (const Row& row : rows) {
    OB_URLPARTS parts = make_parts(row.host, row.segments);
    // Left unset, so the terminator that ends the string below is one build_key wrote.
    char hit[kHitTextSize];
    EXPECT_EQ(build_key(&parts, row.depth, hit), 1) << row.name;
    EXPECT_EQ(std::string(hit), row.text) << row.name;
    EXPECT_EQ(key_in(parts), key_of(row.text)) << row.name;
  }
}

TEST(BuildKey, SegmentCountAboveTheRecordIsHeldToTwenty) {
  OB_URLPARTS parts = make_parts("H.DOM", segment_names(20));
  // Depth and count are both 25, so only OB_MAX_SEGMENTS can hold the loop to twenty; without it
  // the loop would read past the segment array.
  parts.segment_count = 25;
  char hit[kHitTextSize];
  build_key(&parts, 25, hit);
  EXPECT_EQ(std::string(hit), many_segments(20));
}

TEST(BuildKey, KeyIsTheFirstTwelveBytesOfTheMd4OfTheTextAlone) {
  // RFC 1320 test vectors: nothing but the text's characters is digested.
  struct Row {
    const char* host;
    uint8_t key[12];
  } rows[] = {
      {"", {0x31, 0xd6, 0xcf, 0xe0, 0xd1, 0x6a, 0xe9, 0x31, 0xb7, 0x3c, 0x59, 0xd7}},
      {"abc", {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52, 0x5f, 0xc1, 0x0a, 0xe8}},
  };
  for (const Row& row : rows) {
    OB_URLPARTS parts = make_parts(row.host, {});
    // Depth 0 makes the host the whole text, so the empty host digests no bytes at all.
    build_key(&parts, 0, nullptr);
    EXPECT_EQ(std::memcmp(parts.key, row.key, sizeof row.key), 0) << '"' << row.host << '"';
  }
}

TEST(BuildKey, LongestKeyTextIsDigestedWholeAndTheHitTextCut) {
  const std::string host(OB_HOST_SIZE - 1, 'H');
  const std::vector<std::string> segments(OB_MAX_SEGMENTS, std::string(OB_SEGMENT_SIZE - 1, 's'));
  OB_URLPARTS parts = make_parts(host, segments);
  std::string whole = host;
  for (const std::string& s : segments) whole += "/" + s;
  // 255 host characters and 20 times 1 + 127 make 2815, which fills the stack buffer in build_key
  // to its last byte.
  ASSERT_EQ(whole.size(), kKeyTextMax);

  // Sixteen spare bytes after the hit text stay 'Z' unless the copy runs over; hit[1024] is the
  // first of them.
  char hit[kHitTextSize + 16];
  std::memset(hit, 'Z', sizeof hit);
  build_key(&parts, OB_MAX_SEGMENTS, hit);
  EXPECT_EQ(std::string(hit), whole.substr(0, kHitTextSize - 1));
  EXPECT_EQ(hit[kHitTextSize], 'Z') << "written past the hit text";
  EXPECT_EQ(key_in(parts), key_of(whole));
}

TEST(BuildKey, UnterminatedFieldsAreReadToTheirLimits) {
  OB_URLPARTS parts{};
  // No zero anywhere in the field: strnlen must stop one byte before its end. The text is then 255
  // + 1 + 127 = 383 characters.
  std::memset(parts.host, 'H', sizeof parts.host);
  std::memset(parts.segments[0], 's', sizeof parts.segments[0]);
  parts.segment_count = 1;
  char hit[kHitTextSize];
  build_key(&parts, 1, hit);
  EXPECT_EQ(std::string(hit),
            std::string(OB_HOST_SIZE - 1, 'H') + "/" + std::string(OB_SEGMENT_SIZE - 1, 's'));
}

TEST(BuildKey, WithoutAHitTextOnlyTheKeyIsSet) {
  OB_URLPARTS parts = make_parts("A.DOM", {"B"});
  // A copy from before the call, to show that building a key leaves the fields a later call at
  // another depth reads.
  const OB_URLPARTS before = parts;
  EXPECT_EQ(build_key(&parts, 1, nullptr), 1);
  EXPECT_EQ(key_in(parts), key_of("A.DOM/B"));
  EXPECT_EQ(std::memcmp(parts.host, before.host, sizeof parts.host), 0);
  EXPECT_EQ(std::memcmp(parts.segments, before.segments, sizeof parts.segments), 0);
  EXPECT_EQ(parts.segment_count, before.segment_count);
  EXPECT_EQ(parts.matched_depth, before.matched_depth);
}

// Scheme, user, port, query, the host's final dot and the trailing slash all leave no trace in the
// text, and letters come out in upper case. Depth 20 on a one-segment path gives the same text as
// depth 1.
TEST(BuildKey, KeysOfAParsedUrl) {
  // Different writings of one URL reach one key text through the parser.
  struct Row {
    const char* url;
    int depth;
    const char* text;
  } rows[] = {
      {"http://X.A.Dom/b/c.html?q=1", 2, "X.A.DOM/B/C.HTML"},
      {"x.a.dom./B/", 20, "X.A.DOM/B"},
      {"https://user:pw@x.a.dom:8080/b/c.html", 0, "X.A.DOM"},
  };
  for (const auto& row : rows) {
    OB_URLPARTS parts{};
    parse_url(&parts, row.url);
    char hit[kHitTextSize];
    build_key(&parts, row.depth, hit);
    EXPECT_EQ(std::string(hit), row.text) << row.url;
    EXPECT_EQ(key_in(parts), key_of(row.text)) << row.url;
  }
}

}  // namespace

}  // namespace obrix
