// The user file ("obconfig"): groups, users and client address ranges, one
// per line, read into the policy store.
//
//     group staff office
//     user user1 staff,guests
//     ipaddr 10.0.0.1-10.0.0.254 staff
//
// Each line is cut into its first three whitespace-separated words (keyword,
// name, list); further words are ignored. Nothing a line says stops the
// reading: a line that does not parse is logged or stored as the rules below
// say, and the results of the adds are not reported to the caller. The
// service handle is not checked here; every add checks it.
//
// Lines hold at most 1023 characters; the rest of a longer line is read as a
// line of its own. A line of exactly 1023 characters is one line: its line
// end is not taken for an empty line after it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "linereader.h"
#include "merged_policies.h"
#include "notes.h"
#include "oblog.h"
#include "obpolicy.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "obconfig";

constexpr size_t kLineSize = 1024;       // 1023 characters and a terminator
constexpr size_t kAddressPartSize = 32;  // each side of a range: 31 characters

constexpr char kOpenFailed[] = "Obrix - Unable to open User File";
constexpr char kDefault[] = "default";

// A word as a terminated text for the store's entry points.
struct Word {
  explicit Word(std::string_view word) { copy_truncated(text, word); }
  char text[kLineSize];
};

// Notes on a range that holds other clients than it says: a side that is no
// dotted address (an octet above 255, a "/bits" suffix, a missing side) is
// read as 255.255.255.255, so the range runs to the last address there is,
// or holds that address alone.
void check_range(OB_SERVICE* service, const char* range, const char* first, const char* last) {
  if (!ob_notes_wanted(service)) return;
  const uint32_t from = ob_address_value(first), to = ob_address_value(last);
  for (const char* side : {first, last}) {
    if (ob_address_value(side) != 0xFFFFFFFFu || std::strcmp(side, "255.255.255.255") == 0) {
      continue;
    }
    char held[48] = "no client";
    if (from <= to) {
      std::snprintf(held, sizeof held, "%u.%u.%u.%u-%u.%u.%u.%u", from >> 24, (from >> 16) & 0xFFu,
                    (from >> 8) & 0xFFu, from & 0xFFu, to >> 24, (to >> 16) & 0xFFu,
                    (to >> 8) & 0xFFu, to & 0xFFu);
    }
    ob_note(service,
            "address range \"%s\": \"%s\" is no dotted address (FIRST-LAST, each a.b.c.d up "
            "to 255) and is read as 255.255.255.255: the range holds %s",
            range, side, held);
    return;
  }
  if (from > to) {
    ob_note(service, "address range \"%s\" begins after it ends: it holds no client", range);
  }
}

// "ipaddr <first>-<last> [groups]"
void add_range(OB_SERVICE* service, std::string_view range, std::string_view list) {
  // Split at the first "-"; a word that begins with one leaves both sides empty.
  // (Empty sides are cut from the word, never default-made: copy_truncated
  // hands their data pointer to memcpy.)
  std::string_view before = range, after = range.substr(range.size());
  const size_t dash = range.find('-');
  if (dash == 0) {
    before = after;
  } else if (dash != std::string_view::npos) {
    before = range.substr(0, dash);
    after = range.substr(dash + 1);
  }
  char first[kAddressPartSize], last[kAddressPartSize];
  copy_truncated(first, before);
  copy_truncated(last, after);

  const Word range_text(range);
  const bool malformed = first[0] == '\0' || last[0] == '\0';
  if (malformed) log_unit_text(kUnit, "Malformed ip address: ", range_text.text);
  check_range(service, range_text.text, first, last);
  // A malformed range keeps an empty group list: it gets one group with an
  // empty name rather than "default". An empty side counts as
  // 255.255.255.255, as inet_addr gives for text that is not an address.
  const Word groups(list.empty() && !malformed ? std::string_view(kDefault) : list);
  (void)OB_AddIP_Range(service, first, last, groups.text);
}

void process_line(OB_SERVICE* service, std::string_view line) {
  const std::string_view keyword = next_word(line);
  const std::string_view name = next_word(line);
  const std::string_view list = next_word(line);
  if (!keyword.empty() && keyword.front() == '#') return;

  if (equals_nocase(keyword, "group")) {
    const Word group(name), policy(list.empty() ? std::string_view(kDefault) : list);
    // A repeated name is refused (kGroupExists): the first definition stays.
    if (OB_CreateGroup(service, group.text, policy.text) == kGroupExists) {
      ob_note(service, "group \"%s\" was defined before: this line is ignored", group.text);
    }
  } else if (equals_nocase(keyword, "user")) {
    const Word user(name), groups(list.empty() ? std::string_view(kDefault) : list);
    (void)OB_AddUser(service, user.text, groups.text);
  } else if (equals_nocase(keyword, "ipaddr")) {
    add_range(service, name, list);
  } else {
    const Word unknown(keyword);
    log_unit_text(kUnit, "Process User File: Unknown parm", unknown.text);
    if (!keyword.empty()) {
      ob_note(service, "unknown keyword \"%s\" (group, user, ipaddr): the line is ignored",
              unknown.text);
    }
  }
}

}  // namespace

}  // namespace obrix

using namespace obrix;

int OB_ProcessUserFile(OB_SERVICE* service, const char* path, char* status,
                       size_t status_size) OB_NOEXCEPT {
  UniqueFile file = ob_open_text(path);
  if (!file) {
    if (status != nullptr) copy_truncated(status, status_size, kOpenFailed);
    return -1;
  }
  const NotesFile notes(service, path);
  const PolicyReading reading(service);
  char line[kLineSize];
  while (ob_read_line(file.get(), line)) {
    ob_notes_line(service);
    process_line(service, line);
  }
  return 0;
}
