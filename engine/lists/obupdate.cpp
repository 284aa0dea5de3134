// The local site list ("./obupdate"): the administrator's own entries, read
// from the site file, which the lookup searches before the control list.
//
// The table is one sorted array of OB_LISTENTRY, like the control list, so one
// binary search serves both. It is kept sorted one insertion at a time: the
// key is found by binary search and either its entry is rewritten (a later
// line for the same URL wins) or the new entry is written after the last one
// and moved down to its place. That gives the table a full re-sort would give
// (keys are unique), at the cost of one move instead of a copy and a sort per
// line, so a site file of a hundred thousand lines loads in about a second.
//
// Storage: from the heap the table grows geometrically; with the host's memory
// routines installed it grows in steps of 200 entries, a new block per step,
// tagged "OBSITE01" or "OBSITE00" by the process-wide g_next_site_tag toggle, with the
// old block handed back (tag "OBSITE") once copied. A host that keeps its
// blocks in shared memory sees exactly these calls. A failed allocation leaves
// the list as it was.
#include "obupdate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "category.h"
#include "linereader.h"
#include "listformat.h"
#include "notes.h"
#include "obdigest.h"
#include "obentry.h"
#include "oblog.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"

namespace obrix {

// Which of the two tags the next table taken from the memory routines gets.
// Process-wide and flipped after every insertion into any service's list;
// atomic so that concurrent use is no data race, although the tags are only
// predictable while one service's list is built at a time (the daemon builds
// one service at a time).
std::atomic<int> g_next_site_tag{0};

namespace {

constexpr char kUnit[] = "./obupdate";
constexpr char kSiteListTag[] = "OBSITE";

// Growth with memory routines: whole steps, one new block each.
constexpr int32_t kMemoryStep = 200;
// Growth on the heap: the first table's room, then doubled.
constexpr int32_t kHeapFirstCapacity = 64;

// Site-file lines are read with room for 1023 characters and a terminator.
constexpr int kLineSize = 1024;

// The kind of entry the controls of a type set select. The last one present
// wins, so the tests run from site to path.
uint8_t kind_of(uint32_t control) {
  uint8_t kind = 0;
  if ((control & ob_control_bit(OB_CONTROL_SITE)) != 0) kind = 1;
  if ((control & ob_control_bit(OB_CONTROL_URL)) != 0) kind = 2;
  if ((control & ob_control_bit(OB_CONTROL_PATH)) != 0) kind = 3;
  return kind;
}

// Entry `e` takes the record's categories, kind, exempt flag and key; the
// other bits of its flag byte and its reserved bytes stay as the table holds
// them.
void write_entry(OB_LISTENTRY& e, const OB_URLPARTS& parts) {
  e.cat_lo = parts.cat_lo;
  e.cat_hi = parts.cat_hi;
  e.kind = parts.kind;
  const uint8_t exempt = (parts.entry_flags & kEntryExempt) != 0 ? kEntryExempt : 0;
  e.flags = static_cast<uint8_t>((e.flags & ~kEntryExempt) | exempt);
  std::memcpy(e.key, parts.key, kListKeySize);
}

// Index of the first of the `count` sorted entries whose key is not below `key`.
int32_t lower_bound(const OB_LISTENTRY* table, int32_t count, const uint8_t* key) {
  int32_t low = 0, high = count;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (std::memcmp(table[mid].key, key, kListKeySize) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Moves entry `last` of a table whose entries before it are sorted to its
// sorted place. Its key is not among them.
void move_into_place(OB_LISTENTRY* table, int32_t last) {
  const int32_t place = lower_bound(table, last, table[last].key);
  if (place == last) return;
  const OB_LISTENTRY entry = table[last];
  std::memmove(table + place + 1, table + place,
               sizeof(OB_LISTENTRY) * static_cast<size_t>(last - place));
  table[place] = entry;
}

// Where the next insertion's table comes from: the current one, or a new one
// of `capacity` entries into which the current entries are copied.
struct Storage {
  bool new_table;
  int32_t capacity;
};

// The memory routines' steps: 200 entries at the first insertion, 200 more
// whenever one more entry would not fit.
[[nodiscard]] bool plan_memory_storage(int32_t count, int32_t capacity, Storage* plan) {
  if (count == 0) {
    *plan = {true, kMemoryStep};
  } else if (count + 1 > capacity) {
    if (capacity > std::numeric_limits<int32_t>::max() - kMemoryStep) return false;
    *plan = {true, capacity + kMemoryStep};
  } else {
    *plan = {false, capacity};
  }
  return true;
}

// The heap's growth: doubled whenever one more entry would not fit.
[[nodiscard]] bool plan_heap_storage(int32_t count, int32_t capacity, Storage* plan) {
  if (count + 1 <= capacity) {
    *plan = {false, capacity};
    return true;
  }
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (capacity >= kMax) return false;
  const int32_t grown = capacity < kHeapFirstCapacity ? kHeapFirstCapacity
                        : capacity > kMax / 2         ? kMax
                                                      : capacity * 2;
  *plan = {true, grown};
  return true;
}

// A table that has not been handed to the service yet.
struct TableReleaser {
  OB_SERVICE* service;
  void operator()(OB_LISTENTRY* table) const noexcept {
    ob_table_release(service, kSiteListTag, table, false);
  }
};
using TablePtr = std::unique_ptr<OB_LISTENTRY, TableReleaser>;

// Gives the record the entry's kind, categories and exempt flag.
void set_entry_fields(OB_URLPARTS* parts, uint8_t kind, const OB_TYPES& types, bool exempt) {
  parts->kind = kind;
  parts->cat_lo = types.cat_lo;
  parts->cat_hi = types.cat_hi;
  if (exempt) parts->entry_flags |= kEntryExempt;
}

[[nodiscard]] OB_RC update_site_list(OB_SERVICE* service, char* url, OB_TYPES* types) {
  if (url == nullptr) return OBERRINVALID;
  const uint8_t kind = kind_of(types->control);
  const bool exempt = (types->control & ob_control_bit(OB_CONTROL_EXEMPT)) != 0;
  if (exempt) {
    // An exempt entry keeps the categories the lists give the URL now; the
    // categoriser replaces the set's categories and controls with them.
    OB_URLPARTS scratch{};
    (void)OB_CategorizeUrl(service, url, types, nullptr, 0, &scratch);
  }
  // An entry is read as the list builder reads one: a request meets it
  // whichever way the entry spells its path, and an exemption written with
  // escapes exempts the decoded request (the canonical form is the one that
  // earns an exemption).
  ParsedEntry entry;
  const EntryRead read = ob_read_entry(url, &entry);
  if (read != EntryRead::kKeyed) {
    ob_note(service, "entry \"%s\" is not used: %s", url, ob_entry_refusal(read));
    return OBERRINVURL;
  }
  if (entry.extras.segments_cut) {
    ob_note(service,
            "entry \"%s\" has more than %d path segments: it is read as its first %d, and so "
            "holds everything under them",
            url, OB_MAX_SEGMENTS, OB_MAX_SEGMENTS);
  }
  set_entry_fields(&entry.written, kind, *types, exempt);
  OB_RC rc = add_site_entry(service, &entry.written);
  if (OB_URLPARTS* canonical = entry.canonical(); rc == OBERROK && canonical != nullptr) {
    set_entry_fields(canonical, kind, *types, exempt);
    rc = add_site_entry(service, canonical);
  }
  return rc;
}

// The rest of a site-file line after the URL, trimmed of its line end and
// trailing blanks -- unless it is a single character or begins with a blank
// or a line end, in which case it is taken as it stands. A URL followed by two
// blanks therefore keeps its rest untrimmed, and "exempt" there is read as
// category codes.
std::string_view site_rest(std::string_view rest) {
  auto is_end_or_blank = [](char c) { return c == '\r' || c == '\n' || c == ' '; };
  if (rest.size() <= 1 || is_end_or_blank(rest.front())) return rest;
  while (!rest.empty() && is_end_or_blank(rest.back())) rest.remove_suffix(1);
  return rest;
}

// Fills `types` from one site-file line and cuts the line after its URL, so
// that `line` then holds the URL alone. False when the line adds nothing: a
// comment, a line that begins with a blank or a line end, or one without a
// blank after its URL. The last two are noted: they look like entries.
[[nodiscard]] bool read_site_line(OB_SERVICE* service, char* line, OB_TYPES* types) {
  const std::string_view text(line);
  if (text.empty()) return false;
  const char first = text.front();
  if (first == '#' || first == '\r' || first == '\n') return false;
  if (first == ' ') {
    if (text.find_first_not_of(" \r\n") != std::string_view::npos) {
      ob_note(service, "the line begins with a blank: it is ignored");
    }
    return false;
  }
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    ob_note(service, "no blank and categories (or \"exempt\") after the URL: the line is ignored");
    return false;
  }
  // Terminated for the category scan, which reads a C string.
  char rest[kLineSize];
  copy_truncated(rest, site_rest(text.substr(blank + 1)));
  line[blank] = '\0';

  (void)OB_SetThisControl(types, OB_CONTROL_PATH);
  if (equals_nocase(rest, "exempt")) {
    (void)OB_SetThisControl(types, OB_CONTROL_EXEMPT);
  } else {
    (void)OB_SetThisControl(types, OB_CONTROL_RESTRICT);
    (void)OB_SetCategories(types, rest);
    if (ob_notes_wanted(service)) {
      const CategoryListProblem problem = ob_category_list_problem(rest);
      if (problem.any()) {
        // A rest taken as it stands may end in a line end.
        std::string_view shown = rest;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) {
          shown.remove_suffix(1);
        }
        ob_note(service, "categories \"%.*s\": %s", static_cast<int>(shown.size()), shown.data(),
                problem.text);
      }
    }
  }
  return true;
}

[[nodiscard]] OB_RC process_site_file(OB_SERVICE* service, const char* path) {
  OB_TYPES types;
  OB_InitTypeArea(&types);
  UniqueFile file = ob_open_text(path);
  if (!file) return OBERROPEN;

  OB_RC rc = OBERROK;
  const NotesFile notes(service, path);
  char line[kLineSize];
  uint32_t number = 0;
  // A line longer than the buffer is read in pieces, each piece a line, and
  // a line keeps its line end (site_rest trims it).
  while (ob_read_line(file.get(), line, kFgetsLines)) {
    log_detail_unsigned("OB_ProcessSiteFile: ", ++number);
    ob_notes_line(service);
    (void)OB_ClearTypes(&types);
    if (!read_site_line(service, line, &types)) continue;
    // The update gets a copy of the URL: the categoriser may replace its text
    // with a resolved name, and the log should show the URL as read.
    char url[kLineSize];
    copy_truncated(url, line);
    if (OB_UpdateSiteList(service, url, &types) != OBERROK) {
      rc = OBERRINVURL;
      log_detail_text("OB_ProcessSiteFile: invalid url: ", line);
    }
  }
  return rc;
}

}  // namespace

OB_RC add_site_entry(OB_SERVICE* service, OB_URLPARTS* parts) {
  const int32_t count = service->site_count;
  if (count == std::numeric_limits<int32_t>::max()) return OBERRNOSTORE;

  const bool memory = (service->engine_flags & kFlagMemoryRoutines) != 0;
  Storage plan;
  if (!(memory ? plan_memory_storage(count, service->site_capacity, &plan)
               : plan_heap_storage(count, service->site_capacity, &plan))) {
    return OBERRNOSTORE;
  }

  OB_LISTENTRY* table = service->site_table;
  TablePtr fresh(nullptr, TableReleaser{service});
  if (plan.new_table) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%s%2.2d", kSiteListTag, g_next_site_tag.load() == 0 ? 1 : 0);
    fresh.reset(ob_table_alloc(service, tag, static_cast<size_t>(plan.capacity)));
    if (!fresh) return OBERRNOSTORE;
    if (count > 0)
      std::memcpy(fresh.get(), table, sizeof(OB_LISTENTRY) * static_cast<size_t>(count));
    table = fresh.get();
  }

  build_key(parts, OB_MAX_SEGMENTS, nullptr);
  const int32_t added = put_entry(parts, table, count);
  if (added > count) move_into_place(table, count);

  if (fresh) {
    free_site_list(service);
    table = fresh.release();
  }
  g_next_site_tag.fetch_xor(1);
  service->site_table = table;
  service->site_count = added;
  service->site_capacity = plan.capacity;
  return OBERROK;
}

int32_t put_entry(OB_URLPARTS* parts, OB_LISTENTRY* table, int32_t count) {
  const int32_t at = lower_bound(table, count, parts->key);
  if (at < count && std::memcmp(table[at].key, parts->key, kListKeySize) == 0) {
    write_entry(table[at], *parts);
    return count;
  }
  write_entry(table[count], *parts);
  return count + 1;
}

int sort_site_table(OB_URLPARTS* /*parts*/, OB_LISTENTRY* table, int32_t count) {
  if (count > 1)
    std::qsort(table, static_cast<size_t>(count), sizeof(OB_LISTENTRY), compare_entry_keys);
  return 1;
}

int compare_entry_keys(const void* a, const void* b) {
  return std::memcmp(static_cast<const OB_LISTENTRY*>(a)->key,
                     static_cast<const OB_LISTENTRY*>(b)->key, kListKeySize);
}

void free_site_list(OB_SERVICE* service) {
  ob_table_release(service, kSiteListTag, service->site_table, false);
  service->site_table = nullptr;
  service->site_count = 0;
  service->site_capacity = 0;
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_ProcessSiteFile(OB_SERVICE* service, const char* path) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_ProcessSiteFile");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = process_site_file(service, path);
  return ob_returned(kUnit, "OB_ProcessSiteFile", rc);
}

OB_RC OB_UpdateSiteList(OB_SERVICE* service, char* url, OB_TYPES* types) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_UpdateSiteList");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = ob_check_types_tag(types);
  if (rc == OBERROK) rc = update_site_list(service, url, types);
  return ob_returned(kUnit, "OB_UpdateSiteList", rc);
}
