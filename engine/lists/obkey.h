// List keys: the first 12 bytes of the MD4 digest (RFC 1320) of a key text.
// The one place the engine calls OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace obrix {

void ob_key(std::string_view key_text, uint8_t key[12]);

}  // namespace obrix
