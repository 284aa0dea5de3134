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
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "category.h"
#include "oblog.h"
#include "service.h"
#include "text.h"

namespace {

constexpr char kUnit[] = "obconfig";

// Lines hold 1023 characters and a terminator; the rest of a longer line is
// read as a line of its own.
constexpr int kLineSize = 1024;
// Hour and day texts are cut to 255 characters.
constexpr size_t kRangeTextSize = 256;

constexpr int kHours = 24;
constexpr int kDays = 7;
// The day names, numbered 0 (Sunday) to 6, three characters each.
constexpr std::string_view kDayNames = "SUNMONTUEWEDTHUFRISAT";
constexpr size_t kDayNameLength = 3;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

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
    OBILogStr("SetHours: hour range not used: ", hours_copy);
    return std::nullopt;
  }
  const DayRange days = parse_days(days_copy);
  if (days.stopped) OBILogStr("SetHours: day range stopped early: ", days_copy);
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

// What follows a line's keyword, read from the left.
class LineCursor {
 public:
  explicit LineCursor(std::string_view rest) : rest_(rest) {}

  // The next word, ended by a blank; empty when the line holds no more.
  std::string_view word() {
    skip_blanks();
    const size_t end = std::min(rest_.find_first_of(kBlanks), rest_.size());
    const std::string_view word = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return word;
  }

  // The text between the next two double quotes, after any blanks; none when
  // the line does not go on with a quote or the quote is not closed on it.
  std::optional<std::string_view> quoted() {
    skip_blanks();
    if (rest_.empty() || rest_.front() != '"') return std::nullopt;
    const size_t close = rest_.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view text = rest_.substr(1, close - 1);
    rest_.remove_prefix(close + 1);
    return text;
  }

  // The whole number that follows, after any blanks, with an optional sign;
  // what follows its digits is left.
  enum class Number { kNone, kRead, kOutOfRange };
  Number number(int32_t& value) {
    skip_blanks();
    if (rest_.size() > 1 && rest_[0] == '+' && rest_[1] != '-') rest_.remove_prefix(1);
    const auto [end, error] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), value);
    if (error == std::errc::invalid_argument) return Number::kNone;
    rest_.remove_prefix(size_t(end - rest_.data()));
    return error == std::errc() ? Number::kRead : Number::kOutOfRange;
  }

 private:
  void skip_blanks() {
    const size_t at = rest_.find_first_not_of(kBlanks);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at);
  }

  std::string_view rest_;
};

bool filled(const std::optional<std::string_view>& text) { return text && !text->empty(); }

// The policy being read, and what one line of the block hands to the next.
struct Block {
  OB_POLICY& policy;
  int32_t delay = 0;  // the last delay_time number of the block
};

// Each reader applies one kind of line and returns false, having changed
// nothing, when the line lacks a part it needs.
using LineReader = bool (*)(Block& block, LineCursor& cursor, const char* keyword);

bool read_name(Block& block, LineCursor& cursor, const char* /*keyword*/) {
  const std::string_view name = cursor.word();
  if (name.empty()) return false;
  copy_truncated(block.policy.name, name);
  OBILogStr("ProcessPolicy: Name =", LineText(name).s);
  return true;
}

// Deny, Coach and Delay: a category list word, then the hour and day texts.
bool read_category_line(Block& block, LineCursor& cursor, const char* label, int32_t action) {
  const std::string_view list = cursor.word();
  const std::optional<std::string_view> hours = cursor.quoted();
  const std::optional<std::string_view> days = cursor.quoted();
  if (list.empty() || !filled(hours) || !filled(days)) return false;
  const LineText list_text(list), hours_text(*hours), days_text(*days);
  OBILogStr(label, list_text.s);
  OBILogStr("ProcessPolicy: Hours =", hours_text.s);
  OBILogStr("ProcessPolicy: Days =", days_text.s);
  (void)OB_SetCategories(block.policy.types, list_text.s);
  (void)SetCategoryHours(&block.policy, action, list_text.s, hours_text.s, days_text.s);
  return true;
}

bool read_deny(Block& block, LineCursor& cursor, const char* /*keyword*/) {
  return read_category_line(block, cursor, "ProcessPolicy: Deny =", OB_ACTION_DENY);
}
bool read_coach(Block& block, LineCursor& cursor, const char* /*keyword*/) {
  return read_category_line(block, cursor, "ProcessPolicy: Coach =", OB_ACTION_COACH);
}
bool read_delay(Block& block, LineCursor& cursor, const char* /*keyword*/) {
  return read_category_line(block, cursor, "ProcessPolicy: Delay =", OB_ACTION_DELAY);
}

bool read_exempt(Block& block, LineCursor& /*cursor*/, const char* keyword) {
  OBILogStr("ProcessPolicy: parm =", keyword);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_EXEMPT);
  return true;
}

bool read_deny_all(Block& block, LineCursor& /*cursor*/, const char* keyword) {
  OBILogStr("ProcessPolicy: parm= ", keyword);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_DENYALL);
  return true;
}

bool read_uncat_personal(Block& block, LineCursor& cursor, const char* keyword) {
  const std::optional<std::string_view> hours = cursor.quoted();
  const std::optional<std::string_view> days = cursor.quoted();
  if (!filled(hours) || !filled(days)) return false;
  const LineText hours_text(*hours), days_text(*days);
  OBILogStr("ProcessPolicy: parm1= ", keyword);
  OBILogStr("ProcessPolicy: tod= ", hours_text.s);
  OBILogStr("ProcessPolicy: dow= ", days_text.s);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_UCP);
  (void)SetHours(&block.policy.personal_hours, OB_ACTION_DENY, hours_text.s, days_text.s);
  return true;
}

bool read_forbid_files(Block& block, LineCursor& cursor, const char* /*keyword*/) {
  const std::string_view list = cursor.word();
  const std::optional<std::string_view> hours = cursor.quoted();
  const std::optional<std::string_view> days = cursor.quoted();
  if (list.empty() || !filled(hours) || !filled(days)) return false;
  const LineText list_text(list), hours_text(*hours), days_text(*days);
  OBILogStr("ProcessPolicy: Files= ", list_text.s);
  OBILogStr("ProcessPolicy: tod= ", hours_text.s);
  OBILogStr("ProcessPolicy: dow= ", days_text.s);
  (void)OB_SetThisControl(block.policy.types, OB_CONTROL_FILEEXT);
  (void)ob_setfiletypes(&block.policy, list_text.s);
  (void)SetHours(&block.policy.file_hours, OB_ACTION_DENY, hours_text.s, days_text.s);
  return true;
}

// A line without a number repeats the block's last one (0 at first), so a
// run of delay_time lines can give one time to several lists.
bool read_delay_time(Block& block, LineCursor& cursor, const char* /*keyword*/) {
  const std::string_view list = cursor.word();
  if (list.empty()) return false;
  int32_t delay = block.delay;
  if (cursor.number(delay) == LineCursor::Number::kOutOfRange) return false;
  block.delay = delay;
  OBILogDecimal("Delay Time = ", delay);
  (void)SetDelayTime(&block.policy, LineText(list).s, delay);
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
  LineCursor cursor(line);
  const std::string_view keyword = cursor.word();
  if (keyword.empty() || keyword.front() == '#') return false;
  const LineText keyword_text(keyword);
  if (equals_nocase(keyword, "end_Policy")) {
    OBILogStr("ProcessPolicy: EndPolicy =", keyword_text.s);
    return true;
  }
  // A block whose end line was forgotten ends where the next one begins.
  if (equals_nocase(keyword, "begin_Policy")) {
    OBILogStr("ProcessPolicy: option= ", keyword_text.s);
    return true;
  }
  for (const Keyword& known : kKeywords) {
    if (!equals_nocase(keyword, known.name)) continue;
    if (!known.read(block, cursor, keyword_text.s)) {
      OBILogStr("ProcessPolicy: line ignored: ", line);
    }
    return false;
  }
  return false;  // other keywords are no business of a policy block
}

// Reads the next line without its line end: false at end of file.
bool read_line(std::FILE* file, char (&line)[kLineSize]) {
  if (std::fgets(line, kLineSize, file) == nullptr) return false;
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  line[length] = '\0';
  return true;
}

struct PolicyDeleter {
  void operator()(OB_POLICY* policy) const noexcept {
    if (policy->types != nullptr) (void)OB_FreeTypes(policy->types);
    std::free(policy);
  }
};
using PolicyPtr = std::unique_ptr<OB_POLICY, PolicyDeleter>;

// A zeroed record with an empty category set and no action anywhere.
PolicyPtr new_policy() {
  PolicyPtr policy(static_cast<OB_POLICY*>(std::calloc(1, sizeof(OB_POLICY))));
  if (!policy) return nullptr;
  policy->types = OB_AllocateTypes();
  if (policy->types == nullptr) return nullptr;
  (void)init_hours(policy.get());
  return policy;
}

}  // namespace

// The handle is checked before anything is read or made: the store would
// take a record given with a bad handle and keep nothing, and the record
// would be lost.
int parse_policy_info(std::FILE* file, OB_SERVICE* service) {
  const OB_RC check = ob_edit_cntlparm(service);
  if (check != OBERROK) return static_cast<int>(check);
  if (file == nullptr) return -1;
  PolicyPtr policy = new_policy();
  if (!policy) return static_cast<int>(ob_returned(kUnit, "OB_ProcessPolicy", OBERRNOSTORE));

  Block block{*policy};
  char line[kLineSize];
  while (read_line(file, line)) {
    if (!apply_line(block, line)) continue;
    (void)OB_AddPolicy(service, policy.release());
    return 0;
  }
  return -1;  // the file ended inside the block: the policy is dropped
}

int SetCategoryHours(OB_POLICY* policy, int32_t action, const char* list, const char* hours,
                     const char* days) {
  if (policy == nullptr || list == nullptr) return 0;
  OBILogStr("Category: ", list);
  OBILogDecimal("Value: ", action);
  const std::optional<Schedule> schedule = read_schedule(hours, days);
  if (!schedule) return 0;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (ob_category_in_list(i, list)) write_schedule(policy->schedule[i].hours, action, *schedule);
  }
  return 0;
}

int SetDelayTime(OB_POLICY* policy, const char* list, int32_t delay) {
  if (policy == nullptr || list == nullptr) return 0;
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!ob_category_in_list(i, list)) continue;
    policy->schedule[i].delay = delay;
    OBILogStr("Set Time for Cat: ", category[i].code);
    OBILogDecimal("Time = ", delay);
  }
  return 0;
}

int SetHours(OB_HOURS* table, int32_t action, const char* hours, const char* days) {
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

int ob_setfiletypes(OB_POLICY* policy, const char* list) {
  if (policy == nullptr || list == nullptr) return 0;
  const std::string_view text(list);
  std::memset(policy->file_ext, 0, sizeof policy->file_ext);
  int32_t count = 0;
  auto store = [&](std::string_view extension) {
    copy_truncated(policy->file_ext[count], extension);
    OBILogStr("FileType: ", policy->file_ext[count]);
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
  OBILogDecimal("File Ext Total = ", count);
  return 0;
}
