// Building the key index (keyindex.h).
#include "keyindex.h"

#include <algorithm>

#include "oblog.h"
#include "service.h"

namespace obrix {

namespace {

// Entries per bucket at most, on average: between 6 and 12, 150 to 300
// bytes, a few cache lines fetched together. Smaller buckets make the index
// larger (it must stay in the cache to be of use) and searched no faster: on
// 10,000,000 entries, buckets of 4.8 entries (2.6 MB of index) answered no
// faster than buckets of 9.5 (1.3 MB). A block's last bucket then starts at
// most some 180 entries into it, inside a byte.
constexpr size_t kEntriesPerBucket = 12;

// Buckets for `count` entries: the fewest, a power of two and at least one
// whole block, that keep them within kEntriesPerBucket each.
int index_bits(size_t count) {
  const size_t buckets = std::max<size_t>(kBucketsPerBlock, (count - 1) / kEntriesPerBucket + 1);
  return std::bit_width(buckets - 1);
}

}  // namespace

void build_key_index(const OB_LISTENTRY* table, size_t count, KeyIndex* index) {
  release_key_index(index);
  if (table == nullptr || count == 0 || count > UINT32_MAX) return;
  const int bits = index_bits(count);
  const size_t buckets = size_t{1} << bits;
  const size_t blocks = buckets / kBucketsPerBlock;
  const size_t bytes = (blocks + 1) * sizeof(uint32_t) + buckets + 1;
  void* block = ob_block_alloc(bytes);
  if (block == nullptr) {
    log_detail("Key index not allocated: the list is searched without one");
    return;
  }
  auto* bases = static_cast<uint32_t*>(block);
  uint8_t* offsets = reinterpret_cast<uint8_t*>(bases + blocks + 1);

  // Bucket b starts at the first entry whose bucket is b or later. A table
  // out of order only makes the starts stop rising where it goes back.
  size_t next = 0;  // the next bucket whose start is still to be set
  const auto start_buckets_to = [&](size_t last, size_t entry) {
    for (; next <= last; ++next) {
      if (next % kBucketsPerBlock == 0)
        bases[next / kBucketsPerBlock] = static_cast<uint32_t>(entry);
      const size_t offset = entry - bases[next / kBucketsPerBlock];
      offsets[next] = offset < kFarOffset ? static_cast<uint8_t>(offset) : kFarOffset;
    }
  };
  const int shift = 64 - bits;
  for (size_t i = 0; i < count; ++i) {
    const size_t bucket = static_cast<size_t>(key_head(table[i].key) >> shift);
    if (bucket >= next) start_buckets_to(bucket, i);
  }
  if (next < buckets) start_buckets_to(buckets - 1, count);
  bases[blocks] = static_cast<uint32_t>(count);
  offsets[buckets] = 0;

  index->bases = bases;
  index->offsets = offsets;
  index->bits = bits;
  index->bytes = bytes;
}

void release_key_index(KeyIndex* index) {
  ob_block_release(index->bases);
  *index = KeyIndex{};
}

}  // namespace obrix
