// List keys: the first 12 bytes of the MD4 digest of a key text.
//
// Every list file ever built depends on this exact digest, so it comes from
// OpenSSL's own MD4 rather than a copy of the algorithm. MD4 is deprecated in
// OpenSSL 3 but still present; the deprecation is silenced here, around the
// one call, and nowhere else. This is the one file that calls OpenSSL.
#include "obkey.h"

#include <openssl/md4.h>

#include <cstring>

namespace obrix {

void ob_key(std::string_view key_text, uint8_t key[12]) {
  unsigned char digest[MD4_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD4(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), digest);
#pragma GCC diagnostic pop
  std::memcpy(key, digest, 12);
}

}  // namespace obrix
