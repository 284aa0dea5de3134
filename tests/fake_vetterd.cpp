// A stand-in for vetterd that answers as each request's URL tells it, so that
// a proxy-side program's handling of answer order and of a daemon that dies
// can be tested exactly. Words in the URL's path:
//   /result/N   answer with result N (default 0)
//   /cats/HEX   with category bits HEX (low word; default 0)
//   /hold       keep the answer back
//   /release    answer this request, then every held one, newest first
//   /die        exit with status 3 at once, answering nothing more
//   /garble     answer with a record whose length word is wrong
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

bool read_exact(void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t r = read(0, p, size);
    if (r <= 0) return false;
    p += r;
    size -= static_cast<size_t>(r);
  }
  return true;
}

void write_exact(const void* data, size_t size) {
  if (write(1, data, size) != static_cast<ssize_t>(size)) std::exit(4);
}

uint32_t number_after(const std::string& url, const char* word, int base) {
  const size_t at = url.find(word);
  return at == std::string::npos ? 0
                                 : static_cast<uint32_t>(std::strtoul(
                                       url.c_str() + at + std::strlen(word), nullptr, base));
}

}  // namespace

int main() {
  const uint32_t started = 0;
  write_exact(&started, sizeof started);
  std::vector<vetter::ur_resp> held;
  vetter::ur_req header;
  while (read_exact(&header, sizeof header)) {
    std::string body(static_cast<size_t>(header.len) - sizeof header, '\0');
    if (!read_exact(body.data(), body.size())) break;
    const std::string url(body.c_str());
    if (url.find("/die") != std::string::npos) return 3;
    vetter::ur_resp answer{vetter::kRespSize, header.id, number_after(url, "/result/", 10),
                           number_after(url, "/cats/", 16), 0};
    if (url.find("/garble") != std::string::npos) answer.len = 99;
    if (url.find("/hold") != std::string::npos) {
      held.push_back(answer);
      continue;
    }
    write_exact(&answer, sizeof answer);
    if (url.find("/release") != std::string::npos) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) write_exact(&*it, sizeof *it);
      held.clear();
    }
  }
  return 0;
}
