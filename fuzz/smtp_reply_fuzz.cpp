// Judges arbitrary bytes as an SMTP server's reply, as one receive delivers
// it (at most 1023 bytes), and checks the verdict is one the dialogue knows.
#include <cstdint>
#include <string_view>

#include "obmail.h"

using namespace obrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1023) size = 1023;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const int verdict = judge_reply(reply, "250");
  if (verdict > 0 || verdict < -999) __builtin_trap();
  return 0;
}
