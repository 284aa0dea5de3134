// `vetter list verify`: would the engine load this control list, and if not,
// why not.
//
// The verdict is the engine's own: the file is loaded with OB_LoadControlList
// on a fresh service, so no second copy of the loader's rules can drift from
// it. The file is also read here, to say in words what the loader only
// answers with a code: which entry is out of order, how the count compares
// with the file's size, the stored and the computed check value. Anything
// the loader would refuse, or that this reading finds wrong, fails.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "obrix.h"
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_list_file.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"(
Checks FILE as the engine loads it: the entry count against the file's size,
keys in strictly ascending order from the ID line on, and the check value
(CRC-32 of the count and every entry after the ID line) against the one the
ID line stores. The file is loaded with the engine's own loader as well.

Output: for a list the engine loads, one line on standard output:
  FILE: OK: N entries (ID line included), serial S, check value 0x..., date D (EPOCH)
and notes on standard error for what loads but looks wrong (bytes after the
last entry, no date entry). For a list refused, the reasons on standard
error, each naming FILE, for example
  FILE: entry 7 is out of order: key ... is not above entry 6's key ...
  FILE: check value: stored 0x..., computed 0x...
and the engine loader's answer ("the engine's loader refuses it: OBERRINVALID").

Files the engine would load but that would let every URL through are
refused too: an empty file, a count of 0 (a file of zeros, say), and a list
with no URL entries (only the ID line and the date entry).

Exit status: 0 the engine loads the list and it lists URLs; 1 it does not,
or FILE cannot be read; 2 bad command line.
)";

struct Report {
  std::vector<std::string> faults;  // the engine would refuse the list for these
  std::vector<std::string> notes;   // it loads, but these look wrong
};

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
  return text;
}

// Keys must rise strictly from the ID line on; the first entry that does not
// is named, and how many do not in all.
void check_order(const ListFile& list, Report* report) {
  size_t misplaced = 0;
  std::string first;
  OB_LISTENTRY previous = list.entry(0);
  for (size_t i = 1; i < list.count; ++i) {
    OB_LISTENTRY e = list.entry(i);
    int order = std::memcmp(e.key, previous.key, kListKeySize);
    if (order <= 0 && misplaced++ == 0) {
      first = order == 0 ? "entries " + std::to_string(i - 1) + " and " + std::to_string(i) +
                               " have the same key " + key_hex(e.key)
                         : "entry " + std::to_string(i) + " is out of order: key " +
                               key_hex(e.key) + " is not above entry " + std::to_string(i - 1) +
                               "'s key " + key_hex(previous.key);
    }
    previous = e;
  }
  if (misplaced > 1) first += " (" + std::to_string(misplaced) + " entries out of order in all)";
  if (misplaced > 0) report->faults.push_back(first);
}

void check_value(const ListFile& list, Report* report) {
  const uint32_t crc = list.computed_check_value();
  uint32_t stored = id_check_value(list.entry(0));
  if (crc != stored) {
    report->faults.push_back("check value: stored " + hex32(stored) + ", computed " + hex32(crc));
  }
}

// Reads the file and says what is wrong with it; `summary` gets the OK line's
// detail when nothing is, and `urls` the count of URL entries.
void examine(const ListFile& list, Report* report, std::string* summary, size_t* urls) {
  if (!list.complete()) {
    report->faults.push_back(list.shortfall());
    return;
  }
  // The loader takes an empty file, or a count of 0 (a file of zeros, as a
  // crash can leave), as a list with no entries, and the engine then lets
  // every URL through: neither is a list.
  if (list.count == 0) {
    report->faults.push_back(list.bytes.empty()
                                 ? "an empty file, not a list: no ID line, no entries"
                                 : "the entry count is 0: no ID line, not a list");
    return;
  }
  if (std::string surplus = list.surplus(); !surplus.empty()) report->notes.push_back(surplus);
  check_order(list, report);
  check_value(list, report);

  const OB_LISTENTRY id = list.entry(0);
  *urls = list.url_entries();
  // Loaded, it would block nothing.
  if (*urls == 0) {
    report->faults.push_back("no URL entries, only the ID line" +
                             std::string(list.count > 1 ? " and the date entry" : "") +
                             ": it would let every URL through");
  }
  *summary = std::to_string(list.count) + " entries (ID line included), serial " +
             std::to_string(id_serial(id)) + ", check value " + hex32(id_check_value(id));
  for (size_t i = 1; i < list.count; ++i) {
    OB_LISTENTRY e = list.entry(i);
    if (is_date_entry(e)) {
      *summary += ", date " + utc_date(e.cat_lo) + " (" + std::to_string(e.cat_lo) + ")";
      return;
    }
  }
  report->notes.push_back("no date entry: the list's age cannot be told");
}

// The engine's own loader on a fresh service.
OB_RC engine_load(const std::string& path) {
  std::unique_ptr<OB_SERVICE, OB_RC (*)(OB_SERVICE*)> service(OB_Init(), &OB_FreeService);
  if (!service) return OBERRNOSTORE;
  return OB_LoadControlList(service.get(), nullptr, path.c_str());
}

int run_verify(const Command& self, CommandArgs args) {
  std::string path;
  if (!one_file_argument(self, args, &path)) return kExitUsage;
  VerifiedList verified;
  if (!verify_list(self, path, path, &verified)) return kExitFailed;
  std::printf("%s: OK: %s\n", path.c_str(), verified.summary.c_str());
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

}  // namespace

bool verify_list(const Command& self, const std::string& file, const std::string& path,
                 VerifiedList* verified) {
  ListFile list;
  std::string error;
  if (!read_list_file(file, &list, &error)) {
    complain(self, "%s", error.c_str());
    return false;
  }
  Report report;
  examine(list, &report, &verified->summary, &verified->url_entries);
  const OB_RC loaded = engine_load(file);

  for (const std::string& note : report.notes) {
    complain(self, "%s: note: %s", path.c_str(), note.c_str());
  }
  for (const std::string& fault : report.faults) {
    complain(self, "%s: %s", path.c_str(), fault.c_str());
  }
  if (loaded != OBERROK) {
    complain(self, "%s: the engine's loader refuses it: %s", path.c_str(), OBLogRtnCodes(loaded));
    return false;
  }
  if (!report.faults.empty()) {
    complain(self, "%s: refused, though the engine's loader took it", path.c_str());
    return false;
  }
  return true;
}

const Command kListVerify{
    "list verify", "FILE",     "check that the engine loads a control list, and say why not",
    kHelp,         run_verify,
};

}  // namespace vetter
