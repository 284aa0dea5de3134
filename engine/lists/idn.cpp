// Unicode host names to their ASCII form: see idn.h. The conversion is
// libidn2's, with the non-transitional UTS #46 processing that browsers use
// ("ß" stays "ß" and becomes its own punycode label).
#include "idn.h"

#include <idn2.h>

#include <cstring>

bool host_to_ascii(char* host, size_t size) {
  bool plain = true;
  for (const char* p = host; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) > 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) return false;
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(host, &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || ascii == nullptr) return false;
  const size_t n = std::strlen(ascii);
  const bool fits = n < size;
  if (fits) std::memcpy(host, ascii, n + 1);
  idn2_free(ascii);
  return fits;
}
