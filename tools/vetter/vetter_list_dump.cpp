// `vetter list dump`: every entry of a control list file as a line of text.
//
// A dump shows the file as it is, so that a list can be compared, searched
// and explained; it does not judge order or the check value (that is
// `vetter list verify`). It refuses only a file too short for the entries its
// count states, since those entries are not there to show.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "obrix.h"
#include "toolkit.h"
#include "vetter_commands.h"
#include "vetter_list_file.h"

namespace vetter {
namespace {

constexpr char kHelp[] = R"(
Prints every entry of the control list FILE on standard output, in file
order, one line each:
  count N                   the entry count (ID line included)
  id serial=S crc=0x...     the ID line: serial number and stored check value
                            (and key=... when its key is not all zero)
  date D epoch=E key=K kind=N flags=0x..
                            the date entry: the list's date in UTC, and in
                            seconds since 1970
  KEY CODES kind=N flags=0x..
                            any other entry: its 12-byte key as 24 hex digits,
                            its category codes comma-separated ("-" for none;
                            bits of no category as one 0x... value), its kind
                            (1 host, 2 file, 3 path) and its flags (0x1
                            exempt, 0x2 kept by every filtered load)
Any entry whose reserved bytes are not zero gets reserved=0x.... at its end.
Bytes after the last entry are noted on standard error.

Exit status: 0 printed; 1 FILE cannot be read, is shorter than its count
says, or the output cannot be written; 2 bad command line.
)";

void print_tail(const OB_LISTENTRY& e) {
  std::printf(" kind=%u flags=0x%02x", e.kind, e.flags);
  if (e.reserved != 0) std::printf(" reserved=0x%04x", e.reserved);
  std::putchar('\n');
}

int run_dump(const Command& self, CommandArgs args) {
  std::string path;
  ListFile list;
  if (auto status = read_list_argument(self, args, &path, &list)) return *status;
  if (!list.complete()) {
    complain(self, "%s: %s", path.c_str(), list.shortfall().c_str());
    return kExitFailed;
  }
  if (std::string surplus = list.surplus(); !surplus.empty()) {
    complain(self, "%s: note: %s", path.c_str(), surplus.c_str());
  }

  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::printf("count %" PRIu32 "\n", list.count);
  const uint8_t zero_key[kListKeySize] = {};
  for (size_t i = 0; i < list.count; ++i) {
    const OB_LISTENTRY e = list.entry(i);
    if (i == 0) {
      std::printf("id serial=%" PRIu32 " crc=0x%08" PRIx32, id_serial(e), id_check_value(e));
      if (std::memcmp(e.key, zero_key, kListKeySize) != 0) {
        std::printf(" key=%s", key_hex(e.key).c_str());
      }
      std::putchar('\n');
      continue;
    }
    if (is_date_entry(e)) {
      std::printf("date %s epoch=%" PRIu32 " key=%s", utc_date(e.cat_lo).c_str(), e.cat_lo,
                  key_hex(e.key).c_str());
    } else {
      std::printf("%s %s", key_hex(e.key).c_str(), category_codes(e.cat_lo, e.cat_hi).c_str());
    }
    print_tail(e);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    complain(self, "cannot write the dump: %s", std::strerror(errno));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

const Command kListDump{
    "list dump", "FILE", "print every entry of a control list", kHelp, run_dump,
};

}  // namespace vetter
