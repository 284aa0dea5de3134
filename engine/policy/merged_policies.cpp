// Merged policies: made when the policy store changes, read by every decision.
#include "merged_policies.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alloc_seam.h"
#include "obfilterurl.h"
#include "oblog.h"
#include "obpolicy.h"
#include "obpolicyblock.h"
#include "obtypes.h"
#include "range_index.h"
#include "text.h"

namespace obrix {

namespace {

// A log line of merging, kept for the first decision to write: the engine
// log shows the merge where a decision first uses it, as when decisions
// merged for themselves.
enum class NoteKind : uint8_t { kNoGroup, kNoPolicy, kUpdated };
struct Note {
  NoteKind kind;
  OB_RC rc;  // kUpdated: what OB_UpdatePolicy returned
};

// Keys are cut to the part of a name that counts before they are stored,
// so a key holds no more than its name compares.
template <typename Value>
using NameTable = std::unordered_map<std::string_view, Value, NameHash, NameEqual>;

}  // namespace

// A record merged from several policies, or from one that merging changes.
struct MergedRecord {
  OB_POLICY policy;  // policy.types points at `types`
  OB_TYPES types;
};

// The set: one record per distinct list of policy names; which record a
// user gets, by name (the user stored first under it), which one each span
// of client addresses gets (by the range stored first that holds it), and
// which one a client in neither gets; and the log lines of making it. A
// decision finds its record with one look-up in a hash table or one binary
// search, never a walk of the store's lists.
struct MergedPolicies {
  std::vector<std::unique_ptr<MergedPolicy>> records;
  std::vector<std::unique_ptr<MergedRecord>> merged_records;
  NameTable<const MergedPolicy*> users;
  RangeIndex ranges{nullptr};
  std::vector<const MergedPolicy*> span_policies;  // per span of `ranges`; null: no range
  const MergedPolicy* none = nullptr;
  std::vector<Note> notes;
};

namespace {

constexpr char kUnit[] = "obfilterurl";
constexpr char kDefaultPolicy[] = "default";
// At most this many policy names are taken for one client.
constexpr int kMaxPolicyNames = 100;

// ---- Merging ----

bool holds_extension(const OB_POLICY& policy, std::string_view extension) {
  for (int i = 0; i < policy.file_ext_count; ++i) {
    const char* held = policy.file_ext[i];
    if (equals_nocase(std::string_view(held, strnlen(held, OB_FILEEXT_SIZE - 1)), extension)) {
      return true;
    }
  }
  return false;
}

// The store's groups and policies by name, as ob_find_group and
// ob_find_policy would find them (the first of the list's walk), so that
// making the set asks a table rather than walking a list per client.
struct StoreNames {
  NameTable<const OB_GROUP*> groups;
  NameTable<const OB_POLICY*> policies;

  explicit StoreNames(const OB_SERVICE& service) {
    for (const OB_GROUP* group = service.groups; group != nullptr; group = group->next) {
      groups.try_emplace(
          significant_name(std::string_view(group->name, strnlen(group->name, OB_NAME_SIZE))),
          group);
    }
    for (const OB_POLICY* policy = service.policies; policy != nullptr; policy = policy->next) {
      policies.try_emplace(
          significant_name(std::string_view(policy->name, strnlen(policy->name, OB_NAME_SIZE))),
          policy);
    }
  }
  template <typename Value>
  static Value find(const NameTable<Value>& table, std::string_view name) {
    const auto found = table.find(significant_name(name));
    return found != table.end() ? found->second : nullptr;
  }
};

// The policy names of a client's groups, in group order (a group without a
// policy is skipped), or "default" when there are none.
template <typename GroupText>
std::vector<std::string> policy_names(const StoreNames& store, const GroupText* groups,
                                      int32_t group_count, std::vector<Note>& notes) {
  std::vector<std::string> names;
  const int held = std::clamp(group_count, 0, static_cast<int>(OB_MAX_GROUPS));
  for (int i = 0; i < held && static_cast<int>(names.size()) < kMaxPolicyNames; ++i) {
    const char* group = groups[i];
    if (group == nullptr) continue;
    const OB_GROUP* found =
        StoreNames::find(store.groups, std::string_view(group, strnlen(group, OB_NAME_SIZE - 1)));
    if (found == nullptr) {
      notes.push_back({NoteKind::kNoGroup, OBNOTFOUND});
      continue;
    }
    names.emplace_back(found->policy, strnlen(found->policy, OB_NAME_SIZE - 1));
  }
  if (names.empty()) names.emplace_back(kDefaultPolicy);
  return names;
}

// A change of the store allocates here, making the set anew: the set
// itself, then one record per distinct list of policy names. Each asks the
// tests' failure seam first.

// Whether the decision would judge alike with `a` and `b`: the same
// category set and controls, hours, delays and forbidden file types.
bool same_rules(const OB_POLICY& a, const OB_POLICY& b) {
  if (a.types == nullptr || b.types == nullptr) return false;
  if (std::memcmp(a.types, b.types, sizeof(OB_TYPES)) != 0 ||
      std::memcmp(a.schedule, b.schedule, sizeof a.schedule) != 0 ||
      std::memcmp(&a.personal_hours, &b.personal_hours, sizeof(OB_HOURS)) != 0 ||
      std::memcmp(&a.file_hours, &b.file_hours, sizeof(OB_HOURS)) != 0 ||
      a.file_ext_count != b.file_ext_count) {
    return false;
  }
  for (int i = 0; i < a.file_ext_count; ++i) {
    if (std::strncmp(a.file_ext[i], b.file_ext[i], OB_FILEEXT_SIZE) != 0) return false;
  }
  return true;
}

// The merged record of `names`: every policy found, in order, merged in
// `scratch`; kept in `kept` unless it is a stored policy's rules unchanged.
std::unique_ptr<MergedPolicy> merge(const StoreNames& store, const std::vector<std::string>& names,
                                    std::vector<Note>& notes, MergedRecord& scratch,
                                    std::vector<std::unique_ptr<MergedRecord>>& kept) {
  if (ob_allocation_fails()) return nullptr;
  std::unique_ptr<MergedPolicy> merged(new (std::nothrow) MergedPolicy{});
  if (!merged) return nullptr;
  scratch = MergedRecord{};
  OB_InitTypeArea(&scratch.types);
  scratch.policy.types = &scratch.types;
  (void)init_hours(&scratch.policy);
  const OB_POLICY* only = nullptr;
  for (const std::string& name : names) {
    const OB_POLICY* stored = StoreNames::find(store.policies, name);
    if (stored == nullptr) {
      notes.push_back({NoteKind::kNoPolicy, OBNOTFOUND});
      continue;
    }
    // OB_UpdatePolicy's work; its log lines are kept with the others.
    OB_RC rc = ob_check_types_tag(scratch.policy.types);
    if (rc == OBERROK) rc = ob_check_types_tag(stored->types);
    if (rc == OBERROK) ob_merge_policy(scratch.policy, *stored);
    notes.push_back({NoteKind::kUpdated, rc});
    only = ++merged->count == 1 ? stored : nullptr;
  }
  if (only != nullptr && same_rules(scratch.policy, *only)) {
    merged->policy = only;
    return merged;
  }
  std::unique_ptr<MergedRecord> record(new (std::nothrow) MergedRecord(scratch));
  if (!record) return nullptr;
  record->policy.types = &record->types;
  merged->policy = &record->policy;
  kept.push_back(std::move(record));
  return merged;
}

// Each distinct list of names is merged once.
class SetMaker {
 public:
  explicit SetMaker(const OB_SERVICE& service) : store_(service) {}

  // The record of a client whose groups name `names`; null when memory ran out.
  const MergedPolicy* merged(const std::vector<std::string>& names) {
    std::string key;
    for (const std::string& name : names) key.append(name).push_back('\0');
    auto [at, fresh] = by_names_.try_emplace(std::move(key), nullptr);
    if (fresh) {
      auto record = merge(store_, names, set_->notes, *scratch_, set_->merged_records);
      if (!record) return nullptr;
      at->second = record.get();
      set_->records.push_back(std::move(record));
    }
    return at->second;
  }

  std::unique_ptr<MergedPolicies> take() { return std::move(set_); }
  bool started() const { return set_ != nullptr; }
  MergedPolicies& set() { return *set_; }
  const StoreNames& store() const { return store_; }

 private:
  const StoreNames store_;
  const std::unique_ptr<MergedRecord> scratch_ = std::make_unique<MergedRecord>();
  std::unique_ptr<MergedPolicies> set_{ob_allocation_fails() ? nullptr
                                                             : new (std::nothrow) MergedPolicies};
  std::unordered_map<std::string, const MergedPolicy*> by_names_;
};

// Clients are merged in the lists' order (users, then ranges, then clients
// in neither), which is the order of the log lines of making the set.
std::unique_ptr<MergedPolicies> make_set(const OB_SERVICE& service) {
  SetMaker maker(service);
  if (!maker.started()) return nullptr;
  MergedPolicies& set = maker.set();
  for (const OB_USER* user = service.users; user != nullptr; user = user->next) {
    const MergedPolicy* merged =
        maker.merged(policy_names(maker.store(), user->groups, user->group_count, set.notes));
    if (merged == nullptr) return nullptr;
    // The list is newest first: the user stored first under a name is the last one met.
    if (user->name != nullptr) set.users.insert_or_assign(significant_name(user->name), merged);
  }
  std::unordered_map<const OB_IPRANGE*, const MergedPolicy*> by_range;
  for (const OB_IPRANGE* range = service.ranges; range != nullptr; range = range->next) {
    const MergedPolicy* merged =
        maker.merged(policy_names(maker.store(), range->groups, range->group_count, set.notes));
    if (merged == nullptr) return nullptr;
    by_range.emplace(range, merged);
  }
  const char* const* no_groups = nullptr;
  set.none = maker.merged(policy_names(maker.store(), no_groups, 0, set.notes));
  if (set.none == nullptr) return nullptr;

  set.ranges = RangeIndex(service.ranges);
  set.span_policies.resize(set.ranges.spans());
  for (size_t span = 0; span < set.ranges.spans(); ++span) {
    const OB_IPRANGE* range = set.ranges.range(span);
    set.span_policies[span] = range != nullptr ? by_range.at(range) : nullptr;
  }
  return maker.take();
}

void release_set(MergedPolicies* set) { delete set; }

// The record of a store that holds nothing: no "default" policy, so every
// client is denied all traffic. A service nobody configured has no set; its
// first decision writes what merging its nothing would.
const OB_POLICY kNoPolicy{};
const MergedPolicy kNothingMerged{&kNoPolicy, 0};
constexpr Note kNothingNotes[] = {{NoteKind::kNoPolicy, OBNOTFOUND}};

// Writes the log lines of making the set.
void tell(std::span<const Note> notes) {
  for (const Note& note : notes) {
    switch (note.kind) {
      case NoteKind::kNoGroup:
        (void)ob_returned(kUnit, "OB_GetPolicyname", note.rc);
        break;
      case NoteKind::kNoPolicy:
        log_detail_text("OB_Filter Retrieve Policy = ", "NOT FOUND");
        break;
      case NoteKind::kUpdated:
        log_unit_line(kUnit, "OB_UpdatePolicy");
        (void)ob_returned(kUnit, "OB_UpdatePolicy", note.rc);
        break;
    }
  }
}

bool store_empty(const OB_SERVICE& service) {
  return service.users == nullptr && service.ranges == nullptr && service.groups == nullptr &&
         service.policies == nullptr;
}

void remake_set(OB_SERVICE& service) {
  if (service.merged != nullptr) service.release_merged(service.merged);
  service.merged = nullptr;
  if (service.merged_batch > 0) return;
  try {
    service.merged = make_set(service).release();
  } catch (const std::bad_alloc&) {
    service.merged = nullptr;
  }
  service.release_merged = release_set;
  service.merged_untold.store(true, std::memory_order_relaxed);
}

}  // namespace

const MergedPolicy* ob_merged_policy(OB_SERVICE* service, const char* user,
                                     std::optional<uint32_t> client) {
  const MergedPolicies* set = service->merged;
  if (set == nullptr && !store_empty(*service)) return nullptr;
  // One decision writes the lines of the merge: a load and, when they are
  // still to be written, one exchange.
  if (service->merged_untold.load(std::memory_order_relaxed) &&
      service->merged_untold.exchange(false, std::memory_order_relaxed)) {
    tell(set != nullptr ? std::span<const Note>(set->notes) : std::span<const Note>(kNothingNotes));
  }
  // Without a set the store is empty: nobody is found. The lookups the
  // store's entry points would make, with their result lines.
  const MergedPolicy* found = nullptr;
  if (user != nullptr) {
    if (set != nullptr) {
      const auto at = set->users.find(significant_name(user));
      if (at != set->users.end()) found = at->second;
    }
    if (found == nullptr) (void)ob_returned(kUnit, "OB_GetUsersGroups", OBNOTFOUND);
  }
  if (found == nullptr && client) {
    if (set != nullptr) found = set->span_policies[set->ranges.span_of(*client)];
    if (found == nullptr) (void)ob_returned(kUnit, "OB_GetIPRangeGroups", OBNOTFOUND);
  }
  if (set == nullptr) return &kNothingMerged;
  return found != nullptr ? found : set->none;
}

void ob_policies_changed(OB_SERVICE* service) { remake_set(*service); }

// A reading given no service, or not a service, leaves the store alone.
PolicyReading::PolicyReading(OB_SERVICE* service)
    : service_(ob_check_service_tag(service) == OBERROK ? service : nullptr) {
  if (service_ != nullptr) ++service_->merged_batch;
}

PolicyReading::~PolicyReading() {
  if (service_ != nullptr && --service_->merged_batch == 0) remake_set(*service_);
}

void ob_merge_policy(OB_POLICY& merged, const OB_POLICY& added) {
  (void)OB_TypesOrTypes(merged.types, added.types, merged.types);
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    (void)ob_update_hours(&merged.schedule[i].hours, &added.schedule[i].hours);
    merged.schedule[i].delay = std::max(merged.schedule[i].delay, added.schedule[i].delay);
  }
  (void)ob_update_hours(&merged.personal_hours, &added.personal_hours);
  (void)ob_update_hours(&merged.file_hours, &added.file_hours);

  const int count = std::clamp(added.file_ext_count, 0, static_cast<int>(OB_MAX_FILEEXT));
  for (int i = 0; i < count && merged.file_ext_count < OB_MAX_FILEEXT; ++i) {
    const std::string_view extension(added.file_ext[i],
                                     strnlen(added.file_ext[i], OB_FILEEXT_SIZE - 1));
    if (holds_extension(merged, extension)) continue;
    copy_truncated(merged.file_ext[merged.file_ext_count++], extension);
  }
}

}  // namespace obrix
