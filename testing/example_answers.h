// What the example configuration (examples/) answers the default policy's
// clients: the category bits of its lists, and one request of each kind with
// its verdict. Shared by the daemon tests that drive many such requests.
#pragma once

#include <cstdint>
#include <iterator>
#include <ostream>

#include "daemon_probe.h"
#include "protocol.h"

namespace vetter {

inline constexpr uint64_t kGambling = 1 << 8, kSports = 1 << 11, kGames = 1 << 12, kEnt = 1 << 15,
                          kNews = 1 << 20, kSex = 1 << 2;
inline constexpr char kStudent[] = "172.16.0.5";  // the default policy

// A verdict and the categories that came with it.
struct Answer {
  uint32_t result;
  uint64_t bits;
  bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.result << "/0x" << std::hex << a.bits << std::dec;
}
inline Answer answer_of(const ur_resp& a) { return {a.result, bits_of(a)}; }

struct Example {
  const char* url;
  Answer answer;
};
// The listed hosts first (deny, allow, coach, delay), then an unlisted one.
inline constexpr Example kExamples[] = {
    {"http://casino.example.net/poker/", {UR_DENY, kGambling}},
    {"http://news.example.org/world/", {UR_ALLOW, kNews}},
    {"http://sports.example.com/results", {UR_COACH, kSports}},
    {"http://movies.example.org/trailer", {UR_DELAY, kEnt}},
    {"http://unlisted.example/a/b", {UR_ALLOW, 0}},
};
inline constexpr size_t kListedExamples = 4;

}  // namespace vetter
