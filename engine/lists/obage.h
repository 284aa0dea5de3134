// The control list's age: its date entry's date, and how many whole days ago
// that was.
#pragma once

#include <cstdint>
#include <ctime>

#include "obrix.h"

namespace obrix {

// The date entry of `table` (count entries, ID line included) looked up under
// its key text: OBERROK with the age in whole days in *days (negative for a
// date still to come), or OBERRINVALID when there is no table or no date
// entry (*days untouched).
// (Once named obexpage.)
[[nodiscard]] OB_RC list_age_days(OB_SERVICE* service, const OB_LISTENTRY* table, int32_t count,
                                  int32_t* days);
// The same lookup: OBERROK with the date (seconds since the epoch) in *date,
// or OBERRINVALID (*date untouched).
// (Once named obexpageEx.)
[[nodiscard]] OB_RC list_age_date(OB_SERVICE* service, const OB_LISTENTRY* table, int32_t count,
                                  uint32_t* date);

// Whole days from `date` to `now`: the difference as a signed 32-bit number,
// divided with truncation toward zero.
int32_t ob_age_days(time_t now, uint32_t date);

}  // namespace obrix
