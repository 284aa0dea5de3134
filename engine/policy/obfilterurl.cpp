// The filter decision ("obfilterurl"): the engine's verdict for one request.
//
// The client's groups (by user name, else by address range) name policies;
// the policies are merged into one record that holds, for every hour of the
// week, the strongest action any of them asks for, and that record's checks
// run in a fixed order: exemptions and deny-all first, then address URLs,
// forbidden file types, categories, search words, personal pages and the
// unresolved-address rule. The order is the contract: an exempt policy wins
// over a deny-all one, a forbidden file outside its hours leaves the URL's
// categories unchecked, and so on.
//
// A request costs three type sets (URL, restriction, reason) and two policy
// records (a scratch copy of each stored policy and the merged result); they
// are RAII-owned here, so every return releases them. The scratch record
// shares the stored policy's category set (OB_CopyPolicy) and is released
// with free alone, never through OB_FreeTypes. The merged record's own set
// lives in this call's frame. Everything else is fixed buffers on the stack.
//
// The daemon calls OB_Filter_URL under its engine lock; the categoriser and
// the hours checks may run at the same time on other threads, so the local
// time is read through ob_week_hour (localtime_r), never a shared buffer.
#include "obfilterurl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "category.h"
#include "clock.h"
#include "obdigest.h"
#include "obedit.h"
#include "oblog.h"
#include "obpolicyblock.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"

namespace {

constexpr char kUnit[] = "obfilterurl";

// At most this many policy names are collected for one request.
constexpr int kMaxPolicyNames = 100;
// A message this short gets kBlankPad blanks appended, so that a browser
// shows it rather than its own short-error page.
constexpr size_t kShortMessage = 255;
constexpr size_t kBlankPad = 255;
// Categories that win a tie of equal actions: sx, dr, hs, cs, nd, gb, ex.
constexpr uint32_t kPreferredCategories = 0x0002017Cu;

constexpr char kDefaultPolicy[] = "default";
constexpr char kControlLabel[] = "OB_Filter Control = ";

// ---- Allocation, with the tests' failure seam ----

std::atomic<int> fail_countdown{0};

// True for the allocation the test seam picked; the countdown then ends at 0.
bool allocation_fails() {
  return fail_countdown.load(std::memory_order_relaxed) > 0 &&
         fail_countdown.fetch_sub(1, std::memory_order_relaxed) == 1;
}

struct TypesDeleter {
  void operator()(OB_TYPES* types) const noexcept { (void)OB_FreeTypes(types); }
};
using TypesPtr = std::unique_ptr<OB_TYPES, TypesDeleter>;

// Releases the record only: its category set belongs to someone else (the
// stored policy for the scratch copy, this call's frame for the merged one).
struct RecordDeleter {
  void operator()(OB_POLICY* policy) const noexcept { std::free(policy); }
};
using RecordPtr = std::unique_ptr<OB_POLICY, RecordDeleter>;

TypesPtr new_types() {
  if (allocation_fails()) return nullptr;
  return TypesPtr(OB_AllocateTypes());
}

RecordPtr new_record() {
  if (allocation_fails()) return nullptr;
  return RecordPtr(static_cast<OB_POLICY*>(std::calloc(1, sizeof(OB_POLICY))));
}

// ---- Small helpers ----

bool has_control(OB_TYPES* types, int control) {
  return OB_TestThisControl(types, control) == OBISSET;
}

void add_control(OB_TYPES* types, int control) { (void)OB_SetThisControl(types, control); }

bool holds_category(const OB_TYPES& types, int index) {
  return (types.cat_lo & category[index].cat_lo) != 0 ||
         (types.cat_hi & category[index].cat_hi) != 0;
}

bool is_preferred(int index) { return (category[index].cat_lo & kPreferredCategories) != 0; }

int32_t action_now(const OB_HOURS& hours) {
  const ObWeekHour now = ob_week_hour();
  return hours.action[now.week_day * 24 + now.hour];
}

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

void update_policy(OB_POLICY& merged, const OB_POLICY& added) {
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

// ---- The hours checks ----

void check_category_hours(const OB_POLICY& policy, const OB_TYPES& restriction, int32_t* action,
                          OB_TYPES* reason) {
  const ObWeekHour now = ob_week_hour();
  const int cell = now.week_day * 24 + now.hour;
  *action = OB_ACTION_ALLOW;
  int chosen = -1;
  for (int i = OB_NUM_CATEGORIES - 1; i >= 0; --i) {
    if (!holds_category(restriction, i)) continue;
    const int32_t entry = policy.schedule[i].hours.action[cell];
    if (entry == 0) continue;
    if (*action == OB_ACTION_ALLOW || entry < *action) {
      *action = entry;
      chosen = i;
    } else if (entry == *action && (is_preferred(i) || chosen < 0 || !is_preferred(chosen))) {
      chosen = i;
    }
  }
  if (*action != OB_ACTION_ALLOW) {
    reason->cat_lo = category[chosen].cat_lo;
    reason->cat_hi = category[chosen].cat_hi;
  }
}

int32_t largest_delay(const OB_POLICY& policy, const OB_TYPES& types) {
  int32_t delay = 0;
  bool any = false;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!holds_category(types, i)) continue;
    delay = any ? std::max(delay, policy.schedule[i].delay) : policy.schedule[i].delay;
    any = true;
  }
  return delay;
}

// ---- The checks ----

void log_control(const char* label) { OBILogStr(kControlLabel, label); }

// The rules of the policy, in order; the first rule that decides ends them.
void run_rules(OB_SERVICE* service, OB_POLICY& policy, char* url, int32_t* action,
               OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason, OB_RC categorized,
               const OB_URLPARTS& parts) {
  if (has_control(policy.types, OB_CONTROL_EXEMPT)) {
    log_control("exempt");
    return;
  }
  if (has_control(policy.types, OB_CONTROL_DENYALL)) {
    add_control(restriction, OB_CONTROL_DENYALL);
    add_control(reason, OB_CONTROL_DENYALL);
    *action = OB_ACTION_DENY;
    log_control("deny all");
    return;
  }
  if (has_control(url_set, OB_CONTROL_EXEMPT)) {
    log_control("URL exempt");
    return;
  }
  if (obepddd(service, url_set, service->options, restriction) == OBRESTRICT) {
    add_control(reason, OB_CONTROL_IPADDR);
    *action = OB_ACTION_DENY;
    log_control("IP Address");
    return;
  }

  // A forbidden file type outside its hours is let through without looking
  // at its categories; the search and personal-page rules still apply.
  bool check_categories = true;
  if (obepfile(&policy, url, nullptr, restriction) == 1) {
    OBILog("Forbidden File Type");
    (void)OB_CheckControlHours(&policy.file_hours, action);
    if (*action == OB_ACTION_DENY) {
      add_control(url_set, OB_CONTROL_FILEEXT);
      add_control(reason, OB_CONTROL_FILEEXT);
      return;
    }
    check_categories = false;
  }

  if (check_categories && categorized == OBFOUND) {
    (void)OB_CategoryAndCategory(policy.types, url_set, restriction);
    (void)OB_CheckCategoryHours(&policy, restriction, action, reason);
  }

  OBILogStr("Check Search Site for URL", url);
  if (obepedit(service, url, nullptr, service->options, policy.types, restriction) == OBRESTRICT) {
    OBILog("Search Site Restricted");
    (void)OB_CheckCategoryHours(&policy, restriction, action, reason);
  }

  if (*action == OB_ACTION_ALLOW) {
    OBILog("Check Personal Page");
    if (obepucp(service, url_set, policy.types, restriction) == OBRESTRICT) {
      OBILog("Personal Page");
      (void)OB_CheckControlHours(&policy.personal_hours, action);
      if (*action == OB_ACTION_DENY) add_control(reason, OB_CONTROL_UCP);
    }
  }

  // The categoriser's reverse look-up turns a resolved address into a name;
  // an address still marked here did not resolve.
  if ((parts.flags & OB_URL_IPADDR) != 0 && service->dns_switch != 0 &&
      service->lookup_failure_default == 1) {
    *action = OB_ACTION_DENY;
    OBILogStr("IP didn't Resolve, action = ", "1");
    add_control(reason, OB_CONTROL_IPADDR);
  }
}

// Categorises the URL, runs the rules and logs the three sets, whatever decided.
void policy_url_check(OB_SERVICE* service, OB_POLICY& policy, char* url, int32_t* action,
                      OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason) {
  char hit[kHitTextSize] = "";
  *action = OB_ACTION_ALLOW;
  OB_URLPARTS parts{};
  const OB_RC categorized =
      OB_CategorizeUrl(service, url, url_set, hit, static_cast<int>(sizeof hit - 1), &parts);
  run_rules(service, policy, url, action, restriction, url_set, reason, categorized, parts);

  OBILog("Policy Category Restrictions");
  OBILogTypes(policy.types);
  OBILog("Category Reason Restrictions");
  OBILogTypes(restriction);
  OBILog("The Reason for blocking");
  OBILogTypes(reason);
}

// ---- The decision ----

// Appends blanks to a short message, within the buffer.
void pad_short_message(char* message, size_t size) {
  const size_t length = strnlen(message, size);
  if (length > kShortMessage || length >= size) return;
  const size_t blanks = std::min(kBlankPad, size - 1 - length);
  std::memset(message + length, ' ', blanks);
  message[length + blanks] = '\0';
}

void write_log_text(const OB_SERVICE& service, OB_TYPES* url_set, OB_TYPES* restriction, char* log,
                    int32_t log_size) {
  switch (service.settings.log_option) {
    case 2:  // all_categorized
    case 3:  // nt_all
      (void)OB_GetCatString(url_set, log, log_size);
      break;
    case 1:  // restricted
      (void)OB_GetCatString(restriction, log, log_size);
      break;
    default:
      if (log_size > 0) copy_truncated(log, static_cast<size_t>(log_size), "-");
      break;
  }
}

// The policy names of the client's groups, or "default" when it has none.
int policy_names(OB_SERVICE* service, const char* user, const char* client,
                 char (&names)[kMaxPolicyNames][OB_NAME_SIZE]) {
  char groups[OB_MAX_GROUPS][OB_NAME_SIZE];
  int32_t group_count = 0;
  OB_RC found = OBNOTFOUND;
  if (user != nullptr) found = OB_GetUsersGroups(service, user, groups, &group_count);
  if (found != OBERROK) found = OB_GetIPRangeGroups(service, client, groups, &group_count);

  int count = 0;
  if (found == OBERROK) {
    const int groups_held = std::clamp(group_count, 0, static_cast<int>(OB_MAX_GROUPS));
    for (int i = 0; i < groups_held && count < kMaxPolicyNames; ++i) {
      if (OB_GetPolicyname(service, groups[i], names[count]) == OBERROK) ++count;
    }
  }
  if (count == 0) copy_truncated(names[count++], kDefaultPolicy);
  return count;
}

[[nodiscard]] OB_RC filter_url(OB_SERVICE* service, const char* user, const char* client, char* url,
                               int32_t* action, int32_t* delay, int32_t* message_type,
                               char* message, int32_t message_size, char* log, int32_t log_size) {
  TypesPtr url_set = new_types();
  TypesPtr restriction = url_set ? new_types() : nullptr;
  TypesPtr reason = restriction ? new_types() : nullptr;
  if (!reason) return OBERRNOSTORE;
  RecordPtr scratch = new_record();
  RecordPtr merged = scratch ? new_record() : nullptr;
  if (!merged) return ob_returned(kUnit, "OB_ProcessPolicy", OBERRNOSTORE);
  OB_TYPES merged_types;
  OB_InitTypeArea(&merged_types);
  merged->types = &merged_types;
  (void)init_hours(merged.get());

  char names[kMaxPolicyNames][OB_NAME_SIZE];
  const int name_count = policy_names(service, user, client, names);
  int merged_count = 0;
  for (int i = 0; i < name_count; ++i) {
    if (OB_RetrievePolicy(service, names[i], scratch.get()) != OBERROK) {
      OBILogStr("OB_Filter Retrieve Policy = ", "NOT FOUND");
      continue;
    }
    (void)OB_UpdatePolicy(merged.get(), scratch.get());
    ++merged_count;
  }

  if (merged_count == 0) {
    *action = OB_ACTION_DENY;
    if (message_size > 0) {
      copy_truncated(message, static_cast<size_t>(message_size), kAllTrafficDenied);
    }
    *message_type = 0;
  } else {
    (void)OB_Policy_UrlCheck(service, merged.get(), url, action, restriction.get(), url_set.get(),
                             reason.get());
    // The warning page cannot be shown inside an encrypted connection.
    if (*action == OB_ACTION_COACH && url != nullptr && std::strstr(url, ":443") != nullptr) {
      *action = OB_ACTION_ALLOW;
    }
    if (*action == OB_ACTION_DENY || *action == OB_ACTION_COACH) {
      (void)OB_GetDisplayMessage(service, reason.get(), *action, message_type, message,
                                 message_size, url, restriction.get());
      if (message_size > 0) pad_short_message(message, static_cast<size_t>(message_size));
      OBILogDecimal("OB Message Type: ", *message_type);
    } else if (*action == OB_ACTION_DELAY) {
      (void)OB_GetDelayTime(merged.get(), restriction.get(), delay);
    }
  }

  write_log_text(*service, url_set.get(), restriction.get(), log, log_size);
  return OBERROK;
}

int result_of(OB_RC rc) { return static_cast<int>(rc); }

}  // namespace

int ob_update_hours(OB_HOURS* destination, const OB_HOURS* source) {
  for (int i = 0; i < 7 * 24; ++i) {
    const int32_t from = source->action[i];
    int32_t& to = destination->action[i];
    if (from > 0 && (to == 0 || to > from)) to = from;
  }
  return 0;
}

void ob_filter_fail_allocation(int n) { fail_countdown.store(n, std::memory_order_relaxed); }

OB_RC OB_Filter_URL(OB_SERVICE* service, const char* user, const char* client, char* url,
                    int32_t* action, int32_t* delay, int32_t* message_type, char* message,
                    int32_t message_size, char* log, int32_t log_size) OB_NOEXCEPT {
  OB_RC rc = ob_edit_cntlparm(service);
  if (rc == OBERROK && (action == nullptr || delay == nullptr || message_type == nullptr ||
                        message == nullptr || log == nullptr)) {
    rc = OBERRNULL;
  }
  OBELog(kUnit, "OB_Filter_URL");
  if (rc == OBERROK) {
    rc = filter_url(service, user, client, url, action, delay, message_type, message, message_size,
                    log, log_size);
  }
  return ob_returned(kUnit, "OB_Filter_URL", rc);
}

OB_RC OB_Policy_UrlCheck(OB_SERVICE* service, OB_POLICY* policy, char* url, int32_t* action,
                         OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason) OB_NOEXCEPT {
  OB_RC rc = ob_edit_cntlparm(service);
  OBELog(kUnit, "OB_Policy_UrlCheck");
  if (rc == OBERROK &&
      (policy == nullptr || url == nullptr || action == nullptr || url[0] == '\0')) {
    OBELogStr(kUnit, "Error OB_Policy_UrlCheck", "null input parameter");
    rc = OBERRNULL;
  }
  if (rc == OBERROK) rc = ob_edit_typeparm(restriction);
  if (rc == OBERROK) rc = ob_edit_typeparm(url_set);
  if (rc == OBERROK) rc = ob_edit_typeparm(reason);
  if (rc == OBERROK) policy_url_check(service, *policy, url, action, restriction, url_set, reason);
  return ob_returned(kUnit, "OB_Policy_UrlCheck", rc);
}

int OB_UpdatePolicy(OB_POLICY* merged, const OB_POLICY* added) OB_NOEXCEPT {
  OB_RC rc = merged == nullptr || added == nullptr ? OBERRNULL : OBERROK;
  OBELog(kUnit, "OB_UpdatePolicy");
  if (rc == OBERROK) rc = ob_edit_typeparm(merged->types);
  if (rc == OBERROK) rc = ob_edit_typeparm(added->types);
  if (rc == OBERROK) update_policy(*merged, *added);
  return result_of(ob_returned(kUnit, "OB_UpdatePolicy", rc));
}

int OB_CheckCategoryHours(OB_POLICY* policy, OB_TYPES* restriction, int32_t* action,
                          OB_TYPES* reason) OB_NOEXCEPT {
  OB_RC rc = policy == nullptr || action == nullptr ? OBERRNULL : OBERROK;
  OBELog(kUnit, "OB_CheckCategoryHours");
  if (rc == OBERROK) rc = ob_edit_typeparm(restriction);
  if (rc == OBERROK) rc = ob_edit_typeparm(reason);
  if (rc == OBERROK) check_category_hours(*policy, *restriction, action, reason);
  return result_of(ob_returned(kUnit, "OB_CheckCategoryHours", rc));
}

int OB_CheckControlHours(const OB_HOURS* hours, int32_t* action) OB_NOEXCEPT {
  const OB_RC rc = hours == nullptr || action == nullptr ? OBERRNULL : OBERROK;
  OBELog(kUnit, "OB_CheckControlHours");
  if (rc == OBERROK) *action = action_now(*hours);
  return result_of(ob_returned(kUnit, "OB_CheckControlHours", rc));
}

int OB_GetDelayTime(OB_POLICY* policy, OB_TYPES* types, int32_t* delay) OB_NOEXCEPT {
  OB_RC rc = policy == nullptr || delay == nullptr ? OBERRNULL : OBERROK;
  OBELog(kUnit, "OB_GetDelayTime");
  if (rc == OBERROK) rc = ob_edit_typeparm(types);
  if (rc == OBERROK) *delay = largest_delay(*policy, *types);
  return result_of(ob_returned(kUnit, "OB_GetDelayTime", rc));
}

// The first of the month at 00:00:01 local time gives the month's first week
// day; mktime also normalises a month or year out of range.
int OB_GetFirstDayOfWeek(int week_day, int month, int year) OB_NOEXCEPT {
  OBELog(kUnit, "OB_GetFirstDayOfWeek");
  struct tm first {};
  first.tm_year = year - 1900;
  first.tm_mon = month - 1;
  first.tm_mday = 1;
  first.tm_sec = 1;
  first.tm_isdst = -1;
  if (mktime(&first) == static_cast<time_t>(-1)) return -1;
  return 1 + ((week_day - first.tm_wday) % 7 + 7) % 7;
}
