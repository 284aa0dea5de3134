// Waiting on a running vetterd without sleeping: answers read against a
// deadline, and probes that repeat a request until its answer shows a change.
//
// A reload is built beside the configuration that keeps answering and is
// swapped in when it is ready, so nothing but an answer tells a test that it
// has happened. Every wait here ends at a deadline, so a daemon that never
// answers fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "protocol.h"

namespace vetter {

using Clock = std::chrono::steady_clock;

// How long a test waits for something that should come at once, before it
// calls it a failure: generous, for the sanitizer builds on a busy machine.
inline constexpr std::chrono::seconds kAnswerLimit{30};

inline uint64_t bits_of(const ur_resp& a) { return uint64_t{a.cat_hi} << 32 | a.cat_lo; }

// Reads the daemon's answer records from `fd`, never waiting past a deadline.
// It reads ahead, so all of a test's answers on that descriptor go through it.
class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd_(fd), buf_(64 * 1024) {}

  // The next answer; nullopt at the deadline, at end of output or on error.
  std::optional<ur_resp> next(Clock::time_point deadline) {
    while (held_ - at_ < sizeof(ur_resp)) {
      if (at_ > 0) {
        std::memmove(buf_.data(), buf_.data() + at_, held_ - at_);
        held_ -= at_;
        at_ = 0;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p = {fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (r <= 0) continue;
      const ssize_t n = ::read(fd_, buf_.data() + held_, buf_.size() - held_);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;
      held_ += static_cast<size_t>(n);
    }
    ur_resp a;
    std::memcpy(&a, buf_.data() + at_, sizeof a);
    at_ += sizeof a;
    return a;
  }
  std::optional<ur_resp> next() { return next(Clock::now() + kAnswerLimit); }

 private:
  int fd_;
  std::vector<char> buf_;
  size_t at_ = 0, held_ = 0;
};

// Reads answers until each of the ids 1..count has had exactly one, handing
// each to `take`. False, with a failure added, at the first answer that is
// missing at its deadline, unknown or given twice.
template <class Take>
bool read_each_once(AnswerReader& reader, uint32_t count, Take take) {
  std::vector<uint8_t> seen(count + 1, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<ur_resp> a = reader.next();
    if (!a) {
      ADD_FAILURE() << "no answer after " << i << " of " << count;
      return false;
    }
    if (a->id < 1 || a->id > count || seen[a->id]++ != 0) {
      ADD_FAILURE() << "id " << a->id << " is unknown or was answered before";
      return false;
    }
    take(*a);
  }
  return true;
}

// Repeats `ask` (one request, its answer) until `done` holds for the answer,
// for at most `limit`: that answer, or nullopt. For awaiting a reload.
template <class Ask, class Done>
std::optional<ur_resp> probe_until(Ask ask, Done done,
                                   std::chrono::milliseconds limit = kAnswerLimit) {
  const Clock::time_point deadline = Clock::now() + limit;
  do {
    const std::optional<ur_resp> a = ask();
    if (!a) return std::nullopt;
    if (done(*a)) return a;
  } while (Clock::now() < deadline);
  return std::nullopt;
}

}  // namespace vetter
