// Encoding control lists for the tools: a URL into its entry's key and kind,
// and a finished set of entries into a list file.
//
// A URL is read once, as the engine reads a list entry, into a work area
// reused for every URL of a list (the parsed records are large, and lists
// hold millions of lines); its keys and its kind all come from that one
// parse, through the engine's entry reader and URL classifier. The file is written by the engine's
// list writer, so a list the tools build is byte for byte what the loader checks.
#include <cstring>

#include "listwriter.h"
#include "obentry.h"
#include "toolkit.h"

using namespace obrix;

namespace vetter {
namespace {

// Entry kinds, by the form the engine's URL classifier gives.
constexpr uint8_t kKindSite = 1;
constexpr uint8_t kKindUrl = 2;
constexpr uint8_t kKindPath = 3;

uint8_t kind_of(int form) {
  return form == OB_CONTROL_SITE ? kKindSite : form == OB_CONTROL_URL ? kKindUrl : kKindPath;
}

}  // namespace

struct UrlKeyer::Work {
  ParsedEntry entry;
  EntryRead last = EntryRead::kKeyed;
};

UrlKeyer::UrlKeyer() : work_(std::make_unique<Work>()) {}
UrlKeyer::~UrlKeyer() = default;

size_t UrlKeyer::key(const char* url, size_t length, OB_LISTENTRY entries[2], const char** reason) {
  if (std::memchr(url, '\0', length) != nullptr) {
    work_->last = EntryRead::kNoHost;
    *reason = "a NUL byte in the URL";
    return 0;
  }
  ParsedEntry& entry = work_->entry;
  work_->last = ob_read_entry(url, &entry);
  if (work_->last != EntryRead::kKeyed) {
    *reason = ob_entry_refusal(work_->last);
    return 0;
  }
  entries[0].kind = kind_of(ob_url_form(entry.written));
  std::memcpy(entries[0].key, entry.written.key, sizeof entries[0].key);
  const OB_URLPARTS* canonical = entry.canonical();
  if (canonical == nullptr) return 1;
  entries[1].kind = entries[0].kind;
  std::memcpy(entries[1].key, canonical->key, sizeof entries[1].key);
  return 2;
}

bool UrlKeyer::refused_query() const { return work_->last == EntryRead::kQuery; }
bool UrlKeyer::host_converted() const { return work_->entry.extras.host_converted; }
const char* UrlKeyer::host() const { return work_->entry.written.host; }

size_t merge_list_entries(std::vector<OB_LISTENTRY>* entries, size_t from, size_t unsorted) {
  return sort_and_merge_entries(entries, from, unsorted);
}

bool write_control_list(const std::string& path, uint32_t serial, uint32_t date,
                        std::vector<OB_LISTENTRY>* entries, size_t* merged, std::string* error) {
  // No URL can take the date entry's key: parsed keys are upper case, the
  // date text is not.
  entries->push_back(date_entry(date));
  *merged = sort_and_merge_entries(entries);
  if (entries->size() >= UINT32_MAX) {
    *error = std::to_string(entries->size()) + " entries are more than a list file can count";
    return false;
  }
  return write_file_atomically(path, encode_control_list(serial, *entries), error);
}

bool list_output_allowed(const std::string& path, std::string* error) {
  return replaceable_by_file(path, error);
}

std::string list_folder_of(const std::string& path) { return directory_of(path); }
void sync_list_folder_of(const std::string& path) { sync_directory_of(path); }

}  // namespace vetter
