// `vetter list info FILE`: what a control list is, in a few lines.
//
// Serial, check value and count come from the file itself; whether it loads,
// its date and its age come from the engine (its loader and its age queries),
// so the answer is the one the engine would give.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "obrix.h"
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_engine.h"
#include "vetter_list_file.h"

namespace vetter {
namespace {

// Reports on one list from two independent readings: the raw entries held in a ListFile, and the
// engine's own load of the same path into a fresh service. Lines are printed as each fact is
// learned, so an early return leaves a shorter report behind. The category counts at the end use
// the raw entries again, so they appear even for a list the engine refuses.
constexpr char kHelp[] = R"(
Prints a control list's serial, check value, entry count, whether the engine
loads it, its date and age in days (from its date entry), and how many
entries each category has (an entry with several categories counts for each).

Exit status: 0 printed (also for a list the engine refuses: "loads" says so);
1 FILE cannot be read; 2 bad command line.
)";

int run_info(const Command& self, CommandArgs args) {
  std::string path;
  ListFile list;
  if (auto status = read_list_argument(self, args, &path, &list)) return *status;

  std::printf("file         %s\n", path.c_str());
  std::printf("entries      %" PRIu32 " (ID line included)\n", list.count);
  // Stops before any entry is read, since the count promises entries the file does not hold. The
  // status is still 0: "no" is an answer here, not a failure.
  if (!list.complete()) {
    std::printf("loads        no: %s\n", list.shortfall().c_str());
    return kExitOk;
  }
  // A count of 0 means there is no ID line to read.
  if (list.count > 0) {
    const OB_LISTENTRY id = list.entry(0);
    std::printf("serial       %" PRIu32 "\n", id_serial(id));
    std::printf("check value  0x%08" PRIx32 "\n", id_check_value(id));
  }

  std::unique_ptr<OB_SERVICE, ServiceDeleter> service(OB_Init());
  if (!service) {
    complain(self, "out of memory");
    return kExitFailed;
  }
  const OB_RC loaded = OB_LoadControlList(service.get(), nullptr, path.c_str());
  std::printf("loads        %s (%s)\n", loaded == OBERROK ? "yes" : "no", OBLogRtnCodes(loaded));
  uint32_t date = 0;
  int32_t days = 0;
  // The age queries are asked only after a successful load, so a refused list also ends in "none
  // found".
  if (loaded == OBERROK && OB_ControlListAgeEx(service.get(), &date) == OBERROK &&
      OB_ControlListAge(service.get(), &days) == OBERROK) {
    std::printf("date         %s (%" PRIu32 ")\n", utc_date(date).c_str(), date);
    std::printf("age          %" PRId32 " days\n", days);
  } else {
    std::printf("date         none found\n");
  }

  const std::vector<Category> table = category_table();
  uint64_t per_category[OB_NUM_CATEGORIES] = {};
  uint64_t uncategorised = 0;
  for (size_t i = 1; i < list.count; ++i) {
    const OB_LISTENTRY e = list.entry(i);
    // A date entry keeps its epoch in cat_lo, which would otherwise be counted as category bits.
    if (is_date_entry(e)) continue;
    bool any = false;
    for (int c = 0; c < OB_NUM_CATEGORIES; ++c) {
      // Either half may match. An entry in two categories adds 1 to both, so three entries can
      // total 4.
      if ((e.cat_lo & table[c].cat_lo) || (e.cat_hi & table[c].cat_hi)) {
        ++per_category[c];
        any = true;
      }
    }
    // Bits that match no table row land here too, not just entries with no bits set.
    if (!any) ++uncategorised;
  }
  std::printf("per category\n");
  for (int c = 0; c < OB_NUM_CATEGORIES; ++c) {
    if (per_category[c] == 0) continue;
    std::printf("  %s  %-22s %" PRIu64 "\n", table[c].code.c_str(), table[c].name.c_str(),
                per_category[c]);
  }
  if (uncategorised > 0) std::printf("  -   %-22s %" PRIu64 "\n", "(none)", uncategorised);
  return kExitOk;
}

}  // namespace

const Command kListInfo{
    "list info", "FILE",   "summarise a control list: serial, date, age, entries per category",
    kHelp,       run_info,
};

}  // namespace vetter
