// What the list commands share beyond the toolkit's reading of a list file
// (ListFile): the few ways they write a key or a date, the verify step that
// `vetter list install` repeats, and reading a command's FILE argument.
//
// The tools read the file themselves, not through the engine's loader, so
// that they can say which entry is wrong and show files the loader refuses.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "obrix.h"
#include "toolkit.h"
#include "vetter_commands.h"

namespace vetter {

// The key as 24 lower-case hex digits.
inline std::string key_hex(const uint8_t (&key)[kListKeySize]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kListKeySize, '0');
  for (size_t i = 0; i < kListKeySize; ++i) {
    out[2 * i] = kDigits[key[i] >> 4];
    out[2 * i + 1] = kDigits[key[i] & 0xF];
  }
  return out;
}

// "2026-01-01 00:00:00 UTC": dates are shown in UTC, so a dump reads the same
// on every machine.
inline std::string utc_date(uint32_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  char text[32];
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return "(no date)";
  }
  return text;
}

// What verify_list tells of a list it accepts.
struct VerifiedList {
  std::string summary;     // the detail of verify's OK line
  size_t url_entries = 0;  // all entries but the ID line and the date entry
};

// Checks the list `file` exactly as `vetter list verify` does: the engine's
// own loader on a fresh service, and a reading of the file that says in words
// why it would be refused. A file the loader takes as a list with no entries,
// or a list with no URL entries, is refused as well: the engine would let
// every URL through. Notes and faults go to standard error through `self`,
// naming the file `path` (the name the user gave a copy, say). True when the
// engine loads it and nothing is wrong, with `verified` filled in.
bool verify_list(const Command& self, const std::string& file, const std::string& path,
                 VerifiedList* verified);

// Reads the list file named by a command's one argument. Nothing when it was
// read, else the exit status to end with (the problem is reported).
inline std::optional<int> read_list_argument(const Command& self, CommandArgs args,
                                             std::string* path, ListFile* list) {
  if (!one_file_argument(self, args, path)) return kExitUsage;
  std::string error;
  if (!read_list_file(*path, list, &error)) {
    complain(self, "%s", error.c_str());
    return kExitFailed;
  }
  return std::nullopt;
}

}  // namespace vetter
