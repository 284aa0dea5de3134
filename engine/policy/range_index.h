// The client address ranges of the policy store as one sorted table, so that
// the range of a client is found by a binary search rather than a walk of
// every range.
//
// Ranges may overlap, nest, repeat or hold no address at all; the store's
// rule is that the range stored first (nearest the top of the user file) of
// those that hold an address gives its groups. The table cuts the address
// space into spans at every point where that answer changes and keeps, per
// span, the range that answers for it (null where none does), so it holds
// at most twice as many spans as ranges plus one. It is built once per
// change of the store, in O(n log n), and a search neither allocates nor
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "obrix.h"

namespace obrix {

class RangeIndex {
 public:
  // The table of the store's range list (newest first, as the store keeps
  // it); a store without ranges gives one span, of no range. Throws
  // std::bad_alloc when memory runs out.
  explicit RangeIndex(const OB_IPRANGE* newest_first);

  // The span that holds `address`, from 0 to spans() - 1.
  [[nodiscard]] size_t span_of(uint32_t address) const;
  // The range stored first that holds `address`, or null.
  [[nodiscard]] const OB_IPRANGE* find(uint32_t address) const { return ranges_[span_of(address)]; }

  [[nodiscard]] size_t spans() const { return starts_.size(); }
  // The range that answers for span `span`, or null.
  [[nodiscard]] const OB_IPRANGE* range(size_t span) const { return ranges_[span]; }

 private:
  std::vector<uint32_t> starts_;           // ascending, the first 0
  std::vector<const OB_IPRANGE*> ranges_;  // per span
};

}  // namespace obrix
