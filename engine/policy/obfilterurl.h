// The filter decision ("obfilterurl"): internal declarations shared with the
// tests. The entry points themselves (OB_Filter_URL, OB_Policy_UrlCheck,
// OB_UpdatePolicy, the hours checks, OB_GetDelayTime, OB_GetFirstDayOfWeek)
// are in obrix.h.
#pragma once

#include "obrix.h"

namespace obrix {

// The message of a verdict when no policy applies to the client at all. The
// daemon tells this verdict apart from other denials by its "All HTTP Traffic".
inline constexpr char kAllTrafficDenied[] =
    "All HTTP Traffic is denied. Contact your System Administrator if you have questions.";

// Merges one hours table into another: every hour keeps the strongest action
// of the two (the lowest non-zero one). 0.
int ob_update_hours(OB_HOURS* destination, const OB_HOURS* source);

}  // namespace obrix
