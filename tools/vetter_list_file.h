// A control list file as `vetter list verify` and `vetter list dump` read it:
// the whole file in memory, its count and entries decoded in one place, and
// the few ways the tools write a key or a date.
//
// The tools read the file themselves, not through the engine's loader, so
// that they can say which entry is wrong and show files the loader refuses.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listformat.h"
#include "obkey.h"
#include "obrix.h"
#include "vetter_commands.h"

namespace vetter {

struct ListFile {
  std::vector<char> bytes;  // the whole file
  uint32_t count = 0;       // the entry count it states (ID line included)

  // Bytes the stated count needs: the count itself and count entries.
  uint64_t needed() const { return kListCountSize + uint64_t{count} * kListEntrySize; }
  // Whether every stated entry is in the file. An empty file is, as the
  // loader reads it: a count of 0.
  bool complete() const {
    return bytes.empty() || (bytes.size() >= kListCountSize && bytes.size() >= needed());
  }
  // What the file lacks for its count, in words; empty when complete().
  std::string shortfall() const {
    const uint64_t size = bytes.size();
    if (size > 0 && size < kListCountSize) {
      return "the file is " + std::to_string(size) + " bytes, too short for its 4-byte entry count";
    }
    if (complete()) return "";
    const uint64_t missing = (needed() - size + kListEntrySize - 1) / kListEntrySize;
    return "the count says " + std::to_string(count) + " entries, " + std::to_string(needed()) +
           " bytes, but the file holds " + std::to_string(size) +
           " bytes (entries missing: " + std::to_string(missing) + ")";
  }
  // Bytes past the last entry, which no loader reads, in words; empty when none.
  std::string surplus() const {
    if (!complete() || bytes.size() <= needed()) return "";
    return std::to_string(bytes.size() - needed()) +
           " bytes after the last entry are not part of the list";
  }
  // Entry i (0 is the ID line); i < count and complete().
  OB_LISTENTRY entry(size_t i) const {
    OB_LISTENTRY e;
    std::memcpy(&e, bytes.data() + kListCountSize + i * kListEntrySize, sizeof e);
    return e;
  }
};

// Reads `path` whole into `list`. False with `error` set when it cannot be read.
inline bool read_list_file(const std::string& path, ListFile* list, std::string* error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  struct stat st {};
  if (!file || fstat(fileno(file.get()), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a folder, not a list file";
    return false;
  }
  list->bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = std::fread(list->bytes.data(), 1, list->bytes.size(), file.get());
  if (std::ferror(file.get())) {
    *error = path + ": read error: " + std::strerror(errno);
    return false;
  }
  list->bytes.resize(got);  // the file may have shrunk since fstat
  list->count = 0;
  if (got >= kListCountSize) std::memcpy(&list->count, list->bytes.data(), kListCountSize);
  return true;
}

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

// The date entry's key.
inline std::array<uint8_t, kListKeySize> date_key() {
  std::array<uint8_t, kListKeySize> key;
  ob_key(kDateInfoText, key.data());
  return key;
}

inline bool is_date_entry(const OB_LISTENTRY& e, const std::array<uint8_t, kListKeySize>& key) {
  return std::memcmp(e.key, key.data(), kListKeySize) == 0;
}

// Checks the list `file` exactly as `vetter list verify` does: the engine's
// own loader on a fresh service, and a reading of the file that says in words
// why it would be refused. Notes and faults go to standard error through
// `self`, naming the file `path` (the name the user gave a copy, say). True
// when the engine loads it and nothing is wrong, with `summary` set to the
// detail of verify's OK line.
bool verify_list(const Command& self, const std::string& file, const std::string& path,
                 std::string* summary);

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
