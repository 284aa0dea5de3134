// The control list's age ("./obcload", with the rest of the control list's
// entry points).
//
// A list carries one date entry keyed by a fixed text, whose category low
// word holds the list's date. It is found with the ordinary table lookup, the
// text taken exactly as written: it holds no "." so only the one form is
// tried, and it is never normalised the way a URL would be.
#include "obage.h"

#include <string_view>

#include "listformat.h"
#include "obcaturl.h"
#include "oblog.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obcload";
constexpr int32_t kSecondsPerDay = 86400;

// The date held by the date entry of `table`, or false.
bool find_list_date(OB_SERVICE* service, const OB_LISTENTRY* table, int32_t count, uint32_t* date) {
  if (table == nullptr) return false;
  OB_URLPARTS parts{};
  copy_truncated(parts.host, std::string_view(kDateInfoText));
  parts.segment_count = 0;
  if (try_url_forms(service, &parts, table, count, nullptr) == 0) return false;
  *date = parts.cat_lo;
  return true;
}

OB_RC control_list_age(OB_SERVICE* service, int32_t* days) {
  int32_t age = 0;
  const OB_RC rc = list_age_days(service, service->cntl_table, service->cntl_count, &age);
  log_detail_unsigned("  List Age=", static_cast<uint32_t>(age));
  if (days != nullptr) *days = age;
  return rc;
}

OB_RC control_list_date(OB_SERVICE* service, uint32_t* date) {
  uint32_t when = 0;
  const OB_RC rc = list_age_date(service, service->cntl_table, service->cntl_count, &when);
  log_list_date(static_cast<time_t>(when));
  if (date != nullptr) *date = when;
  return rc;
}

}  // namespace

int32_t ob_age_days(time_t now, uint32_t date) {
  // Taken modulo 2^32, as the list's 32-bit date is.
  const auto difference = static_cast<int32_t>(static_cast<uint32_t>(now) - date);
  return difference / kSecondsPerDay;
}

OB_RC list_age_days(OB_SERVICE* service, const OB_LISTENTRY* table, int32_t count, int32_t* days) {
  uint32_t date = 0;
  if (!find_list_date(service, table, count, &date)) return OBERRINVALID;
  *days = ob_age_days(time(nullptr), date);
  return OBERROK;
}

OB_RC list_age_date(OB_SERVICE* service, const OB_LISTENTRY* table, int32_t count, uint32_t* date) {
  return find_list_date(service, table, count, date) ? OBERROK : OBERRINVALID;
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_ControlListAge(OB_SERVICE* service, int32_t* days) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_ControlListAge");
  if (days != nullptr) *days = 0;
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = control_list_age(service, days);
  return ob_returned(kUnit, "OB_ControlListAge", rc);
}

OB_RC OB_ControlListAgeEx(OB_SERVICE* service, uint32_t* date) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_ControlListAgeEx");
  if (date != nullptr) *date = 0;
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = control_list_date(service, date);
  return ob_returned(kUnit, "OB_ControlListAgeEx", rc);
}
