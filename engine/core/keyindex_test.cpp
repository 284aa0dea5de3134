// The key index: for every bucket, the range it gives holds every entry of
// that bucket and stays inside the table, over tables of every shape a list
// can take; and a table out of order still gets ranges inside it.
#include "keyindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace obrix {
namespace {

// The head is swapped to big-endian so that key_head gives it back and memcmp order follows its
// numeric order; the swap is unconditional, so this holds on a little-endian machine. The tail is
// copied as it stands, so the caller swaps it.
OB_LISTENTRY entry_with_head(uint64_t head, uint32_t tail) {
  OB_LISTENTRY e{};
  const uint64_t bytes = __builtin_bswap64(head);
  std::memcpy(e.key, &bytes, 8);
  std::memcpy(e.key + 8, &tail, 4);
  return e;
}

// `n` entries whose key heads `head_of` gives for 0 .. n-1, sorted.
std::vector<OB_LISTENTRY> sorted_table(size_t n, const std::function<uint64_t(size_t)>& head_of) {
  std::vector<OB_LISTENTRY> table;
  // The entry's number as tail keeps keys with equal heads distinct.
  for (size_t i = 0; i < n; ++i) table.push_back(entry_with_head(head_of(i), __builtin_bswap32(i)));
  std::sort(table.begin(), table.end(), [](const OB_LISTENTRY& a, const OB_LISTENTRY& b) {
    return std::memcmp(a.key, b.key, 12) < 0;
  });
  return table;
}

TEST(KeyIndex, EveryBucketsRangeHoldsItsEntries) {
  std::mt19937_64 random(27);
  const uint64_t top = ~uint64_t{0};
  // The count sets the bucket number: one entry still gets the minimum of 16, 1000 need 84 and so
  // get 128, and 5000 get 512. In the edge case `i % 3 - 1` wraps when i % 3 is 0, which puts the
  // head one below the edge.
  const struct {
    const char* name;
    size_t entries;
    std::function<uint64_t(size_t)> head;
  } cases[] = {
      {"one entry", 1, [&](size_t) { return random(); }},
      {"even, a count not a power of two", 1000, [&](size_t) { return random(); }},
      {"even, many blocks", 100'003, [&](size_t) { return random(); }},
      {"all in one bucket", 5000, [&](size_t) { return uint64_t{0x7777} << 48; }},
      {"all in the first and last buckets", 3001,
       [&](size_t i) { return i % 2 ? random() >> 20 : top - (random() >> 20); }},
      {"on and beside bucket edges", 20'000,
       [&](size_t i) { return ((random() % 4096) << 52) + i % 3 - 1; }},
      {"crowded into a few buckets, some ranges wider than a byte", 50'000,
       [&](size_t i) { return (uint64_t{i % 5} << 61) + (random() >> 40); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<OB_LISTENTRY> table = sorted_table(c.entries, c.head);
    KeyIndex index;
    build_key_index(table.data(), table.size(), &index);
    ASSERT_NE(index.bases, nullptr);
    ASSERT_GE(index.bits, 4);
    const auto bucket_of = [&](const OB_LISTENTRY& e) {
      return key_bucket(index, key_head(e.key));
    };
    size_t wrong = 0, first_wrong = 0;
    for (size_t b = 0; b < (size_t{1} << index.bits); ++b) {
      // The expected range comes from the sorted table itself, by binary search; an empty bucket
      // gives begin == end.
      const auto begin = std::partition_point(
          table.begin(), table.end(), [&](const OB_LISTENTRY& e) { return bucket_of(e) < b; });
      const auto end = std::partition_point(
          begin, table.end(), [&](const OB_LISTENTRY& e) { return bucket_of(e) == b; });
      const KeyRange r = key_range(index, b);
      // Holding is asked for, not equality, because far offsets widen ranges. With all 5000
      // entries in bucket 238, bucket 239 is empty at 5000, but its offset is stored as 255 from a
      // block base of 0, so its range is [255, 5000).
      const bool holds = r.lo <= static_cast<size_t>(begin - table.begin()) &&
                         r.hi >= static_cast<size_t>(end - table.begin()) && r.hi <= table.size();
      // Failures are counted, so a broken index gives one message with the first bad bucket
      // instead of thousands.
      if (!holds && wrong++ == 0) first_wrong = b;
    }
    EXPECT_EQ(wrong, 0u) << "first at bucket " << first_wrong;
    // KeyIndex has no destructor, so each case must release its own.
    release_key_index(&index);
    EXPECT_EQ(index.bases, nullptr);
  }
}

TEST(KeyIndex, NoneForAnEmptyTableAndRangesInsideOneOutOfOrder) {
  KeyIndex index;
  build_key_index(nullptr, 0, &index);
  EXPECT_EQ(index.bases, nullptr);

  std::mt19937_64 random(5);
  std::vector<OB_LISTENTRY> table = sorted_table(2000, [&](size_t) { return random(); });
  // Descending keys put the highest bucket first: every start up to it is set to 0 at that entry,
  // and any left over become 2000.
  std::reverse(table.begin(), table.end());
  build_key_index(table.data(), table.size(), &index);
  ASSERT_NE(index.bases, nullptr);
  for (size_t b = 0; b < (size_t{1} << index.bits); ++b) {
    const KeyRange r = key_range(index, b);
    ASSERT_LE(r.lo, r.hi) << "bucket " << b;
    ASSERT_LE(r.hi, table.size()) << "bucket " << b;
  }
  // Building again replaces the index, and an empty table leaves none.
  build_key_index(table.data(), 0, &index);
  // The old index is released before the count is looked at, so nothing is left to free here.
  EXPECT_EQ(index.bases, nullptr);
}

}  // namespace
}  // namespace obrix
