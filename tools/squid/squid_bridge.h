// vetter-squid's loop: Squid's request lines in, one request record each to
// vetterd, and a reply line out for each answer as it arrives, in any order.
//
// One thread polls standard input and both of vetterd's pipes, so neither
// side can block the other. Every line gets exactly one reply: lines that
// cannot become a record are refused with BH at once, and when vetterd ends
// every request still waiting for it is refused with BH, as it is when
// vetterd stops answering. A CONNECT whose TLS server name differs from its
// target is two records, one for each, and is replied to once both are
// answered.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "daemon_child.h"
#include "squid_options.h"

namespace vetter {

// Squid's request lines as they are read. A line longer than kMaxSquidLine is
// not kept: it is handed on, once its end is read, as an over-long line with
// only its first bytes (enough for the channel-ID).
inline constexpr size_t kMaxSquidLine = 65536;

class LineAssembler {
 public:
  // `line` is without its line end (LF, or CR LF).
  using Handler = std::function<void(std::string_view line, bool too_long)>;
  explicit LineAssembler(Handler handler) : handler_(std::move(handler)) {}

  void feed(std::string_view data);
  // Input ended: a last line without a line end is handed on as well.
  void finish();

 private:
  void emit(std::string_view line, bool too_long);

  Handler handler_;
  std::string partial_;
  bool skipping_ = false;  // inside an over-long line: `partial_` holds its head
};

// How long a vetterd that is being ended gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kDaemonStopGrace{5};

// Runs until standard input ends and every request is answered (0), or
// vetterd ends, fails or hangs (3), or the replies cannot be written (1).
// vetterd hangs when it stays silent for options.answer_timeout while a
// request waits on it; it is then ended, and what waits is answered BH. Once
// everything is answered after the end of input, vetterd gets the same time
// to end before it is ended.
int run_squid_bridge(DaemonChild& daemon, const SquidOptions& options, int in_fd, int out_fd);

// For a vetterd that did not start: answers BH, with `message`, to every
// complete line that is already waiting on `in_fd`, without waiting for more.
void refuse_waiting_lines(int in_fd, int out_fd, std::string_view message);

}  // namespace vetter
