// Policy blocks of the engine configuration file, and the hours tables,
// delay times and forbidden file types they fill.
//
// The configuration reader hands the open file to parse_policy_info after a
// "start_policy" line; the filter decision uses init_hours to start its
// merged record with no action anywhere. Texts may be null; a null text
// selects nothing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "obrix.h"

namespace obrix {

// Reads the lines of one policy block from `file` and stores the policy with
// OB_AddPolicy when "end_Policy" or "begin_Policy" ends it: 0. At end of file
// the policy is dropped: -1. OBERRNOSTORE when the record cannot be made, or
// the handle's check code for a bad handle; in both cases nothing is read.
int parse_policy_info(std::FILE* file, OB_SERVICE* service);

// Writes `action` into the hours table of every category whose code occurs
// in `list` (case-sensitive) for the hours and days the texts select. 0.
int set_category_hours(OB_POLICY* policy, int32_t action, const char* list, const char* hours,
                       const char* days);
// Gives every category of `list` the delay time. 0.
int set_delay_time(OB_POLICY* policy, const char* list, int32_t delay);
// Writes `action` into `table` for every selected hour ("9-17", "8,12-13")
// of every selected day ("MON-FRI", "sat,sun"). An hour text that does not
// parse as a whole changes nothing; a day text is applied up to the item
// where it stops. 0.
int set_hours(OB_HOURS* table, int32_t action, const char* hours, const char* days);
// Clears all 42 hours tables (action 0) and all delay times. 0.
int init_hours(OB_POLICY* policy);
// Replaces the forbidden file extensions with those of the comma-separated
// `list` (empty pieces skipped, each cut to 10 characters, at most 200). 0.
int ob_set_file_types(OB_POLICY* policy, const char* list);

}  // namespace obrix
