// A stand-in for vetterd that answers as each request's URL tells it, so that
// a proxy-side program's handling of answer order and of a daemon that dies
// can be tested exactly. Words in the URL's path:
//   /result/N   answer with result N (default 0)
//   /cats/HEX   with category bits HEX (low word; default 0)
//   /hold       keep the answer back
//   /release    answer this request, then every held one, newest first
//   /die        exit with status 3 at once, answering nothing more
//   /garble     answer with a record whose length word is wrong
//   /hang       stop reading and answering, and never end (until a signal)
//   /linger     answer, and stay when input ends instead of exiting
// Started with --messages it writes long answers, which these fill:
//   /delay/N    the delay, in seconds
//   /warn       the coach check warns
//   /say/TEXT   the message TEXT (up to the next "/"), of type 0
// A configuration (its last argument) whose name holds "never-confirms" makes
// it start and never confirm. It writes its pid to fake_vetterd.pid in its
// working directory, so that a test can see it gone.
#include <unistd.h>

#include <fstream>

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

// The text after `word`, up to the next "/".
std::string text_after(const std::string& url, const char* word) {
  const size_t at = url.find(word);
  if (at == std::string::npos) return "";
  const size_t start = at + std::strlen(word);
  return url.substr(start, url.find('/', start) - start);
}

std::string long_answer(vetter::ur_resp answer, const std::string& url) {
  const std::string text = text_after(url, "/say/");
  const vetter::ur_resp_more more{
      static_cast<int32_t>(number_after(url, "/delay/", 10)), 0,
      url.find("/warn") != std::string::npos ? vetter::kAnswerWarns : 0u,
      static_cast<int32_t>(text.size())};
  if (answer.len == vetter::kRespSize) {
    answer.len = static_cast<int32_t>(sizeof answer + sizeof more + text.size());
  }
  std::string out(reinterpret_cast<const char*>(&answer), sizeof answer);
  out.append(reinterpret_cast<const char*>(&more), sizeof more);
  return out + text;
}

}  // namespace

int main(int argc, char** argv) {
  const bool messages = argc > 1 && std::strcmp(argv[1], "--messages") == 0;
  std::ofstream("fake_vetterd.pid") << getpid() << '\n';
  const std::string config = argc > 1 ? argv[argc - 1] : "";
  if (config.find("never-confirms") != std::string::npos) {
    for (;;) pause();
  }
  const uint32_t started = 0;
  write_exact(&started, sizeof started);
  std::vector<std::string> held;
  bool linger = false;
  vetter::ur_req header;
  while (read_exact(&header, sizeof header)) {
    std::string body(static_cast<size_t>(header.len) - sizeof header, '\0');
    if (!read_exact(body.data(), body.size())) break;
    const std::string url(body.c_str());
    if (url.find("/die") != std::string::npos) return 3;
    if (url.find("/hang") != std::string::npos) {
      for (;;) pause();
    }
    linger = linger || url.find("/linger") != std::string::npos;
    vetter::ur_resp record{vetter::kRespSize, header.id, number_after(url, "/result/", 10),
                           number_after(url, "/cats/", 16), 0};
    if (url.find("/garble") != std::string::npos) record.len = 99;
    const std::string answer =
        messages ? long_answer(record, url)
                 : std::string(reinterpret_cast<const char*>(&record), sizeof record);
    if (url.find("/hold") != std::string::npos) {
      held.push_back(answer);
      continue;
    }
    write_exact(answer.data(), answer.size());
    if (url.find("/release") != std::string::npos) {
      for (auto it = held.rbegin(); it != held.rend(); ++it) write_exact(it->data(), it->size());
      held.clear();
    }
  }
  while (linger) pause();
  return 0;
}
