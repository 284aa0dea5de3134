// Merged policies ("obfilterurl"): the one policy record each client gets.
//
// A client's groups name policies, and the filter decision judges with all of
// them merged into one record (every hour the strongest action any of them
// asks for, the union of their categories and forbidden file types). Which
// policies a client gets depends only on the policy store, never on the
// request, so the merged records are made once for the whole store -- one per
// user record, one per address range, one for clients that match neither --
// on the first decision after the store changed, and shared by every decision
// after it. Records with the same list of policy names share one merged record.
//
// A decision reads the set through an atomic pointer and takes no lock; the
// set is made under the service's merged_lock, once. Every change of the
// store drops the set (changes are never made while decisions run on the
// service, as for the rest of its configuration).
#pragma once

#include "obrix.h"
#include "service.h"

namespace obrix {

struct MergedPolicy {
  OB_POLICY policy;  // policy.types points at `types`
  OB_TYPES types;
  int count;  // policies merged; 0: none of the names was found, all traffic is denied
};

// The merged policy of the user `user` when the store holds that user (user
// may be null), else of the client address `client`, else of clients in no
// range. Null when memory ran out making the set (tried again next time).
[[nodiscard]] const MergedPolicy* ob_merged_policy(OB_SERVICE* service, const char* user,
                                                   const char* client);

// Drops the merged set after a change of the policy store.
void ob_forget_merged_policies(OB_SERVICE* service);

// Merges `added` into `merged`: categories and controls, every hours table,
// the larger delay per category, and file types not held yet.
void ob_merge_policy(OB_POLICY& merged, const OB_POLICY& added);

}  // namespace obrix
