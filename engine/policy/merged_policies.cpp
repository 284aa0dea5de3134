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

}  // namespace

// The set: one record per distinct list of policy names, which record each
// user record, range record and "neither" (the null key) gets, and the log
// lines of making it.
struct MergedPolicies {
  std::vector<std::unique_ptr<MergedPolicy>> records;
  std::unordered_map<const void*, const MergedPolicy*> by_client;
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

// The policy names of a client's groups, in group order (a group without a
// policy is skipped), or "default" when there are none.
template <typename GroupText>
std::vector<std::string> policy_names(const OB_SERVICE& service, const GroupText* groups,
                                      int32_t group_count, std::vector<Note>& notes) {
  std::vector<std::string> names;
  const int held = std::clamp(group_count, 0, static_cast<int>(OB_MAX_GROUPS));
  for (int i = 0; i < held && static_cast<int>(names.size()) < kMaxPolicyNames; ++i) {
    const char* group = groups[i];
    if (group == nullptr) continue;
    const OB_GROUP* found =
        ob_find_group(&service, std::string_view(group, strnlen(group, OB_NAME_SIZE - 1)));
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

// The merged record of `names`: every policy found, in order.
std::unique_ptr<MergedPolicy> merge(const OB_SERVICE& service,
                                    const std::vector<std::string>& names,
                                    std::vector<Note>& notes) {
  if (ob_allocation_fails()) return nullptr;
  std::unique_ptr<MergedPolicy> merged(new (std::nothrow) MergedPolicy{});
  if (!merged) return nullptr;
  OB_InitTypeArea(&merged->types);
  merged->policy.types = &merged->types;
  (void)init_hours(&merged->policy);
  for (const std::string& name : names) {
    const OB_POLICY* stored = ob_find_policy(&service, name);
    if (stored == nullptr) {
      notes.push_back({NoteKind::kNoPolicy, OBNOTFOUND});
      continue;
    }
    // OB_UpdatePolicy's work; its log lines are kept with the others.
    OB_RC rc = ob_check_types_tag(merged->policy.types);
    if (rc == OBERROK) rc = ob_check_types_tag(stored->types);
    if (rc == OBERROK) ob_merge_policy(merged->policy, *stored);
    notes.push_back({NoteKind::kUpdated, rc});
    ++merged->count;
  }
  return merged;
}

// Each distinct list of names is merged once.
class SetMaker {
 public:
  explicit SetMaker(const OB_SERVICE& service) : service_(service) {}

  bool add(const void* client, const std::vector<std::string>& names) {
    if (!set_) return false;
    std::string key;
    for (const std::string& name : names) key.append(name).push_back('\0');
    auto [at, fresh] = by_names_.try_emplace(std::move(key), nullptr);
    if (fresh) {
      auto record = merge(service_, names, set_->notes);
      if (!record) return false;
      at->second = record.get();
      set_->records.push_back(std::move(record));
    }
    set_->by_client.emplace(client, at->second);
    return true;
  }

  std::unique_ptr<MergedPolicies> take() { return std::move(set_); }
  bool started() const { return set_ != nullptr; }
  std::vector<Note>& notes() { return set_->notes; }

 private:
  const OB_SERVICE& service_;
  std::unique_ptr<MergedPolicies> set_{ob_allocation_fails() ? nullptr
                                                             : new (std::nothrow) MergedPolicies};
  std::unordered_map<std::string, const MergedPolicy*> by_names_;
};

std::unique_ptr<MergedPolicies> make_set(const OB_SERVICE& service) {
  SetMaker maker(service);
  if (!maker.started()) return nullptr;
  std::vector<Note>& notes = maker.notes();
  for (const OB_USER* user = service.users; user != nullptr; user = user->next) {
    if (!maker.add(user, policy_names(service, user->groups, user->group_count, notes))) {
      return nullptr;
    }
  }
  for (const OB_IPRANGE* range = service.ranges; range != nullptr; range = range->next) {
    if (!maker.add(range, policy_names(service, range->groups, range->group_count, notes))) {
      return nullptr;
    }
  }
  const char* const* none = nullptr;
  if (!maker.add(nullptr, policy_names(service, none, 0, notes))) return nullptr;
  return maker.take();
}

void release_set(MergedPolicies* set) { delete set; }

// The record of a store that holds nothing: no "default" policy, so every
// client is denied all traffic. A service nobody configured has no set; its
// first decision writes what merging its nothing would.
const MergedPolicy kNothingMerged{};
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
  // The lookups the store's entry points would make, with their result lines.
  const void* key = nullptr;
  if (user != nullptr) {
    key = ob_find_user(service, user);
    if (key == nullptr) (void)ob_returned(kUnit, "OB_GetUsersGroups", OBNOTFOUND);
  }
  if (key == nullptr && client) {
    key = ob_find_range(service, *client);
    if (key == nullptr) (void)ob_returned(kUnit, "OB_GetIPRangeGroups", OBNOTFOUND);
  }
  if (set == nullptr) return &kNothingMerged;
  const auto found = set->by_client.find(key);
  return found != set->by_client.end() ? found->second : set->by_client.at(nullptr);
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
