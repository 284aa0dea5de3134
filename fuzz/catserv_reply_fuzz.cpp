// Feeds arbitrary bytes to the category server's reply parser, as the client
// would hand them over: at most 2559 characters, in a heap copy of exactly
// that size so the sanitizers see any read past it. The server is another
// program, so the parser must hold for any byte string: the hit text stays
// within 1023 characters and its terminator, and whatever the parser accepts
// is what a bounded "%c %d %ld %1023s" reads from the same line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "obcatserv.h"

using namespace obrix;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The same fields read by the C library, for comparison. Numbers it cannot
// hold are left to the parser's own range checks, so only readings the
// parser accepted are compared field by field.
void compare_with_scanf(std::string_view reply, const ServerReply& parsed, OB_RC rc) {
  const std::string line(reply.substr(0, reply.find('\0')));
  char letter = 0;
  int code = 0;
  long categories = 0;
  char text[kHitTextSize] = "";
  const int fields =
      std::sscanf(line.c_str(), "%c %d %ld %1023s", &letter, &code, &categories, text);
  if (fields < 3) require(rc == OBERRINVALID);
  if (rc != OBERROK) return;
  require(fields >= 3);
  require(letter == parsed.letter && (letter == 'A' || letter == 'D'));
  require(code == parsed.code);
  require(static_cast<uint32_t>(categories) == parsed.categories);
  require(std::strcmp(text, parsed.hit) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t n = size < kServerReplySize - 1 ? size : kServerReplySize - 1;
  auto bytes = std::make_unique<char[]>(n);
  std::memcpy(bytes.get(), data, n);
  const std::string_view reply(bytes.get(), n);

  auto parsed = std::make_unique<ServerReply>();
  const OB_RC rc = parse_server_reply(reply, parsed.get());
  require(rc == OBERROK || rc == OBERRINVALID);
  require(std::memchr(parsed->hit, '\0', sizeof parsed->hit) != nullptr);
  require(std::strlen(parsed->hit) <= kHitTextSize - 1);
  compare_with_scanf(reply, *parsed, rc);
  return 0;
}
