// Reading control list files for the tools: the whole file in memory, its
// count and entries decoded with the engine's own format constants, and the
// check value computed with the engine's own CRC code, so a tool's reading of
// a file can only differ from the loader's where it says why.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "crc32.h"
#include "listformat.h"
#include "obkey.h"
#include "toolkit.h"

using namespace obrix;

namespace vetter {

// Loads a list file into memory and answers questions about it from the raw bytes. read_list_file
// copies the count as the file states it without comparing it to the size, so a caller checks
// complete() before using entry(), computed_check_value() or url_entries(), which index the bytes
// unchecked. shortfall() and surplus() put the two ways size and needed() can disagree into words.
static_assert(kListKeySize == ::kListKeySize);

// The count is widened to 64 bits before multiplying, so a count near the 32-bit limit cannot wrap
// into a small size.
uint64_t ListFile::needed() const { return kListCountSize + uint64_t{count} * kListEntrySize; }

bool ListFile::complete() const {
  return bytes.empty() || (bytes.size() >= kListCountSize && bytes.size() >= needed());
}

std::string ListFile::shortfall() const {
  const uint64_t size = bytes.size();
  if (size > 0 && size < kListCountSize) {
    return "the file is " + std::to_string(size) + " bytes, too short for its 4-byte entry count";
  }
  if (complete()) return "";
  // Rounds up, so an entry cut short counts as missing: one byte too few gives 1.
  const uint64_t missing = (needed() - size + kListEntrySize - 1) / kListEntrySize;
  return "the count says " + std::to_string(count) + " entries, " + std::to_string(needed()) +
         " bytes, but the file holds " + std::to_string(size) +
         " bytes (entries missing: " + std::to_string(missing) + ")";
}

std::string ListFile::surplus() const {
  // An empty file is complete yet smaller than needed(), so the size test also keeps the
  // subtraction below from wrapping.
  if (!complete() || bytes.size() <= needed()) return "";
  return std::to_string(bytes.size() - needed()) +
         " bytes after the last entry are not part of the list";
}

OB_LISTENTRY ListFile::entry(size_t i) const {
  OB_LISTENTRY e;
  std::memcpy(&e, bytes.data() + kListCountSize + i * kListEntrySize, sizeof e);
  return e;
}

uint32_t ListFile::computed_check_value() const {
  uint32_t crc = crc32_init();
  crc = crc32_add(bytes.data(), kListCountSize, crc);
  // Skips the ID line, which stores the check value itself. The length stops at needed(), leaving
  // surplus bytes out; a count of 0 would make it wrap.
  crc = crc32_add(bytes.data() + kListCountSize + kListEntrySize,
                  static_cast<size_t>(needed()) - kListCountSize - kListEntrySize, crc);
  return crc32_term(crc);
}

size_t ListFile::url_entries() const {
  size_t n = 0;
  for (size_t i = 1; i < count; ++i) n += is_date_entry(entry(i)) ? 0 : 1;
  return n;
}

bool read_list_file(const std::string& path, ListFile* list, std::string* error) {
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
  // With fewer bytes than a count the 0 set above stays, even when the caller reuses a ListFile.
  if (got >= kListCountSize) std::memcpy(&list->count, list->bytes.data(), kListCountSize);
  return true;
}

// Without the leading :: these would call themselves.
uint32_t id_serial(const OB_LISTENTRY& id) { return ::id_serial(id); }
uint32_t id_check_value(const OB_LISTENTRY& id) { return ::id_check_value(id); }

bool is_date_entry(const OB_LISTENTRY& e) {
  // Built once, on the first call, because url_entries() asks for every entry.
  static const std::array<uint8_t, kListKeySize> date_key = [] {
    std::array<uint8_t, kListKeySize> key;
    ob_key(kDateInfoText, key.data());
    return key;
  }();
  return std::memcmp(e.key, date_key.data(), kListKeySize) == 0;
}

}  // namespace vetter
