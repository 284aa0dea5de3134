// Merged policies ("obfilterurl"): the one policy record each client gets.
//
// A client's groups name policies, and the filter decision judges with all of
// them merged into one record (every hour the strongest action any of them
// asks for, the union of their categories and forbidden file types). Which
// policies a client gets depends only on the policy store, never on the
// request, so the merged records are made once for the whole store -- one per
// user record, one per address range, one for clients that match neither --
// when the store changes, and shared by every decision after it. Records with
// the same list of policy names share one merged record.
//
// The set is made by the call that changes the store, before any decision
// can ask for it (changes are never made while decisions run on the
// service, as for the rest of its configuration), so a decision only reads
// it: it neither allocates nor takes a lock. The engine log still shows the
// merge's lines where a decision first uses the set. A file read into the store (the
// user file, the engine configuration with its policy blocks) changes it
// line by line; the set is made once, when the outermost reading ends.
#pragma once

#include <cstdint>
#include <optional>

#include "obrix.h"
#include "service.h"

namespace obrix {

struct MergedPolicy {
  // What the decision judges with: the record merged from the client's
  // policies, or, when the client has one policy and merging it alone gives
  // it back unchanged, that stored policy itself, so that a store of many
  // policies, each a client's only one, does not hold each twice.
  const OB_POLICY* policy;
  int count;  // policies merged; 0: none of the names was found, all traffic is denied
};

// The merged policy of the user `user` when the store holds that user (user
// may be null), else of the client address `client` (ob_address_value's
// number; none when not given), else of clients in no range. Null when
// memory ran out making the set (made again by the next change of the store).
[[nodiscard]] const MergedPolicy* ob_merged_policy(OB_SERVICE* service, const char* user,
                                                   std::optional<uint32_t> client);

// Makes the set again after a change of the policy store; while a reading
// is under way (PolicyReading) only drops it. (Once
// ob_forget_merged_policies, when decisions made the set.)
void ob_policies_changed(OB_SERVICE* service);

// A file being read into the policy store: the set is made once, when the
// outermost reading ends.
class PolicyReading {
 public:
  explicit PolicyReading(OB_SERVICE* service);
  ~PolicyReading();
  PolicyReading(const PolicyReading&) = delete;
  PolicyReading& operator=(const PolicyReading&) = delete;

 private:
  OB_SERVICE* service_;
};

// Merges `added` into `merged`: categories and controls, every hours table,
// the larger delay per category, and file types not held yet.
void ob_merge_policy(OB_POLICY& merged, const OB_POLICY& added);

}  // namespace obrix
