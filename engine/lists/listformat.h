// The control list file: a 4-byte entry count, then 24-byte OB_LISTENTRY
// records, entry 0 being the ID line (serial, check value). All numbers are
// little-endian; these numbers are on disk and must not change.
//
// The check value is the CRC-32 of the count bytes followed by entries
// 1 .. N-1 as stored; the ID line is not covered. Keys ascend strictly in
// memcmp order from the ID line on.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "obrix.h"

namespace obrix {

static_assert(std::endian::native == std::endian::little,
              "list files are little-endian and are used in place when mapped");
static_assert(alignof(OB_LISTENTRY) == 4, "entries sit 4 bytes into a mapping");

inline constexpr size_t kListCountSize = 4;
inline constexpr size_t kListEntrySize = sizeof(OB_LISTENTRY);
inline constexpr size_t kListKeySize = 12;
inline constexpr size_t kListKeyOffset = 12;

// Entry flags.
inline constexpr uint8_t kEntryExempt = 0x1;
inline constexpr uint8_t kEntryKeep = 0x2;  // kept by every filtered load

// The key text of the list's date entry, digested exactly as written; its
// category low word holds the list's date in seconds since the epoch.
inline constexpr char kDateInfoText[] = "Tarvell Corporation Obrix, Date Info";

// The tag a control list is loaded and released under.
inline constexpr char kControlListTag[] = "OBCNTL";

// The ID line keeps the list's serial in its first word and the check value in
// its second, as stored in the file.
inline uint32_t id_serial(const OB_LISTENTRY& id) { return id.cat_lo; }
inline uint32_t id_check_value(const OB_LISTENTRY& id) { return id.cat_hi; }

}  // namespace obrix
