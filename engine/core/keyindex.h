// An index over the top bits of a sorted list's keys, so that a search of a
// large list starts from the few entries that can hold its key.
//
// List keys are MD4 digests and so spread evenly: splitting the key space by
// its top `bits` bits into 2^bits buckets puts about as many entries in each,
// and a key's bucket is its top bits. The index keeps where each bucket's
// entries start; a search reads that (the index is small enough to stay in
// the cache) and then a handful of neighbouring entries, instead of reading
// its way across the table from far away. At 10,000,000 entries a search
// then costs one or two reads from main memory instead of four or five.
//
// Kept compact, since every process holding the list keeps its own index
// beside a list it may share with others: buckets go in blocks of
// kBucketsPerBlock, each block's start a 32-bit entry number and each
// bucket's start one byte counted from its block's. A count that does not fit
// a byte is stored as kFarOffset, read as "at least this far": the range a
// search is given then spans the rest of the block, which is still right,
// only wider. Evenly spread keys never come near it; a list whose keys crowd
// together (never one of digests) is searched in wider ranges.
//
// The index is made in one pass over the table when a list is loaded, held
// beside the table and released with it. A table that is not ordered (a
// mapped list is not checked for order) gets an index that keeps every range
// inside the table, and its searches go as wrong as they would without one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "obrix.h"

namespace obrix {

// A 12-byte list key as two numbers, its first eight bytes and its last
// four: comparing the head numbers, then the tail numbers, compares the keys
// in memcmp order, without a call per comparison.
inline uint64_t key_head(const uint8_t* key) {
  uint64_t value;
  std::memcpy(&value, key, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}
inline uint32_t key_tail(const uint8_t* key) {
  uint32_t value;
  std::memcpy(&value, key + 8, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  return value;
}

inline constexpr size_t kBucketsPerBlock = 16;
inline constexpr uint8_t kFarOffset = 255;

// Null `bases` for a table without an index.
struct KeyIndex {
  // Where each block's entries start, then the table's count: 2^bits /
  // kBucketsPerBlock + 1 numbers, in one block with the offsets after them.
  uint32_t* bases = nullptr;
  // Each bucket's start counted from its block's, then a 0 for the end.
  uint8_t* offsets = nullptr;
  int bits = 0;      // at least 4, so a block is never cut by the end
  size_t bytes = 0;  // the memory the index holds
};

// Entries [lo, hi) of the table hold every entry whose key starts with `head`'s
// top bits: entries before lo are smaller, entries from hi on larger.
struct KeyRange {
  size_t lo, hi;
};

inline size_t key_bucket(const KeyIndex& index, uint64_t head) {
  return static_cast<size_t>(head >> (64 - index.bits));
}

inline KeyRange key_range(const KeyIndex& index, size_t bucket) {
  const size_t lo = index.bases[bucket / kBucketsPerBlock] + index.offsets[bucket];
  const size_t next = bucket + 1;
  const uint8_t offset = index.offsets[next];
  // A far offset may be short of the next bucket's start: end at the next block's.
  const size_t hi = offset == kFarOffset ? index.bases[next / kBucketsPerBlock + 1]
                                         : index.bases[next / kBucketsPerBlock] + offset;
  return {lo, hi};
}

// The index's reads for `bucket`, fetched ahead of key_range.
inline void prefetch_key_range(const KeyIndex& index, size_t bucket) {
  __builtin_prefetch(&index.bases[bucket / kBucketsPerBlock]);
  __builtin_prefetch(&index.offsets[bucket]);
}

// Indexes the `count` entries of `table` (sorted by key), replacing whatever
// *index held. An empty table gets no index, and so does one whose index
// cannot be allocated: it is searched without, more slowly but correctly.
void build_key_index(const OB_LISTENTRY* table, size_t count, KeyIndex* index);
// Releases the index's memory and leaves it empty.
void release_key_index(KeyIndex* index);

}  // namespace obrix
