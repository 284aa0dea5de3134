// What the tools take from the engine beyond its public interface, as plain
// functions and types: the category table in words, the engine and daemon
// configuration settings the tools show, reading control list files and
// encoding new ones. It is built on the engine's own units, so a tool reads
// and writes exactly what the engine does, but this header names none of
// their types: a tool includes obrix.h, this header and the wire headers, and
// an engine change behind it changes no tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "obrix.h"

namespace vetter {

// --- The category table -----------------------------------------------------

struct Category {
  uint32_t cat_lo = 0;  // its bit in the low word, or 0
  uint32_t cat_hi = 0;  // its bit in the high word, or 0
  std::string code;     // two letters
  std::string name;     // the display name it has now
};

// The OB_NUM_CATEGORIES rows in table order, the names read under the
// engine's lock (a configuration may rename them at any time).
std::vector<Category> category_table();
// Row of a two-letter code (any case), or -1.
int category_index(std::string_view code);
// "sx,gb" for a set; "-" for none. Bits that are no category follow as one
// 0x... value.
std::string category_codes(uint32_t cat_lo, uint32_t cat_hi);
// "Sex, Gambling" (the current display names); "" for none.
std::string category_names(uint32_t cat_lo, uint32_t cat_hi);

// --- Configurations -----------------------------------------------------------

// Applies the display names ("categoryname" lines) of the engine configuration
// at `path`, process-wide, without loading its lists. False when it cannot
// be read.
bool read_category_names(const std::string& path);

// Where the engine's status mail goes; empty texts for settings not given.
struct MailSettings {
  std::string server, from, primary, secondary;
};
// The mail settings of a service that has read an engine configuration.
MailSettings mail_settings(const OB_SERVICE& service);

// The engine configuration vetterd loads for the daemon configuration at
// `daemon_conf`: its url_obrixconfig value, read with vetterd's own line
// syntax, else the file at the daemon's fixed path.
std::string engine_config_of(const std::string& daemon_conf);

// --- Checking a configuration ---------------------------------------------

// A line the engine reads otherwise than written: dropped, or read more
// widely than it says.
struct ConfigNote {
  std::string file;
  long line = 0;
  std::string text;
};
struct ConfigCheck {
  std::vector<ConfigNote> notes;  // in the order the engine read the lines
  bool loaded = false;            // the engine would run on it
  std::string status;             // the engine's status text (why it would not)
};
// Loads the engine configuration at `path`, and the files it names, as the
// daemon loads them, into a service of its own, and gathers the notes the
// engine's readers make on the way. Applies its category display names
// process-wide, as read_category_names does.
ConfigCheck check_engine_config(const std::string& path);

// --- URLs ------------------------------------------------------------------

// The host of a URL as the engine's parser reads it for its lookups: upper
// case, without port or trailing dots, an address in its one canonical form.
// `address` is true for an IP address (dotted, short numeric or IPv6), the
// hosts the address-URL rule refuses.
struct UrlHost {
  std::string host;
  bool address = false;
};
UrlHost url_host(const std::string& url);

// --- Control list files: reading ------------------------------------------

inline constexpr size_t kListKeySize = sizeof(OB_LISTENTRY{}.key);

// A control list file read whole; its count and entries decoded here.
struct ListFile {
  std::vector<char> bytes;  // the whole file
  uint32_t count = 0;       // the entry count it states (ID line included)

  // Bytes the stated count needs: the count itself and count entries.
  uint64_t needed() const;
  // Whether every stated entry is in the file. An empty file is, as the
  // loader reads it: a count of 0.
  bool complete() const;
  // What the file lacks for its count, in words; empty when complete().
  std::string shortfall() const;
  // Bytes past the last entry, which no loader reads, in words; empty when none.
  std::string surplus() const;
  // Entry i (0 is the ID line); i < count and complete().
  OB_LISTENTRY entry(size_t i) const;
  // The check value the loader computes; count > 0 and complete().
  uint32_t computed_check_value() const;
  // The entries that list URLs: all but the ID line and the date entry;
  // complete().
  size_t url_entries() const;
};

// Reads `path` whole into `list`. False with `error` set when it cannot be read.
bool read_list_file(const std::string& path, ListFile* list, std::string* error);

// The serial and the stored check value of the ID line.
uint32_t id_serial(const OB_LISTENTRY& id);
uint32_t id_check_value(const OB_LISTENTRY& id);
// Whether `e` is the date entry (its cat_lo is then the list's date).
bool is_date_entry(const OB_LISTENTRY& e);

// --- Control list files: encoding -------------------------------------------

// Keys URLs as list entries, read the way the engine reads a list entry (a
// scheme only at the start, a bare IPv6 address bracketed, a query refused):
// each URL is parsed once by the engine's parser, keyed with its whole path
// and given the kind the engine's classifier gives it, so each entry sits
// under exactly the key a lookup of that URL builds. A URL whose canonical
// form (escapes decoded, fragment dropped, dot segments resolved) differs
// gets a second entry under that form's key, which lookups try too.
// One keyer is reused for a whole list: its work area is large.
class UrlKeyer {
 public:
  UrlKeyer();
  ~UrlKeyer();
  UrlKeyer(const UrlKeyer&) = delete;
  UrlKeyer& operator=(const UrlKeyer&) = delete;

  // Sets the key and kind of entries[0] for `url` (`length` bytes,
  // terminated at url[length]) and, when its canonical form differs, of
  // entries[1] (the same kind). Returns how many were set, 1 or 2; 0 when the
  // URL cannot be keyed, with `reason` set to why.
  size_t key(const char* url, size_t length, OB_LISTENTRY entries[2], const char** reason);
  // Whether the URL last refused was refused for its query.
  bool refused_query() const;
  // Whether the host of the URL last keyed was written in Unicode, and the
  // ASCII form it was keyed in.
  bool host_converted() const;
  const char* host() const;

 private:
  struct Work;
  std::unique_ptr<Work> work_;
};

// Sorts entries[from..] by key and merges those of one key, as
// write_control_list does (categories and flags joined, the first one's kind
// kept), leaving the entries before `from` as they are; returns how many were
// merged away. entries[from..unsorted) must be the result of such a merge
// already: only the rest is sorted, then merged in. A tool merges as it
// reads, so its memory follows the entries kept rather than the lines read.
size_t merge_list_entries(std::vector<OB_LISTENTRY>* entries, size_t from, size_t unsorted);

// Adds the date entry for `date` to `entries`, sorts them by key merging those
// of one key (categories and flags joined, the first one's kind kept;
// *merged counts those merged away), and writes the list with its ID line
// (`serial`, check value) to `path` through a temporary file renamed into
// place. False with `error` set when nothing was written.
bool write_control_list(const std::string& path, uint32_t serial, uint32_t date,
                        std::vector<OB_LISTENTRY>* entries, size_t* merged, std::string* error);

// Whether a list may be written to `path`: it names nothing, or a regular
// file (a list is renamed into place, which would replace a device node, a
// pipe or a symbolic link itself). False with `error` saying what it is.
// write_control_list checks this too; a tool checks first to fail early.
bool list_output_allowed(const std::string& path, std::string* error);

// The folder a list is renamed into, and making such a rename last over a
// crash: the list writer's own, for installing a list the same way.
std::string list_folder_of(const std::string& path);
void sync_list_folder_of(const std::string& path);

}  // namespace vetter
