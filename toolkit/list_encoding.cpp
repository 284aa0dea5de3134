// Encoding control lists for the tools: a URL into its entry's key and kind,
// and a finished set of entries into a list file.
//
// A URL is parsed once, into a work area reused for every URL of a list (the
// parsed record is large, and lists hold millions of lines); its key and its
// kind both come from that one parse, through the engine's key builder and
// URL classifier. The file is written by the engine's list writer, so a list
// the tools build is byte for byte what the loader checks.
#include <cstring>

#include "listwriter.h"
#include "obdigest.h"
#include "obprsurl.h"
#include "toolkit.h"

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
  OB_URLPARTS parts;  // zeroed per use
  ObUrlExtras extras;
};

UrlKeyer::UrlKeyer() : work_(std::make_unique<Work>()) {}
UrlKeyer::~UrlKeyer() = default;

const char* UrlKeyer::key(const char* url, size_t length, OB_LISTENTRY* entry) {
  if (std::memchr(url, '\0', length) != nullptr) return "a NUL byte in the URL";
  OB_URLPARTS& parts = work_->parts;
  std::memset(&parts, 0, sizeof parts);
  obprsurl(&parts, url, &work_->extras);
  if (parts.host[0] == '\0') return "no host in the URL";
  entry->kind = kind_of(ob_url_form(parts));
  obdigest(&parts, OB_MAX_SEGMENTS, nullptr);
  std::memcpy(entry->key, parts.key, sizeof entry->key);
  return nullptr;
}

bool UrlKeyer::host_converted() const { return work_->extras.host_converted; }
const char* UrlKeyer::host() const { return work_->parts.host; }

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

std::string list_folder_of(const std::string& path) { return directory_of(path); }
void sync_list_folder_of(const std::string& path) { sync_directory_of(path); }

}  // namespace vetter
