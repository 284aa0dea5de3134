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
// The merged records are made once per policy store (merged_policies.h), so
// a request allocates nothing: its three type sets (URL, restriction, reason)
// live in this call's frame, and it reads the service and the merged record
// without writing them. Decisions on one service therefore run on several
// threads at once; the local time is read through ob_week_hour (localtime_r),
// never a shared buffer. OB_Filter_URL_Categorized hands the decision's own
// categorisation to a caller that needs the URL's categories too, so a
// request is categorised once.
#include "obfilterurl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "category.h"
#include "clock.h"
#include "merged_policies.h"
#include "obcaturl.h"
#include "obdigest.h"
#include "obedit.h"
#include "oblog.h"
#include "obmessage.h"
#include "obpolicy.h"
#include "obpolicyblock.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"
#include "thread_scratch.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "obfilterurl";

// A message this short gets kBlankPad blanks appended, so that a browser
// shows it rather than its own short-error page.
constexpr size_t kShortMessage = 255;
constexpr size_t kBlankPad = 255;
// Categories that win a tie of equal actions: sx, dr, hs, cs, nd, gb, ex.
constexpr uint32_t kPreferredCategories = 0x0002017Cu;

constexpr char kControlLabel[] = "OB_Filter Control = ";

// ---- Small helpers ----

bool has_control(OB_TYPES* types, int control) {
  return OB_TestThisControl(types, control) == OBISSET;
}

void add_control(OB_TYPES* types, int control) { (void)OB_SetThisControl(types, control); }

bool holds_category(const OB_TYPES& types, int index) {
  return (types.cat_lo & g_categories[index].cat_lo) != 0 ||
         (types.cat_hi & g_categories[index].cat_hi) != 0;
}

bool is_preferred(int index) { return (g_categories[index].cat_lo & kPreferredCategories) != 0; }

int32_t action_now(const OB_HOURS& hours) {
  const WeekHour now = ob_week_hour();
  return hours.action[now.week_day * 24 + now.hour];
}

// ---- The hours checks ----

void check_category_hours(const OB_POLICY& policy, const OB_TYPES& restriction, int32_t* action,
                          OB_TYPES* reason) {
  const WeekHour now = ob_week_hour();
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
    reason->cat_lo = g_categories[chosen].cat_lo;
    reason->cat_hi = g_categories[chosen].cat_hi;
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

// OB_CheckCategoryHours' work, with its log lines.
void category_hours_logged(const OB_POLICY& policy, const OB_TYPES& restriction, int32_t* action,
                           OB_TYPES* reason) {
  log_unit_line(kUnit, "OB_CheckCategoryHours");
  check_category_hours(policy, restriction, action, reason);
  (void)ob_returned(kUnit, "OB_CheckCategoryHours", OBERROK);
}

void log_control(const char* label) { log_detail_text(kControlLabel, label); }

// The rules of the policy, in order; the first rule that decides ends them.
void run_rules(OB_SERVICE* service, const OB_POLICY& policy, char* url, int32_t* action,
               OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason, OB_RC categorized,
               const OB_URLPARTS& parts, const char* file, const char* host) {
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
  if (restrict_address_url(service, url_set, service->options, restriction) == OBRESTRICT) {
    add_control(reason, OB_CONTROL_IPADDR);
    *action = OB_ACTION_DENY;
    log_control("IP Address");
    return;
  }

  // A forbidden file type outside its hours is let through without looking
  // at its categories; the search and personal-page rules still apply.
  bool check_categories = true;
  // The file type is read from the reading's path, so that "setup.ex%65",
  // "setup.exe/." or "setup.exe;v=1" is the .exe it fetches.
  if (restrict_file_type(policy, file, restriction) == 1) {
    log_detail("Forbidden File Type");
    (void)OB_CheckControlHours(&policy.file_hours, action);
    if (*action == OB_ACTION_DENY) {
      add_control(url_set, OB_CONTROL_FILEEXT);
      add_control(reason, OB_CONTROL_FILEEXT);
      return;
    }
    check_categories = false;
  }

  if (check_categories && (categorized == OBFOUND || categorized == OBFOUNDTRUNC)) {
    (void)OB_CategoryAndCategory(policy.types, url_set, restriction);
    category_hours_logged(policy, *restriction, action, reason);
  }

  log_detail_text("Check Search Site for URL", url);
  if (restrict_content(*service, url, host, service->options, policy.types, restriction) ==
      OBRESTRICT) {
    log_detail("Search Site Restricted");
    category_hours_logged(policy, *restriction, action, reason);
  }

  if (*action == OB_ACTION_ALLOW) {
    log_detail("Check Personal Page");
    if (restrict_personal_page(service, url_set, policy.types, restriction) == OBRESTRICT) {
      log_detail("Personal Page");
      (void)OB_CheckControlHours(&policy.personal_hours, action);
      if (*action == OB_ACTION_DENY) add_control(reason, OB_CONTROL_UCP);
    }
  }

  // The categoriser's reverse look-up turns a resolved address into a name;
  // an address still marked here did not resolve.
  if ((parts.flags & OB_URL_IPADDR) != 0 && service->dns_switch != 0 &&
      service->lookup_failure_default == 1) {
    *action = OB_ACTION_DENY;
    log_detail_text("IP didn't Resolve, action = ", "1");
    add_control(reason, OB_CONTROL_IPADDR);
  }
}

// What the decision's categorisation gave, for a caller that wants the
// URL's categories too: the set, the return code and the hit text as
// OB_CategorizeUrl gives them.
struct Categorization {
  OB_TYPES* types;
  char* hit;
  int hit_length;
  OB_RC rc;
  bool done;
};

// How strongly an action holds a request back: deny, then coach, then delay.
int strength(int32_t action) {
  switch (action) {
    case OB_ACTION_DENY:
      return 3;
    case OB_ACTION_COACH:
      return 2;
    case OB_ACTION_DELAY:
      return 1;
    default:
      return 0;
  }
}

// Categorises the URL, runs the rules on each of its readings and logs the
// three sets of the reading that decided: the one held back most strongly,
// the canonical one on a tie. `port`, when given, receives the port the URL
// names (-1 for none).
void policy_url_check(OB_SERVICE* service, const OB_POLICY& policy, char* url, int32_t* action,
                      OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason,
                      Categorization* categorization, int* port) {
  // The URL is parsed and looked up once, by the categoriser; the rules read
  // its readings. The record set is large, so a thread keeps one.
  UrlReadings& readings = thread_scratch<UrlReadings>();
  const bool want_hit = categorization != nullptr && categorization->hit != nullptr;
  const OB_RC categorized = ob_categorize_readings(service, url, want_hit, &readings);
  if (port != nullptr) *port = readings.port;
  *action = OB_ACTION_ALLOW;
  const OB_TYPES restriction_in = *restriction;
  const OB_TYPES reason_in = *reason;
  const OB_TYPES url_set_in = *url_set;
  int decided = -1;
  for (int r = 0; r < readings.count || (r == 0 && decided < 0); ++r) {
    UrlReading* reading = r < readings.count ? &readings.reading[r] : nullptr;
    OB_TYPES set = url_set_in, restricted = restriction_in, why = reason_in;
    const bool listed = reading != nullptr && reading->rc == OBFOUND;
    if (reading != nullptr) {
      set.control = reading->types.control;
      set.cat_lo = reading->types.cat_lo;
      set.cat_hi = reading->types.cat_hi;
    }
    int32_t verdict = OB_ACTION_ALLOW;
    const OB_URLPARTS& parts = reading != nullptr ? *reading->parts : readings.written;
    OB_RC rc = categorized;
    if (reading != nullptr) rc = listed ? OB_RC{OBFOUND} : reading->rc;
    run_rules(service, policy, url, &verdict, &restricted, &set, &why, rc, parts,
              reading != nullptr ? reading->file : "", readings.host);
    if (decided < 0 || strength(verdict) > strength(*action)) {
      decided = r;
      *action = verdict;
      *url_set = set;
      *restriction = restricted;
      *reason = why;
    }
    if (reading == nullptr) break;
  }
  if (categorization != nullptr) {
    const UrlReading& reading = readings.reading[decided < readings.count ? decided : 0];
    if (categorization->types != nullptr) *categorization->types = *url_set;
    categorization->rc = categorized == OBFOUND ? OB_RC{OBNOTFOUND} : categorized;
    if (readings.count > 0 && reading.rc == OBFOUND) {
      categorization->rc = OBFOUND;
      if (categorization->hit != nullptr) {
        const size_t room =
            categorization->hit_length > 0 ? static_cast<size_t>(categorization->hit_length) : 0;
        if (std::strlen(reading.hit) > room) categorization->rc = OBFOUNDTRUNC;
        copy_truncated(categorization->hit, room + 1, reading.hit);
      }
    } else if (categorization->hit != nullptr) {
      categorization->hit[0] = '\0';
    }
    categorization->done = true;
  }

  log_detail("Policy Category Restrictions");
  log_types_detail(policy.types);
  log_detail("Category Reason Restrictions");
  log_types_detail(restriction);
  log_detail("The Reason for blocking");
  log_types_detail(reason);
}

// OB_Policy_UrlCheck's checks and its log lines, around the check itself.
OB_RC policy_url_check_entry(OB_SERVICE* service, const OB_POLICY* policy, char* url,
                             int32_t* action, OB_TYPES* restriction, OB_TYPES* url_set,
                             OB_TYPES* reason, Categorization* categorization, int* port) {
  OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_Policy_UrlCheck");
  if (rc == OBERROK &&
      (policy == nullptr || url == nullptr || action == nullptr || url[0] == '\0')) {
    log_unit_text(kUnit, "Error OB_Policy_UrlCheck", "null input parameter");
    rc = OBERRNULL;
  }
  if (rc == OBERROK) rc = ob_check_types_tag(restriction);
  if (rc == OBERROK) rc = ob_check_types_tag(url_set);
  if (rc == OBERROK) rc = ob_check_types_tag(reason);
  if (rc == OBERROK) {
    policy_url_check(service, *policy, url, action, restriction, url_set, reason, categorization,
                     port);
  }
  return ob_returned(kUnit, "OB_Policy_UrlCheck", rc);
}

// OB_GetDelayTime's work, with its log lines.
int32_t largest_delay_logged(const OB_POLICY& policy, const OB_TYPES& types) {
  log_unit_line(kUnit, "OB_GetDelayTime");
  const int32_t delay = largest_delay(policy, types);
  (void)ob_returned(kUnit, "OB_GetDelayTime", OBERROK);
  return delay;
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
  // A category text has no room in a buffer of one byte or none: it is left
  // as it was, so it is not made at all (a host that does not want the log
  // text passes size 1).
  const int32_t option = service.settings.log_option;
  if (log_size <= 1 && option >= 1 && option <= 3) return;
  switch (option) {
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

// The URL's categories for `out` alone, when the decision made none.
void categorize_for(OB_SERVICE* service, char* url, Categorization& out) {
  if (out.done || url == nullptr) return;
  OB_TYPES types;
  OB_InitTypeArea(&types);
  OB_URLPARTS parts;
  out.rc = OB_CategorizeUrl(service, url, out.types != nullptr ? out.types : &types, out.hit,
                            out.hit_length, &parts);
  out.done = true;
}

static_assert(std::string_view(kAllTrafficDenied).find(kDenyAllMark) != std::string_view::npos &&
              sizeof kAllTrafficDenied <= OB_MESSAGE_SIZE + 1);

// The verdict's flags (OB_VERDICT_*) go to `flags` when it is not null. A
// null `message` asks for no message text: a deny then still tells whether
// its message would be a deny-all, judged as the daemon's buffer of
// OB_MESSAGE_SIZE + 1 bytes would hold it.
[[nodiscard]] OB_RC filter_url(OB_SERVICE* service, const char* user,
                               std::optional<uint32_t> client, char* url, int32_t* action,
                               int32_t* delay, int32_t* message_type, char* message,
                               int32_t message_size, char* log, int32_t log_size,
                               Categorization* categorization, uint32_t* flags) {
  const MergedPolicy* merged = ob_merged_policy(service, user, client);
  if (merged == nullptr) return ob_returned(kUnit, "OB_ProcessPolicy", OBERRNOSTORE);
  OB_TYPES url_set, restriction, reason;
  OB_InitTypeArea(&url_set);
  OB_InitTypeArea(&restriction);
  OB_InitTypeArea(&reason);
  bool denies_all = false;

  if (merged->count == 0) {
    *action = OB_ACTION_DENY;
    if (message == nullptr) {
      denies_all = true;  // the text holds the mark, whole (asserted below)
    } else if (message_size > 0) {
      copy_truncated(message, static_cast<size_t>(message_size), kAllTrafficDenied);
      denies_all = ob_tells_deny_all(message, static_cast<size_t>(message_size));
    }
    *message_type = 0;
  } else {
    int port = -1;
    (void)policy_url_check_entry(service, merged->policy, url, action, &restriction, &url_set,
                                 &reason, categorization, &port);
    // The warning page cannot be shown inside an encrypted connection: one to
    // port 443, as a proxy names an HTTPS request ("host:443"). The port is
    // the parsed one, so ":443" elsewhere in the URL turns no coach into an allow.
    if (*action == OB_ACTION_COACH && port == 443) {
      *action = OB_ACTION_ALLOW;
    }
    if ((*action == OB_ACTION_DENY || *action == OB_ACTION_COACH) && message == nullptr) {
      denies_all =
          ob_display_message_denies_all(service, &reason, *action, message_type, url, &restriction);
      log_detail_decimal("OB Message Type: ", *message_type);
    } else if (*action == OB_ACTION_DENY || *action == OB_ACTION_COACH) {
      (void)OB_GetDisplayMessage(service, &reason, *action, message_type, message, message_size,
                                 url, &restriction);
      if (message_size > 0) {
        denies_all = *action == OB_ACTION_DENY &&
                     ob_tells_deny_all(message, static_cast<size_t>(message_size));
        pad_short_message(message, static_cast<size_t>(message_size));
      }
      log_detail_decimal("OB Message Type: ", *message_type);
    } else if (*action == OB_ACTION_DELAY) {
      *delay = largest_delay_logged(*merged->policy, restriction);
    }
  }

  write_log_text(*service, &url_set, &restriction, log, log_size);
  if (flags != nullptr) *flags = denies_all ? OB_VERDICT_DENY_ALL : 0;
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

namespace {

// OB_Filter_URL, handing the categorisation to `categorization` and the
// flags to `flags` when given. `message` may be null only when `flags` is
// given (OB_Filter_URL_Categorized's caller that wants no text).
OB_RC filter_entry(OB_SERVICE* service, const char* user, std::optional<uint32_t> client, char* url,
                   int32_t* action, int32_t* delay, int32_t* message_type, char* message,
                   int32_t message_size, char* log, int32_t log_size,
                   Categorization* categorization, uint32_t* flags) {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK &&
      (action == nullptr || delay == nullptr || message_type == nullptr ||
       (message == nullptr && (flags == nullptr || message_size != 0)) || log == nullptr)) {
    rc = OBERRNULL;
  }
  log_unit_line(kUnit, "OB_Filter_URL");
  if (rc == OBERROK) {
    rc = filter_url(service, user, client, url, action, delay, message_type, message, message_size,
                    log, log_size, categorization, flags);
  }
  return ob_returned(kUnit, "OB_Filter_URL", rc);
}

// A client given as text: none when null, else its number as the store reads
// it (text that is not a dotted address reads as 255.255.255.255).
std::optional<uint32_t> client_value(const char* client) {
  if (client == nullptr) return std::nullopt;
  return ob_address_value(client);
}

// OB_Filter_URL_Categorized for a client already read.
OB_RC filter_categorized(OB_SERVICE* service, const char* user, std::optional<uint32_t> client,
                         char* url, int32_t* action, int32_t* delay, int32_t* message_type,
                         char* message, int32_t message_size, char* log, int32_t log_size,
                         OB_TYPES* types, char* hit, int hit_length, OB_RC* categorized,
                         uint32_t* flags) {
  if (types != nullptr && ob_check_types_tag(types) != OBERROK) types = nullptr;
  Categorization categorization{types, hit, hit_length, OBNOTFOUND, false};
  uint32_t verdict_flags = 0;
  const OB_RC rc = filter_entry(service, user, client, url, action, delay, message_type, message,
                                message_size, log, log_size, &categorization, &verdict_flags);
  if (flags != nullptr) *flags = verdict_flags;
  // No policy applied, or the decision failed before its categorisation:
  // categorised again only for a caller that asked for the outcome.
  const bool wanted = types != nullptr || hit != nullptr || categorized != nullptr;
  if (wanted && !categorization.done && ob_check_service_tag(service) == OBERROK) {
    categorize_for(service, url, categorization);
  }
  if (categorized != nullptr) *categorized = categorization.rc;
  return rc;
}

}  // namespace

}  // namespace obrix

using namespace obrix;

OB_RC OB_Filter_URL(OB_SERVICE* service, const char* user, const char* client, char* url,
                    int32_t* action, int32_t* delay, int32_t* message_type, char* message,
                    int32_t message_size, char* log, int32_t log_size) OB_NOEXCEPT {
  return filter_entry(service, user, client_value(client), url, action, delay, message_type,
                      message, message_size, log, log_size, nullptr, nullptr);
}

OB_RC OB_Filter_URL_Categorized(OB_SERVICE* service, const char* user, const char* client,
                                char* url, int32_t* action, int32_t* delay, int32_t* message_type,
                                char* message, int32_t message_size, char* log, int32_t log_size,
                                OB_TYPES* types, char* hit, int hit_length, OB_RC* categorized,
                                uint32_t* flags) OB_NOEXCEPT {
  return filter_categorized(service, user, client_value(client), url, action, delay, message_type,
                            message, message_size, log, log_size, types, hit, hit_length,
                            categorized, flags);
}

OB_RC OB_Filter_URL_Address(OB_SERVICE* service, const char* user, uint32_t client_address,
                            char* url, int32_t* action, int32_t* delay, int32_t* message_type,
                            char* message, int32_t message_size, char* log, int32_t log_size,
                            OB_TYPES* types, char* hit, int hit_length, OB_RC* categorized,
                            uint32_t* flags) OB_NOEXCEPT {
  return filter_categorized(service, user, ntohl(client_address), url, action, delay, message_type,
                            message, message_size, log, log_size, types, hit, hit_length,
                            categorized, flags);
}

OB_RC OB_Policy_UrlCheck(OB_SERVICE* service, OB_POLICY* policy, char* url, int32_t* action,
                         OB_TYPES* restriction, OB_TYPES* url_set, OB_TYPES* reason) OB_NOEXCEPT {
  return policy_url_check_entry(service, policy, url, action, restriction, url_set, reason, nullptr,
                                nullptr);
}

int OB_UpdatePolicy(OB_POLICY* merged, const OB_POLICY* added) OB_NOEXCEPT {
  OB_RC rc = merged == nullptr || added == nullptr ? OBERRNULL : OBERROK;
  log_unit_line(kUnit, "OB_UpdatePolicy");
  if (rc == OBERROK) rc = ob_check_types_tag(merged->types);
  if (rc == OBERROK) rc = ob_check_types_tag(added->types);
  if (rc == OBERROK) ob_merge_policy(*merged, *added);
  return result_of(ob_returned(kUnit, "OB_UpdatePolicy", rc));
}

int OB_CheckCategoryHours(OB_POLICY* policy, OB_TYPES* restriction, int32_t* action,
                          OB_TYPES* reason) OB_NOEXCEPT {
  OB_RC rc = policy == nullptr || action == nullptr ? OBERRNULL : OBERROK;
  log_unit_line(kUnit, "OB_CheckCategoryHours");
  if (rc == OBERROK) rc = ob_check_types_tag(restriction);
  if (rc == OBERROK) rc = ob_check_types_tag(reason);
  if (rc == OBERROK) check_category_hours(*policy, *restriction, action, reason);
  return result_of(ob_returned(kUnit, "OB_CheckCategoryHours", rc));
}

int OB_CheckControlHours(const OB_HOURS* hours, int32_t* action) OB_NOEXCEPT {
  const OB_RC rc = hours == nullptr || action == nullptr ? OBERRNULL : OBERROK;
  log_unit_line(kUnit, "OB_CheckControlHours");
  if (rc == OBERROK) *action = action_now(*hours);
  return result_of(ob_returned(kUnit, "OB_CheckControlHours", rc));
}

int OB_GetDelayTime(OB_POLICY* policy, OB_TYPES* types, int32_t* delay) OB_NOEXCEPT {
  OB_RC rc = policy == nullptr || delay == nullptr ? OBERRNULL : OBERROK;
  log_unit_line(kUnit, "OB_GetDelayTime");
  if (rc == OBERROK) rc = ob_check_types_tag(types);
  if (rc == OBERROK) *delay = largest_delay(*policy, *types);
  return result_of(ob_returned(kUnit, "OB_GetDelayTime", rc));
}

// The first of the month at 00:00:01 local time gives the month's first week
// day; mktime also normalises a month or year out of range.
int OB_GetFirstDayOfWeek(int week_day, int month, int year) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_GetFirstDayOfWeek");
  struct tm first {};
  first.tm_year = year - 1900;
  first.tm_mon = month - 1;
  first.tm_mday = 1;
  first.tm_sec = 1;
  first.tm_isdst = -1;
  if (mktime(&first) == static_cast<time_t>(-1)) return -1;
  return 1 + ((week_day - first.tm_wday) % 7 + 7) % 7;
}
