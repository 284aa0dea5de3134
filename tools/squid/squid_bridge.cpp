// vetter-squid's loop: see squid_bridge.h.
#include "squid_bridge.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "squid_protocol.h"
#include "squid_verdict.h"

namespace vetter {

namespace {

// Enough of an over-long line's head to hold its channel-ID.
constexpr size_t kKeptHead = 64;
constexpr size_t kReadSize = 65536;
constexpr char kEnded[] = "ended";
constexpr auto kRefusalGap = std::chrono::seconds(10);

// Writes all of `data`, waiting whenever the descriptor is full (it may have
// been handed to us non-blocking).
bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd out{fd, POLLOUT, 0};
      (void)poll(&out, 1, -1);
      continue;
    }
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string too_long_message() {
  return "request line longer than " + std::to_string(kMaxSquidLine) + " bytes";
}

// Refused clients, said on standard error (Squid's cache log): the first at
// once, then at most one line every kRefusalGap with a count of the ones left
// unsaid, so that a network of IPv6 clients cannot flood the log.
class RefusalLog {
 public:
  void note(const std::string& why) {
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < kRefusalGap) {
      ++unsaid_;
      return;
    }
    std::fprintf(stderr, "vetter-squid: %s", why.c_str());
    if (unsaid_ > 0) std::fprintf(stderr, " (and %zu more refused since the last line)", unsaid_);
    std::fputc('\n', stderr);
    said_ = true;
    last_ = now;
    unsaid_ = 0;
  }

 private:
  bool said_ = false;
  std::chrono::steady_clock::time_point last_;
  size_t unsaid_ = 0;
};

// Why a request whose client has no policy address is refused.
std::string unmapped_client(const SquidRequest& request) {
  if (request.client_kind == SquidClient::ipv6) {
    return "client " + request.client +
           " came over IPv6 and no --ipv6-client names the IPv4 address whose policy it gets;"
           " refused";
  }
  return "client \"" + request.client + "\" is no IP address; refused";
}

class Bridge {
 public:
  Bridge(DaemonChild& daemon, const SquidOptions& options, int in_fd, int out_fd)
      : daemon_(daemon),
        options_(options),
        in_fd_(in_fd),
        out_fd_(out_fd),
        lines_([this](std::string_view line, bool too_long) { take_line(line, too_long); }) {}

  int run();

 private:
  // A line asked of vetterd, until every answer it needs is in.
  struct Waiting {
    SquidRequest request;
    std::optional<LongAnswer> target;  // the answer for request.url
    std::optional<LongAnswer> name;    // the answer for request.sni_url, when asked
  };
  // A delayed request's reply, held until its time.
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string reply;
    bool operator>(const Held& other) const { return due > other.due; }
  };

  void take_line(std::string_view line, bool too_long);
  uint32_t free_id();
  bool take_answers();
  void answer_line(Waiting& line);
  void note_sni_redirect(const SquidRequest& request, const SquidDecision& decision);
  bool send_records();
  void read_last_answers();
  int poll_timeout() const;
  bool hung() const;
  void release_held(bool all);
  int daemon_failed(const std::string& what);
  int end_daemon();
  void reply(const std::string& line) {
    replies_ += line;
    replies_ += '\n';
  }

  DaemonChild& daemon_;
  const SquidOptions& options_;
  const int in_fd_;
  const int out_fd_;
  LineAssembler lines_;

  std::unordered_map<uint32_t, Waiting> waiting_;    // by the id of its (target's) record
  std::unordered_map<uint32_t, uint32_t> name_ids_;  // a server name's record id: its line's id
  uint32_t next_id_ = 0;
  std::vector<char> records_;  // encoded, not yet written to vetterd
  size_t records_sent_ = 0;
  std::vector<char> answers_ = std::vector<char>(4096 * sizeof(ur_resp));
  size_t answers_held_ = 0;
  std::string replies_;  // not yet written to Squid
  // Delayed replies, the soonest first. Each waits alone: every other reply
  // goes out as its answer comes.
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
  RefusalLog refusals_;
  bool told_sni_redirect_ = false;
  // Since when vetterd has said nothing while a request waited on it: its
  // last output, or the moment a request came to wait when none did.
  std::chrono::steady_clock::time_point quiet_since_ = std::chrono::steady_clock::now();
};

void Bridge::take_line(std::string_view line, bool too_long) {
  if (too_long) {
    reply(bh_line(line_channel(line), too_long_message()));
    return;
  }
  SquidRequest request;
  std::string error;
  if (!parse_squid_line(line, options_.mode, &request, &error)) {
    reply(bh_line(request.channel, error));
    return;
  }
  const std::optional<uint32_t> addr = policy_address(request, options_);
  if (!addr) {
    const std::string why = unmapped_client(request);
    refusals_.note(why);
    reply(refusal_line(request, why, options_));
    return;
  }
  // Each text goes in with its NUL. The referrer only matters to the coach
  // check, so a URL that fits alone is still judged, without it.
  const size_t longest = std::max(request.url.size(), request.sni_url.size());
  if (kReqHeaderSize + longest + 2 > kMaxRecord) {
    reply(bh_line(request.channel,
                  "URL of " + std::to_string(longest) + " bytes is too long for vetterd"));
    return;
  }
  if (kReqHeaderSize + longest + request.referrer.size() + 2 > kMaxRecord) {
    request.referrer.clear();
  }
  if (waiting_.empty()) quiet_since_ = std::chrono::steady_clock::now();
  const uint32_t id = free_id();
  append_request(&records_, id, *addr, request.url, request.referrer);
  const Waiting& waiting = waiting_.emplace(id, Waiting{std::move(request), {}, {}}).first->second;
  if (!waiting.request.sni_url.empty()) {
    const uint32_t name_id = free_id();
    append_request(&records_, name_id, *addr, waiting.request.sni_url, waiting.request.referrer);
    name_ids_.emplace(name_id, id);
  }
}

// A record id no answer is awaited for.
uint32_t Bridge::free_id() {
  while (waiting_.count(next_id_) != 0 || name_ids_.count(next_id_) != 0) ++next_id_;
  return next_id_++;
}

// Replies to the answers read so far. False when one is malformed: what
// follows it can no longer be framed.
bool Bridge::take_answers() {
  size_t at = 0;
  for (size_t used = 0;; at += used) {
    LongAnswer answer;
    const AnswerRead read = read_long_answer(
        std::string_view(answers_.data() + at, answers_held_ - at), &answer, &used);
    if (read == AnswerRead::malformed) return false;
    if (read == AnswerRead::need_more) break;
    const uint32_t id = answer.record.id;
    uint32_t line_id = id;
    const auto name = name_ids_.find(id);
    const bool for_name = name != name_ids_.end();
    if (for_name) {
      line_id = name->second;
      name_ids_.erase(name);
    }
    const auto it = waiting_.find(line_id);
    if (it == waiting_.end()) {
      std::fprintf(stderr, "vetter-squid: vetterd answered id %u, which is not waiting\n", id);
      continue;
    }
    Waiting& waiting = it->second;
    (for_name ? waiting.name : waiting.target) = std::move(answer);
    if (!waiting.target || (!waiting.request.sni_url.empty() && !waiting.name)) continue;
    answer_line(waiting);
    waiting_.erase(it);
  }
  std::memmove(answers_.data(), answers_.data() + at, answers_held_ - at);
  answers_held_ -= at;
  return true;
}

// Replies to a line whose answers are all in.
void Bridge::answer_line(Waiting& line) {
  SquidRequest& request = line.request;
  SquidDecision decision;
  if (request.sni_url.empty()) {
    decision = decide(*line.target, request.connect, options_);
  } else {
    bool by_name = false;
    decision = decide_connect(*line.target, *line.name, request.address_target, options_, &by_name);
    // The reply speaks of the URL whose answer it gives (the block URL's %u).
    if (by_name) request.url = request.sni_url;
  }
  note_sni_redirect(request, decision);
  if (!decision.block && decision.hold_seconds > 0) {
    held_.push({std::chrono::steady_clock::now() + std::chrono::seconds(decision.hold_seconds),
                reply_line(request, decision, options_)});
    return;
  }
  reply(reply_line(request, decision, options_));
}

// Milliseconds until the first held reply is due or vetterd's silence would
// make it hung; -1 when neither can happen.
int Bridge::poll_timeout() const {
  std::optional<std::chrono::steady_clock::time_point> wake;
  if (!held_.empty()) wake = held_.top().due;
  if (!waiting_.empty()) {
    const auto given_up = quiet_since_ + options_.answer_timeout;
    wake = wake ? std::min(*wake, given_up) : given_up;
  }
  if (!wake) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*wake - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// vetterd has been silent for the whole bound while a request waited on it.
// Its own waits (a category server, a reverse look-up, its drain at end of
// input) are far shorter, and a delayed reply waits here, not there: a
// daemon this quiet is stuck, on a file that never delivers or worse.
bool Bridge::hung() const {
  return !waiting_.empty() &&
         std::chrono::steady_clock::now() - quiet_since_ >= options_.answer_timeout;
}

// Replies to the held requests that are due, or to all of them.
void Bridge::release_held(bool all) {
  const auto now = std::chrono::steady_clock::now();
  while (!held_.empty() && (all || held_.top().due <= now)) {
    reply(held_.top().reply);
    held_.pop();
  }
}

// Squid asks a rewriter about a CONNECT with its SNI only once the tunnel is
// under way, and then ignores a redirect: only --block-host's rewrite-url
// stops it. Said once, so that the gap shows in Squid's cache log.
void Bridge::note_sni_redirect(const SquidRequest& request, const SquidDecision& decision) {
  if (told_sni_redirect_ || options_.mode != SquidMode::rewrite || !decision.block ||
      !request.connect || request.sni.empty() || !options_.block_host.empty()) {
    return;
  }
  told_sni_redirect_ = true;
  std::fprintf(stderr,
               "vetter-squid: a CONNECT with an SNI (%s) was answered with a redirect, which"
               " Squid ignores for a tunnel; give --block-host to refuse such CONNECTs\n",
               request.sni.c_str());
}

// Writes what vetterd's pipe takes now. False when vetterd can no longer read.
bool Bridge::send_records() {
  while (records_sent_ < records_.size()) {
    const ssize_t w =
        write(daemon_.input_fd(), records_.data() + records_sent_, records_.size() - records_sent_);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return true;
    if (w <= 0) return false;
    records_sent_ += static_cast<size_t>(w);
  }
  records_.clear();
  records_sent_ = 0;
  return true;
}

// vetterd no longer reads: the answers it wrote before that still count.
// Reads them until its output ends, or stays quiet for a second.
void Bridge::read_last_answers() {
  pollfd fd{daemon_.output_fd(), POLLIN, 0};
  while (poll(&fd, 1, 1000) > 0) {
    const ssize_t r =
        read(daemon_.output_fd(), answers_.data() + answers_held_, answers_.size() - answers_held_);
    if (r <= 0 && !(r < 0 && errno == EINTR)) return;
    if (r > 0) {
      answers_held_ += static_cast<size_t>(r);
      if (!take_answers()) return;
    }
  }
}

// Refuses every request still waiting, and every complete line already read;
// a vetterd still running is then ended.
int Bridge::daemon_failed(const std::string& what) {
  // A daemon that ended is reaped for its status; one that is still running
  // (it garbled an answer, say) is killed when the helper ends.
  const std::optional<int> status =
      what == kEnded ? daemon_.wait_for(std::chrono::seconds(1)) : std::nullopt;
  std::string message = "vetterd " + what;
  if (status) message += " (exit status " + std::to_string(*status) + ")";
  std::fprintf(stderr, "vetter-squid: %s; %zu requests refused\n", message.c_str(),
               waiting_.size());
  for (const auto& [id, line] : waiting_) reply(bh_line(line.request.channel, message));
  release_held(true);  // decided already: only their time is cut short
  waiting_.clear();
  name_ids_.clear();
  (void)write_all_fd(out_fd_, replies_);
  if (!status) daemon_.stop(kDaemonStopGrace);
  return 3;
}

// Everything is answered and input has ended: vetterd ends at the end of its
// own input, and is ended if it does not within the bound.
int Bridge::end_daemon() {
  daemon_.close_input();
  std::optional<int> status = daemon_.wait_for(options_.answer_timeout);
  const bool ended = status.has_value();
  if (!ended) status = daemon_.stop(kDaemonStopGrace);
  if (!ended || *status != 0) {
    std::fprintf(
        stderr, "vetter-squid: vetterd %s\n",
        ended ? ("exited with status " + std::to_string(*status)).c_str() : "did not exit; ended");
  }
  return 0;
}

int Bridge::run() {
  if (!set_nonblocking(daemon_.input_fd())) {
    return daemon_failed("cannot be written to");
  }
  std::vector<char> input(kReadSize);
  bool input_open = true;
  while (input_open || !waiting_.empty() || !held_.empty()) {
    pollfd fds[3] = {{daemon_.output_fd(), POLLIN, 0},
                     {records_.empty() ? -1 : daemon_.input_fd(), POLLOUT, 0},
                     {input_open ? in_fd_ : -1, POLLIN, 0}};
    if (poll(fds, 3, poll_timeout()) < 0) {
      if (errno == EINTR) continue;
      return daemon_failed("could not be watched");
    }
    if (fds[0].revents != 0) {
      const ssize_t r = read(daemon_.output_fd(), answers_.data() + answers_held_,
                             answers_.size() - answers_held_);
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return daemon_failed(kEnded);
      if (r > 0) {
        quiet_since_ = std::chrono::steady_clock::now();
        answers_held_ += static_cast<size_t>(r);
        if (!take_answers()) return daemon_failed("sent a malformed answer");
      }
    }
    if (fds[2].revents != 0) {
      const ssize_t r = read(in_fd_, input.data(), input.size());
      if (r > 0) {
        lines_.feed(std::string_view(input.data(), static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        lines_.finish();
        input_open = false;
      }
    }
    release_held(false);
    if (hung()) {
      return daemon_failed("stopped answering (silent for " +
                           std::to_string(options_.answer_timeout.count()) +
                           " s while requests waited)");
    }
    if (!records_.empty() && !send_records()) {
      read_last_answers();
      return daemon_failed("stopped reading requests");
    }
    if (!replies_.empty()) {
      if (!write_all_fd(out_fd_, replies_)) return 1;  // Squid is gone
      replies_.clear();
    }
  }
  return end_daemon();
}

}  // namespace

void LineAssembler::emit(std::string_view line, bool too_long) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  handler_(line, too_long);
}

void LineAssembler::feed(std::string_view data) {
  while (!data.empty()) {
    const size_t end = data.find('\n');
    const std::string_view piece = data.substr(0, end);
    if (skipping_) {
      // Only the head is kept; the rest of the line is read through.
    } else if (partial_.size() + piece.size() > kMaxSquidLine) {
      skipping_ = true;
      partial_ += piece.substr(0, kKeptHead > partial_.size() ? kKeptHead - partial_.size() : 0);
      partial_.resize(std::min(partial_.size(), kKeptHead));
    } else {
      partial_ += piece;
    }
    if (end == std::string_view::npos) return;
    emit(partial_, skipping_);
    partial_.clear();
    skipping_ = false;
    data.remove_prefix(end + 1);
  }
}

void LineAssembler::finish() {
  if (!partial_.empty() || skipping_) emit(partial_, skipping_);
  partial_.clear();
  skipping_ = false;
}

int run_squid_bridge(DaemonChild& daemon, const SquidOptions& options, int in_fd, int out_fd) {
  return Bridge(daemon, options, in_fd, out_fd).run();
}

void refuse_waiting_lines(int in_fd, int out_fd, std::string_view message) {
  std::string replies;
  LineAssembler lines([&](std::string_view line, bool) {
    replies += bh_line(line_channel(line), message);
    replies += '\n';
  });
  std::vector<char> input(kReadSize);
  pollfd fd{in_fd, POLLIN, 0};
  while (poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0) {
    const ssize_t r = read(in_fd, input.data(), input.size());
    if (r <= 0) break;
    lines.feed(std::string_view(input.data(), static_cast<size_t>(r)));
  }
  (void)write_all_fd(out_fd, replies);
}

}  // namespace vetter
