// The address ranges as a sorted table of spans: one sweep over the ranges'
// ends in address order, holding the ranges open at each point in a heap by
// the order they were stored.
#include "range_index.h"

#include <algorithm>
#include <queue>

namespace obrix {

namespace {

struct Held {
  uint32_t first;
  uint32_t last;
  size_t stored;  // 0 for the range stored first
  const OB_IPRANGE* range;
};

}  // namespace

RangeIndex::RangeIndex(const OB_IPRANGE* newest_first) {
  std::vector<Held> held;
  for (const OB_IPRANGE* range = newest_first; range != nullptr; range = range->next) {
    // A range that begins after it ends holds no address.
    if (range->first <= range->last) held.push_back({range->first, range->last, 0, range});
  }
  // The list is newest first: the last range met was stored first.
  for (size_t i = 0; i < held.size(); ++i) held[i].stored = held.size() - 1 - i;
  std::sort(held.begin(), held.end(),
            [](const Held& a, const Held& b) { return a.first < b.first; });

  // The points where the answer may change: 0, every first address, and
  // every address after a last one (none after 255.255.255.255).
  std::vector<uint32_t> points{0};
  points.reserve(2 * held.size() + 1);
  for (const Held& h : held) {
    points.push_back(h.first);
    if (h.last != UINT32_MAX) points.push_back(h.last + 1);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // The ranges that began at or before the point, the one stored first on
  // top; one that has ended is dropped when it comes to the top, since only
  // the top answers.
  const auto later = [&held](size_t a, size_t b) { return held[a].stored > held[b].stored; };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> open(later);
  size_t next = 0;
  for (const uint32_t point : points) {
    for (; next < held.size() && held[next].first <= point; ++next) open.push(next);
    while (!open.empty() && held[open.top()].last < point) open.pop();
    const OB_IPRANGE* answer = open.empty() ? nullptr : held[open.top()].range;
    if (starts_.empty() || ranges_.back() != answer) {
      starts_.push_back(point);
      ranges_.push_back(answer);
    }
  }
  starts_.shrink_to_fit();
  ranges_.shrink_to_fit();
}

size_t RangeIndex::span_of(uint32_t address) const {
  // starts_[0] is 0, so the span after the last start not above `address` exists.
  return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), address) -
                             starts_.begin()) -
         1;
}

}  // namespace obrix
