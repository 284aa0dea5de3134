// The policy store ("obfilterurl"): internal declarations shared by the user
// file reader, the filter decision and the tests. The entry points themselves
// (OB_AddPolicy ... OB_CopyPolicy, OB_ProcessUserFile) are in obrix.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "obrix.h"
#include "text.h"

namespace obrix {

// OB_CreateGroup's answer when a group of that name exists already. The code
// has no name of its own: the engine log reports it as "Unknown Error".
inline constexpr OB_RC kGroupExists = 1021;

// Reverses the four bytes of a 32-bit value.
// (Once named zswap32.)
[[nodiscard]] constexpr uint32_t byte_swap32(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}
// Reverses the eight bytes of a 64-bit value. Nothing in the system uses it.
[[nodiscard]] constexpr uint64_t byte_swap64(uint64_t value) {
  return (uint64_t{byte_swap32(static_cast<uint32_t>(value))} << 32) |
         byte_swap32(static_cast<uint32_t>(value >> 32));
}

// Four decimal numbers separated by dots, each taken modulo 256, the first in
// the lowest byte of the result. Reading stops at the first piece that is not
// digits followed by the expected dot; numbers not read count as 0 (so null or
// empty text gives 0). Nothing else in the system uses it.
[[nodiscard]] uint32_t ip_to_int(const char* text);

// Dotted address text as the store holds addresses: the first component in
// the most significant byte. inet_addr, then byte_swap32; text that is not a
// dotted address (null and empty text included) gives 255.255.255.255.
[[nodiscard]] uint32_t ob_address_value(const char* text);

// Names are compared without regard to case over their first 31 characters:
// the part of a name that counts, and a hash and an equality of those parts
// for tables keyed by name.
[[nodiscard]] inline std::string_view significant_name(std::string_view name) {
  return name.substr(0, OB_NAME_SIZE - 1);
}
struct NameHash {
  size_t operator()(std::string_view name) const noexcept {
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char c : significant_name(name)) {
      hash = (hash ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211u;
    }
    return static_cast<size_t>(hash);
  }
};
struct NameEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return equals_nocase(significant_name(a), significant_name(b));
  }
};

// The store's lookups, as its entry points make them; null when nothing matches.
// The user record stored first under `name` (the last match of the walk).
[[nodiscard]] const OB_USER* ob_find_user(const OB_SERVICE* service, std::string_view name);
// The range stored first that holds the dotted address `address`.
[[nodiscard]] const OB_IPRANGE* ob_find_range(const OB_SERVICE* service, const char* address);
// The same for an address already read (ob_address_value's number).
[[nodiscard]] const OB_IPRANGE* ob_find_range(const OB_SERVICE* service, uint32_t value);
// The group named `name` (the first definition: OB_CreateGroup refuses a second).
[[nodiscard]] const OB_GROUP* ob_find_group(const OB_SERVICE* service, std::string_view name);
// The newest policy named `name`.
[[nodiscard]] const OB_POLICY* ob_find_policy(const OB_SERVICE* service, std::string_view name);

}  // namespace obrix
