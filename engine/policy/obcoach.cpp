// The coach check ("./obcoach"): narrows a coach verdict to the requests it
// is meant for.
//
// A coach verdict carries a warning page. Shown in place of an image or a
// download it would only break the page that asked for it, and shown again
// for every page of a site the user has already chosen to enter it would
// nag; so the warning stands only for a page (no path, a last segment
// without a dot, or an .htm/.shtml one) reached from another host.
//
// The daemon's workers call this concurrently, holding no lock: it touches
// nothing but its arguments, two parse records on its own stack and the
// engine log.
#include <cstdint>
#include <string_view>

#include "oblog.h"
#include "obprsurl.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obcoach";

// Whether the URL names something that can carry the warning page.
bool is_page(const OB_URLPARTS& parts) {
  if (parts.segment_count <= 0) return true;
  const char* last = parts.segments[parts.segment_count - 1];
  if (std::string_view(last).find('.') == std::string_view::npos) return true;
  return find_ignoring_case(last, ".htm") != nullptr ||
         find_ignoring_case(last, ".shtml") != nullptr;
}

int32_t coach(const char* url, const char* referrer) {
  OB_URLPARTS requested{};
  (void)parse_url(&requested, url);
  if (!is_page(requested)) {
    log_detail_text("Not a potential warn", ".");
    return OB_ACTION_ALLOW;
  }
  OB_URLPARTS referring{};
  (void)parse_url(&referring, referrer);
  if (equals_nocase(requested.host, referring.host)) {
    log_detail_text("Check urls: ", "match");
    return OB_ACTION_ALLOW;
  }
  return OB_ACTION_COACH;
}

}  // namespace

}  // namespace obrix

using namespace obrix;

// A missing URL or referrer is read as an empty text; only a missing result
// slot, which leaves nowhere to answer, is refused.
OB_RC OB_Coach(const char* url, const char* referrer, int32_t* result) OB_NOEXCEPT {
  const OB_RC rc = result == nullptr ? OBERRNULL : OBERROK;
  log_unit_line(kUnit, "OB_Coach");
  if (rc == OBERROK)
    *result = coach(url != nullptr ? url : "", referrer != nullptr ? referrer : "");
  return ob_returned(kUnit, "OB_Coach", rc);
}
