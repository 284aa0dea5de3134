// Policy blocks of the engine configuration file ("obconfig"), and the hours
// tables, delay times and forbidden file types they fill.
//
// A block is read line by line into a record that this unit owns until the
// block's end line hands it to the policy store; if the file ends first, the
// record is released with everything it holds. So a block is stored whole or
// not at all.
//
// A line that cannot be read changes nothing: a Name, Deny, Coach, Delay,
// uncat_personal, forbid_files or delay_time line that lacks its word, one of
// its quoted texts, or whose quoted text is empty (or whose number does not
// fit) is ignored as a whole and leaves "ProcessPolicy: line ignored: " with
// the line in the engine log. Applying part of such a line would be worse than
// nothing: an empty hour text reads as hour 0, and a Deny line without its
// days would still restrict its categories in the log texts. An administrator
// finds the line in the log and nothing half-done in the policy.
//
// An hour text is applied only when it parses as a whole; hours above 23 have
// no place in a table of 24, so "9-24" is refused like any other text that
// does not parse, rather than being silently read as "9-23". A day text is
// applied up to the item where it stops. Both refusals are logged.
//
// Every read is bounded by its line: words end at a blank, quoted texts at the
// next double quote of the same line, and the hour and day texts are cut to
// 255 characters before they are parsed.
#include "obpolicyblock.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "category.h"
#include "linereader.h"
#include "notes.h"
#include "oblog.h"
#include "obpolicy.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "obconfig";

// Lines hold 1023 characters and a terminator; the rest of a longer line is
// read as a line of its own.
constexpr size_t kLineSize = 1024;
// Hour and day texts are cut to 255 characters.
constexpr size_t kRangeTextSize = 256;

constexpr int kHours = 24;
constexpr int kDays = 7;
// The day names, numbered 0 (Sunday) to 6, three characters each.
constexpr std::string_view kDayNames = "SUNMONTUEWEDTHUFRISAT";
constexpr size_t kDayNameLength = 3;

using HourSet = std::bitset<kHours>;
using DaySet = std::bitset<kDays>;

// A run of decimal digits: its value (held at no more than 1000, so that a
// long run cannot overflow; any such value is out of range anyway) and
// whether there were any digits at all.
struct Digits {
  unsigned value = 0;
  bool present = false;
};

Digits read_digits(std::string_view text, size_t& at) {
  Digits digits;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    digits.present = true;
    if (digits.value < 1000) digits.value = digits.value * 10 + unsigned(text[at] - '0');
  }
  return digits;
}

// The hours an hour text selects, or none when the text does not parse as a
// whole. Items are "N" or "N-M" separated by ","; a missing first number is
// hour 0, so "-5" is 0 to 5.
std::optional<HourSet> parse_hours(std::string_view text) {
  HourSet hours;
  size_t at = 0;
  for (;;) {
    const unsigned first = read_digits(text, at).value;
    unsigned last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      const Digits end = read_digits(text, at);
      if (!end.present) return std::nullopt;
      last = end.value;
    }
    if (first > last || last >= kHours) return std::nullopt;
    for (unsigned hour = first; hour <= last; ++hour) hours.set(hour);
    if (at == text.size()) return hours;
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

// The day named by the three characters at `at` (any case), or -1.
int day_at(std::string_view text, size_t at) {
  if (text.size() - at < kDayNameLength) return -1;
  const std::string_view name = text.substr(at, kDayNameLength);
  for (int day = 0; day < kDays; ++day) {
    if (equals_nocase(name, kDayNames.substr(size_t(day) * kDayNameLength, kDayNameLength))) {
      return day;
    }
  }
  return -1;
}

// The days a day text selects before it stops; `stopped` when an item did
// not parse. Anything after an item other than "," ends the list quietly, so
// "Monday" is Monday.
struct DayRange {
  DaySet days;
  bool stopped = false;
};

DayRange parse_days(std::string_view text) {
  DayRange range;
  size_t at = 0;
  for (;;) {
    const int first = day_at(text, at);
    if (first < 0) break;
    at += kDayNameLength;
    int last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      last = day_at(text, at);
      if (last < 0) break;
      at += kDayNameLength;
    }
    if (first > last) break;
    for (int day = first; day <= last; ++day) range.days.set(size_t(day));
    if (at == text.size() || text[at] != ',') return range;
    ++at;
  }
  range.stopped = true;
  return range;
}

// The cells an hour text and a day text select.
struct Schedule {
  HourSet hours;
  DaySet days;
};

// Reads both texts, each cut to 255 characters, and logs what cannot be
// applied: none when the hour text changes nothing.
std::optional<Schedule> read_schedule(const char* hours_text, const char* days_text) {
  if (hours_text == nullptr || days_text == nullptr) return std::nullopt;
  char hours_copy[kRangeTextSize];
  char days_copy[kRangeTextSize];
  copy_truncated(hours_copy, hours_text);
  copy_truncated(days_copy, days_text);

  const std::optional<HourSet> hours = parse_hours(hours_copy);
  if (!hours) {
    log_detail_text("SetHours: hour range not used: ", hours_copy);
    return std::nullopt;
  }
  const DayRange days = parse_days(days_copy);
  if (days.stopped) log_detail_text("SetHours: day range stopped early: ", days_copy);
  return Schedule{*hours, days.days};
}

void write_schedule(OB_HOURS& table, int32_t action, const Schedule& schedule) {
  for (int day = 0; day < kDays; ++day) {
    if (!schedule.days.test(size_t(day))) continue;
    for (int hour = 0; hour < kHours; ++hour) {
      if (schedule.hours.test(size_t(hour))) table.action[day * kHours + hour] = action;
    }
  }
}

// A field of a line as a terminated text, for the log and the setters.
struct LineText {
  explicit LineText(std::string_view text) { copy_truncated(s, text); }
  char s[kLineSize];
};

// What follows a line's keyword, read from the left: words end at a blank,
// and a quoted text must be closed on its line.
std::optional<std::string_view> next_closed_quote(std::string_view& rest) {
  return next_quoted(rest, Unclosed::kRefused);
}

bool filled(const std::optional<std::string_view>& text) { return text && !text->empty(); }

// The policy being read, and what one line of the block hands to the next.
struct Block {
  OB_POLICY& policy;
  OB_SERVICE* service;  // where notes go
  int32_t delay = 0;    // the last delay_time number of the block
  long name_line = 0;   // the line of its Name, for notes
};

// Notes on what the texts of a line select otherwise than written: a
// category list that names other codes than its letters say, hours that
// change nothing, days cut short.
void check_list(Block& block, std::string_view list) {
  if (!ob_notes_wanted(block.service)) return;
  const CategoryListProblem problem = ob_category_list_problem(list);
  if (problem.any()) {
    ob_note(block.service, "category list \"%.*s\": %s", static_cast<int>(list.size()), list.data(),
            problem.text);
  }
}

void check_schedule(Block& block, const char* hours, const char* days) {
  if (!ob_notes_wanted(block.service)) return;
  char hours_copy[kRangeTextSize];
  char days_copy[kRangeTextSize];
  copy_truncated(hours_copy, hours);
  copy_truncated(days_copy, days);
  if (!parse_hours(hours_copy)) {
    ob_note(block.service,
            "hours \"%s\" do not read as hours 0-23 (\"9-17\", \"8,12-13\"): the line "
            "changes nothing",
            hours_copy);
  } else if (parse_days(days_copy).stopped) {
    ob_note(block.service,
            "days \"%s\" stop at an item that is no day or range (\"MON-FRI\", \"sat,sun\"): "
            "the days after it are not read",
            days_copy);
  }
}

// Each reader applies one kind of line and returns false, having changed
// nothing, when the line lacks a part it needs.
using LineReader = bool (*)(Block& block, std::string_view& rest, const char* keyword);

bool read_name(Block& block, std::string_view& rest, const char* /*keyword*/) {
  const std::string_view name = next_word(rest);
  if (name.empty()) return false;
  copy_truncated(block.policy.name, name);
  block.name_line = block.service->notes.line;
  log_detail_text("ProcessPolicy: Name =", LineText(name).s);
  return true;
}

// Deny, Coach and Delay: a category list word, then the hour and day texts.
bool read_category_line(Block& block, std::string_view& rest, const char* label, int32_t action) {
  const std::string_view list = next_word(rest);
  const std::optional<std::string_view> hours = next_closed_quote(rest);
  const std::optional<std::string_view> days = next_closed_quote(rest);
  if (list.empty() || !filled(hours) || !filled(days)) return false;
  const LineText list_text(list), hours_text(*hours), days_text(*days);
  check_list(block, list);
  check_schedule(block, hours_text.s, days_text.s);
  log_detail_text(label, list_text.s);
  log_detail_text("ProcessPolicy: Hours =", hours_text.s);
  log_detail_text("ProcessPolicy: Days =", days_text.s);
  (void)OB_SetCategories(block.policy.types, list_text.s);
  (void)set_category_hours(&block.policy, action, list_text.s, hours_text.s, days_text.s);
  return true;
}

bool read_deny(Block& block, std::string_view& rest, const char* /*keyword*/) {
  return read_category_line(block, rest, "ProcessPolicy: Deny =", OB_ACTION_DENY);
}
bool read_coach(Block& block, std::string_view& rest, const char* /*keyword*/) {
  return read_category_line(block, rest, "ProcessPolicy: Coach =", OB_ACTION_COACH);
}
bool read_delay(Block& block, std::string_view& rest, const char* /*keyword*/) {
  return read_category_line(block, rest, "ProcessPolicy: Delay =", OB_ACTION_DELAY);
}

bool read_exempt(Block& block, std::string_view& /*rest*/, const char* keyword) {
  log_detail_text("ProcessPolicy: parm =", keyword);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_EXEMPT);
  return true;
}

bool read_deny_all(Block& block, std::string_view& /*rest*/, const char* keyword) {
  log_detail_text("ProcessPolicy: parm= ", keyword);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_DENYALL);
  return true;
}

bool read_uncat_personal(Block& block, std::string_view& rest, const char* keyword) {
  const std::optional<std::string_view> hours = next_closed_quote(rest);
  const std::optional<std::string_view> days = next_closed_quote(rest);
  if (!filled(hours) || !filled(days)) return false;
  const LineText hours_text(*hours), days_text(*days);
  check_schedule(block, hours_text.s, days_text.s);
  log_detail_text("ProcessPolicy: parm1= ", keyword);
  log_detail_text("ProcessPolicy: tod= ", hours_text.s);
  log_detail_text("ProcessPolicy: dow= ", days_text.s);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_UCP);
  (void)set_hours(&block.policy.personal_hours, OB_ACTION_DENY, hours_text.s, days_text.s);
  return true;
}

bool read_forbid_files(Block& block, std::string_view& rest, const char* /*keyword*/) {
  const std::string_view list = next_word(rest);
  const std::optional<std::string_view> hours = next_closed_quote(rest);
  const std::optional<std::string_view> days = next_closed_quote(rest);
  if (list.empty() || !filled(hours) || !filled(days)) return false;
  const LineText list_text(list), hours_text(*hours), days_text(*days);
  check_schedule(block, hours_text.s, days_text.s);
  log_detail_text("ProcessPolicy: Files= ", list_text.s);
  log_detail_text("ProcessPolicy: tod= ", hours_text.s);
  log_detail_text("ProcessPolicy: dow= ", days_text.s);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_FILEEXT);
  (void)ob_set_file_types(&block.policy, list_text.s);
  (void)set_hours(&block.policy.file_hours, OB_ACTION_DENY, hours_text.s, days_text.s);
  return true;
}

// A line without a number repeats the block's last one (0 at first), so a
// run of delay_time lines can give one time to several lists.
bool read_delay_time(Block& block, std::string_view& rest, const char* /*keyword*/) {
  const std::string_view list = next_word(rest);
  if (list.empty()) return false;
  int64_t delay = block.delay;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (next_number(rest, kMin, kMax, delay) == NumberRead::kOutOfRange) return false;
  check_list(block, list);
  block.delay = static_cast<int32_t>(delay);
  log_detail_decimal("Delay Time = ", block.delay);
  (void)set_delay_time(&block.policy, LineText(list).s, block.delay);
  return true;
}

struct Keyword {
  std::string_view name;
  LineReader read;
};

constexpr Keyword kKeywords[] = {
    {"Name", read_name},
    {"Deny", read_deny},
    {"Coach", read_coach},
    {"Delay", read_delay},
    {"exempt", read_exempt},
    {"deny_all", read_deny_all},
    {"uncat_personal", read_uncat_personal},
    {"forbid_files", read_forbid_files},
    {"delay_time", read_delay_time},
};

// Applies one line of a block: true when it ends the block.
bool apply_line(Block& block, const char* line) {
  std::string_view rest = line;
  const std::string_view keyword = next_word(rest);
  if (keyword.empty() || keyword.front() == '#') return false;
  const LineText keyword_text(keyword);
  if (equals_nocase(keyword, "end_Policy")) {
    log_detail_text("ProcessPolicy: EndPolicy =", keyword_text.s);
    return true;
  }
  // A block whose end line was forgotten ends where the next one begins.
  if (equals_nocase(keyword, "begin_Policy")) {
    log_detail_text("ProcessPolicy: option= ", keyword_text.s);
    return true;
  }
  for (const Keyword& known : kKeywords) {
    if (!equals_nocase(keyword, known.name)) continue;
    if (!known.read(block, rest, keyword_text.s)) {
      log_detail_text("ProcessPolicy: line ignored: ", line);
      ob_note(block.service,
              "%s line lacks a part it needs (a word, a quoted text, a number that fits): the "
              "line is ignored",
              keyword_text.s);
    }
    return false;
  }
  // Other keywords are no business of a policy block.
  if (equals_nocase(keyword, "start_policy")) {
    ob_note(block.service,
            "start_policy inside a policy block (its end_Policy is missing?): the lines up to the "
            "next end_Policy belong to the open block");
  } else {
    ob_note(block.service, "\"%s\" is no policy block keyword: the line is ignored",
            keyword_text.s);
  }
  return false;
}

// Notes on a block that is about to be stored: a policy no group can name,
// or one that hides an earlier policy of its name.
void check_stored(Block& block) {
  if (!ob_notes_wanted(block.service)) return;
  const OB_POLICY& policy = block.policy;
  if (policy.name[0] == '\0') {
    ob_note(block.service, "a policy block without a Name: no group can use it");
  } else if (ob_find_policy(block.service, policy.name) != nullptr) {
    ob_note_at(block.service, block.name_line,
               "a policy named \"%s\" was defined before: this one replaces it", policy.name);
  }
}

using PolicyPtr = std::unique_ptr<OB_POLICY, RecordDeleter>;

// A zeroed record with an empty category set and no action anywhere. Zero
// is what init_hours would write (allow, no delay): the record is left as
// calloc gave it, so that the pages of hours no line of the block sets stay
// untouched -- a configuration may define thousands of 33 KB policies.
static_assert(OB_ACTION_ALLOW == 0);
PolicyPtr new_policy() {
  PolicyPtr policy(static_cast<OB_POLICY*>(std::calloc(1, sizeof(OB_POLICY))));
  if (!policy) return nullptr;
  policy->types = OB_AllocateTypes();
  if (policy->types == nullptr) return nullptr;
  return policy;
}

}  // namespace

// The handle is checked before anything is read or made: the store would
// take a record given with a bad handle and keep nothing, and the record
// would be lost.
int parse_policy_info(std::FILE* file, OB_SERVICE* service) {
  const OB_RC check = ob_check_service_tag(service);
  if (check != OBERROK) return static_cast<int>(check);
  if (file == nullptr) return -1;
  PolicyPtr policy = new_policy();
  if (!policy) return static_cast<int>(ob_returned(kUnit, "OB_ProcessPolicy", OBERRNOSTORE));

  Block block{*policy, service};
  char line[kLineSize];
  // A longer line is read in pieces, each a line (an exactly full one's
  // line end too), without the carriage returns and line feeds at its end.
  while (ob_read_line(file, line, {LineRules::End::kBreaks, false})) {
    ob_notes_line(service);
    if (!apply_line(block, line)) continue;
    check_stored(block);
    (void)OB_AddPolicy(service, policy.release());
    return 0;
  }
  // The file ended inside the block: the policy is dropped.
  ob_note(service, "the file ends inside a policy block (no end_Policy): the policy is dropped");
  return -1;
}

int set_category_hours(OB_POLICY* policy, int32_t action, const char* list, const char* hours,
                       const char* days) {
  if (policy == nullptr || list == nullptr) return 0;
  log_detail_text("Category: ", list);
  log_detail_decimal("Value: ", action);
  const std::optional<Schedule> schedule = read_schedule(hours, days);
  if (!schedule) return 0;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (ob_category_in_list(i, list)) write_schedule(policy->schedule[i].hours, action, *schedule);
  }
  return 0;
}

int set_delay_time(OB_POLICY* policy, const char* list, int32_t delay) {
  if (policy == nullptr || list == nullptr) return 0;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!ob_category_in_list(i, list)) continue;
    policy->schedule[i].delay = delay;
    log_detail_text("Set Time for Cat: ", g_categories[i].code);
    log_detail_decimal("Time = ", delay);
  }
  return 0;
}

int set_hours(OB_HOURS* table, int32_t action, const char* hours, const char* days) {
  if (table == nullptr) return 0;
  const std::optional<Schedule> schedule = read_schedule(hours, days);
  if (schedule) write_schedule(*table, action, *schedule);
  return 0;
}

int init_hours(OB_POLICY* policy) {
  if (policy == nullptr) return 0;
  const std::optional<Schedule> whole_week = read_schedule("0-23", "SUN-SAT");
  for (OB_SCHEDULE& entry : policy->schedule) {
    write_schedule(entry.hours, OB_ACTION_ALLOW, *whole_week);
    entry.delay = 0;
  }
  write_schedule(policy->personal_hours, OB_ACTION_ALLOW, *whole_week);
  write_schedule(policy->file_hours, OB_ACTION_ALLOW, *whole_week);
  return 0;
}

int ob_set_file_types(OB_POLICY* policy, const char* list) {
  if (policy == nullptr || list == nullptr) return 0;
  const std::string_view text(list);
  std::memset(policy->file_ext, 0, sizeof policy->file_ext);
  int32_t count = 0;
  auto store = [&](std::string_view extension) {
    copy_truncated(policy->file_ext[count], extension);
    log_detail_text("FileType: ", policy->file_ext[count]);
    ++count;
  };
  if (text.find(',') == std::string_view::npos) {
    store(text);
  } else {
    for (size_t start = 0; start <= text.size() && count < OB_MAX_FILEEXT;) {
      const size_t comma = std::min(text.find(',', start), text.size());
      if (comma > start) store(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  policy->file_ext_count = count;
  log_detail_decimal("File Ext Total = ", count);
  return 0;
}

}  // namespace obrix
