// ur_feed: drives vetterd as a busy proxy would, and measures it.
//
// It starts the daemon on pipes, reads its start confirmation, then writes a
// file of request records (cycled for as many records as asked, every pass
// with fresh ids) as fast as the pipe takes them, reading the answers in the
// same poll loop. Both pipes are non-blocking: a full stdin must never keep
// the driver from draining the daemon's answers, or both sides would stall.
// It can send SIGHUP at a fixed interval while requests flow. It checks that
// every request got exactly one answer and prints one "name value" line per
// figure; it measures and asserts nothing.
//
// The driver's own cost is kept small so that it measures the daemon: writes
// as large as the pipe takes, 256 KiB reads, latencies into a fixed histogram.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_bench.h"
#include "daemon_child.h"
#include "option_walk.h"
#include "process_figures.h"
#include "protocol.h"
#include "request_stream.h"

namespace vetter {
namespace {

constexpr char kUsage[] =
    "usage: ur_feed [--daemon PATH] [--root DIR] [--records N | --repeat N] [--hup-every MS]\n"
    "               [--answers FILE] [--idle-timeout S] DAEMON_CONF REQUESTS.ur_req\n";

constexpr char kHelp[] = R"(
Starts vetterd with DAEMON_CONF, writes the request records of REQUESTS to
it as fast as it reads them while reading its answers, and prints figures,
one "name value" per line.

  --daemon PATH      the vetterd to start (default: the one beside ur_feed)
  --root DIR         run it with VETTERD_ROOT=DIR
  --records N        send N records, going round the file as often as needed
  --repeat N         send the file N times (default once)
  --hup-every MS     send SIGHUP every MS milliseconds while requests are out
  --answers FILE     write "id result categories" per answered id, by id
  --idle-timeout S   give up when nothing moves for S seconds (default 60)

Every pass over the file gets fresh ids: a record's id is its position in
the whole stream, from 1 (so the first pass of a bench stream keeps its ids,
which are its line numbers). Figures: requests, answers, lost, duplicated,
unexpected (ids never sent), seconds (daemon start to last answer),
urls_per_s (over those seconds, start-up counted), answering_urls_per_s
(from the confirmation to the last answer), startup_s (start to confirmation), p50/p99/max_answer_ms (last
byte written to answer read), reloads, start_rss_mb and start_rss_anon_mb
(resident, and of that not backed by a file, just after the confirmation),
peak_rss_mb (VmHWM before its input is closed), settled_rss_mb (after a run
with reloads: resident three seconds after the last answer, when a
reload in progress has ended), threads_max (sampled every 10 ms), daemon_exit, daemon_cpu_s, driver_cpu_s (from the daemon's start).
Exit status 0 when the run was made, 1 bad usage, 2 the daemon did not start.
)";

// The record buffer's whole size. It is no multiple of the 20-byte answer: 262144 bytes hold 13107
// answers and 4 bytes more, so read_some has to carry a cut record over to its next read.
constexpr size_t kReadSize = 256 * 1024;
constexpr int64_t kSampleNs = 10'000'000;       // threads are sampled this often
constexpr int kMaxPollMs = 10;                  // so the loop wakes to sample and to signal
constexpr std::chrono::seconds kExitGrace{60};  // a large list takes a moment to free
constexpr std::chrono::seconds kSettle{3};      // idle before settled_rss_mb is read

// Empty strings and zero counts mean "not given". The parser accepts only numbers above zero, so a
// zero seen later can only be the default.
struct Options {
  std::string daemon, root, config, requests, answers;
  int64_t records = 0, repeat = 0;
  int64_t hup_every_ms = 0;
  int64_t idle_timeout_s = 60;
};

double cpu_seconds(int who) {
  // RUSAGE_CHILDREN counts only children that have ended and been waited for, so for the daemon
  // this gives a figure only after wait_for has collected it.
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Returns false with `error` set on bad usage. A true return with `help` set leaves config and
// requests unfilled, so the caller must test `help` before it runs anything.
bool parse_feed_options(int argc, char** argv, Options* o, std::string* error, bool* help) {
  const std::pair<std::string_view, std::string*> texts[] = {
      {"--daemon", &o->daemon}, {"--root", &o->root}, {"--answers", &o->answers}};
  const std::pair<std::string_view, int64_t*> numbers[] = {{"--records", &o->records},
                                                           {"--repeat", &o->repeat},
                                                           {"--hup-every", &o->hup_every_ms},
                                                           {"--idle-timeout", &o->idle_timeout_s}};
  const OptionNames names{{"-h", "--help"},
                          {"--daemon", "--root", "--records", "--repeat", "--hup-every",
                           "--answers", "--idle-timeout"}};
  std::vector<std::string> positional;
  const bool walked = walk_options(
      argc, argv, names,
      [&](std::string_view name, const std::string* value, std::string* why) {
        // Of the names above, only -h and --help come without a value.
        if (value == nullptr) return *help = true;
        for (const auto& [option, to] : texts) {
          if (name == option) *to = *value;
        }
        for (const auto& [option, to] : numbers) {
          if (name != option) continue;
          const char* end = value->data() + value->size();
          auto [at, ec] = std::from_chars(value->data(), end, *to);
          // All three tests are needed: ec catches text that is no number or does not fit 64 bits,
          // `at != end` catches a tail such as the x of "10x", and the last refuses zero and
          // negatives, which would pass for "not given" or turn the intervals backwards.
          if (ec != std::errc() || at != end || *to <= 0) {
            *why = std::string(name) + ": expected a positive number";
            return false;
          }
        }
        return true;
      },
      &positional, error);
  // Help ends parsing before the positional check, so that "ur_feed --help" alone is not refused
  // for its missing files.
  if (!walked || *help) return walked;
  if (positional.size() != 2) {
    *error = "expected DAEMON_CONF and REQUESTS";
    return false;
  }
  if (o->records != 0 && o->repeat != 0) {
    *error = "--records and --repeat exclude each other";
    return false;
  }
  o->config = positional[0];
  o->requests = positional[1];
  if (o->daemon.empty()) o->daemon = own_directory() + "/vetterd";
  return true;
}

struct Answer {
  uint32_t result = 0;
  uint64_t categories = 0;
};

// The run: the stream going out, the answers coming back, and what was seen.
class Feed {
 public:
  // Keeps references to all three arguments, so they must outlive the Feed. The stream must
  // already be started, because its total fixes the size of the per-id vectors, which are never
  // resized later.
  Feed(DaemonChild* child, RequestStream* stream, const Options& o)
      : child_(*child), stream_(*stream), o_(o) {
    // -1 marks a position not yet written in full. take() relies on it to tell an answer to a sent
    // record from one to an id that is still to go out.
    sent_ns_.assign(stream_.total(), -1);
    seen_.assign(stream_.total(), 0);
    // Left empty when no answers file was asked for; take() tests for that before it stores
    // anything.
    if (!o_.answers.empty()) answers_.resize(stream_.total());
  }

  // Ends when each position has its first answer, or early on a poll, write or read failure or an
  // idle timeout. It reports no status: the counters hold whatever was reached, and the figures
  // are printed from them either way.
  void run(int64_t confirmed_ns) {
    set_nonblocking(child_.input_fd());
    set_nonblocking(child_.output_fd());
    buffer_.resize(kReadSize);
    const int64_t hup_ns = o_.hup_every_ms * 1'000'000;
    // Without --hup-every the next signal lies at the end of time, so the loop needs no separate
    // test.
    int64_t next_hup = hup_ns > 0 ? confirmed_ns + hup_ns : INT64_MAX;
    int64_t last_move = now_ns(), next_sample = 0;
    // Counts distinct ids, not records read, so duplicated answers cannot end the run while others
    // are still outstanding.
    while (unique_ < stream_.total()) {
      pollfd fds[2] = {{child_.output_fd(), POLLIN, 0},
                       {stream_.done() ? -1 : child_.input_fd(), POLLOUT, 0}};
      // An interrupted poll falls through harmlessly: both revents were set to 0 just above, so
      // nothing is written or read on that pass.
      if (poll(fds, 2, kMaxPollMs) < 0 && errno != EINTR) break;
      bool moved = false;
      // Any event counts, not just POLLOUT or POLLIN, so that an error or hang-up also reaches the
      // write or read, which then reports it and ends the loop. Writing first means a record's
      // send time is set before its answer can be read.
      if (fds[1].revents != 0 && !write_some(&moved)) break;
      if (fds[0].revents != 0 && !read_some(&moved)) break;
      const int64_t now = now_ns();
      if (moved) last_move = now;
      if (now >= next_hup) {
        if (kill(child_.pid(), SIGHUP) == 0) ++reloads_;
        // A late loop does not make up for missed signals in a burst. With a 5 ms interval, a
        // signal due at 100 and sent at 130 gives max(105, 130) = 130: one more goes out on the
        // next pass, not five.
        next_hup = std::max(next_hup + hup_ns, now);
      }
      if (now >= next_sample) {
        threads_max_ = std::max(threads_max_, proc_status(child_.pid(), "Threads"));
        next_sample = now + kSampleNs;
      }
      // Bytes in either direction count as movement, so a daemon that still takes requests but
      // answers none is not given up on until the pipe is full as well.
      if (now - last_move > o_.idle_timeout_s * 1'000'000'000) {
        std::fprintf(stderr, "ur_feed: nothing moved for %lld s; giving up\n",
                     static_cast<long long>(o_.idle_timeout_s));
        break;
      }
    }
  }

  void write_answers() const {
    std::FILE* f = std::fopen(o_.answers.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "ur_feed: cannot write %s\n", o_.answers.c_str());
      return;
    }
    for (size_t i = 0; i < answers_.size(); ++i) {
      // Unanswered ids leave a gap in the file instead of a line of zeros, which would look like a
      // real result.
      if (seen_[i] == 0) continue;
      std::fprintf(f, "%zu %u 0x%016llx\n", i + 1, answers_[i].result,
                   static_cast<unsigned long long>(answers_[i].categories));
    }
    std::fclose(f);
  }

  uint64_t requests() const { return sent_; }
  uint64_t answers() const { return answer_records_; }
  uint64_t unique() const { return unique_; }
  uint64_t duplicated() const { return duplicated_; }
  uint64_t unexpected() const { return unexpected_; }
  uint64_t reloads() const { return reloads_; }
  uint64_t threads_max() const { return threads_max_; }
  int64_t last_answer_ns() const { return last_answer_ns_; }
  const LatencyHistogram& latencies() const { return latencies_; }

 private:
  // One write of all that the current pass still holds: the pipe takes what it can.
  bool write_some(bool* moved) {
    const ssize_t w = write(child_.input_fd(), stream_.pending(), stream_.pending_size());
    if (w < 0) {
      // A full pipe is no failure, but `moved` stays false, so the idle timeout keeps running.
      if (errno == EAGAIN || errno == EINTR) return true;
      std::fprintf(stderr, "ur_feed: writing to vetterd: %s\n", std::strerror(errno));
      return false;
    }
    const int64_t t = now_ns();
    // Records completed by one write share the time taken after it. A record cut by the pipe gets
    // its time from the write that takes its last byte, so waiting for room in the pipe is not
    // counted as latency.
    stream_.advance(static_cast<size_t>(w), [&](uint64_t i) {
      sent_ns_[i] = t;
      ++sent_;
    });
    *moved = true;
    return true;
  }

  bool read_some(bool* moved) {
    // Fewer than one record's bytes are ever held between calls, so the space asked for is never
    // zero and a return of 0 can only mean end of file.
    const ssize_t n = read(child_.output_fd(), buffer_.data() + held_, buffer_.size() - held_);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      std::fprintf(stderr, "ur_feed: vetterd's output ended\n");
      return false;
    }
    const int64_t t = now_ns();
    held_ += static_cast<size_t>(n);
    size_t at = 0;
    // Takes whole records only. With 50 bytes held, two are taken, `at` stops at 40, and the last
    // 10 bytes move to the front to be completed by the next read.
    for (; held_ - at >= sizeof(ur_resp); at += sizeof(ur_resp)) {
      ur_resp a;
      // Copied out because a record may start at an offset that is not aligned for its fields.
      std::memcpy(&a, buffer_.data() + at, sizeof a);
      take(a, t);
    }
    std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
    held_ -= at;
    *moved = true;
    return true;
  }

  void take(const ur_resp& a, int64_t t) {
    ++answer_records_;
    const uint64_t i = uint64_t{a.id} - 1;
    // Id 0 would wrap to the largest index. The range test must come before sent_ns_ is read,
    // since the id comes from the daemon and may be anything.
    if (a.id == 0 || i >= sent_ns_.size() || sent_ns_[i] < 0) {
      ++unexpected_;
      return;
    }
    if (seen_[i] != 0) {
      ++duplicated_;
      return;
    }
    seen_[i] = 1;
    ++unique_;
    // Only first answers move this time, so late duplicates or unexpected ids do not stretch the
    // run that the rates are computed over.
    last_answer_ns_ = t;
    latencies_.record(t - sent_ns_[i]);
    // The high word is widened before the shift, as shifting a 32-bit value by 32 is undefined. A
    // cat_hi of 1 and a cat_lo of 5 give 0x100000005.
    if (!answers_.empty()) answers_[i] = {a.result, uint64_t{a.cat_hi} << 32 | a.cat_lo};
  }

  DaemonChild& child_;
  RequestStream& stream_;
  const Options& o_;
  std::vector<int64_t> sent_ns_;  // per stream position: when its last byte was written
  std::vector<uint8_t> seen_;     // per id: 1 once answered
  std::vector<Answer> answers_;
  std::vector<char> buffer_;
  size_t held_ = 0;
  uint64_t sent_ = 0, answer_records_ = 0, unique_ = 0, duplicated_ = 0, unexpected_ = 0;
  uint64_t reloads_ = 0, threads_max_ = 0;
  int64_t last_answer_ns_ = 0;
  LatencyHistogram latencies_;
};

// Plain decimals, so that a script reading the figures never meets an exponent.
void figure(const char* name, double value) {
  // 1234.56 prints as "1234.6" and 0.25 as "0.250000": small times keep their microseconds.
  std::printf(value >= 1000 ? "%s %.1f\n" : "%s %.6f\n", name, value);
}
void figure(const char* name, uint64_t value) {
  std::printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

int run(const Options& o) {
  RequestStream stream;
  std::string error;
  if (!stream.load(o.requests, &error)) {
    std::fprintf(stderr, "ur_feed: %s\n", error.c_str());
    return 1;
  }
  const uint64_t total = o.repeat != 0 ? static_cast<uint64_t>(o.repeat) * stream.records_per_pass()
                                       : static_cast<uint64_t>(o.records);
  if (total > UINT32_MAX) {
    std::fprintf(stderr, "ur_feed: ids are 32-bit: at most %u records\n", UINT32_MAX);
    return 1;
  }
  stream.start(total);
  // Set before the start, so that the daemon can inherit it.
  if (!o.root.empty()) setenv("VETTERD_ROOT", o.root.c_str(), 1);
  // If the daemon dies, the write then fails with EPIPE and the figures still get printed, instead
  // of the signal ending the driver.
  signal(SIGPIPE, SIG_IGN);

  DaemonChild child;
  const double driver_cpu_before = cpu_seconds(RUSAGE_SELF);
  const int64_t spawned = now_ns();
  if (!child.start(o.daemon, {o.config}, {}, &error) || !child.read_confirmation(&error)) {
    std::fprintf(stderr, "ur_feed: vetterd did not start: %s\n", error.c_str());
    return 2;
  }
  const int64_t confirmed = now_ns();
  // Read before the first request is written, so it shows the daemon with its start-up data alone.
  const uint64_t start_rss_kb = proc_status(child.pid(), "VmRSS");
  const uint64_t start_anon_kb = proc_status(child.pid(), "RssAnon");

  Feed feed(&child, &stream, o);
  feed.run(confirmed);
  // The /proc figures need a living process, so they are all read before close_input lets the
  // daemon end.
  const uint64_t peak_rss_kb = proc_status(child.pid(), "VmHWM");
  // What a reload storm leaves behind, once the daemon has stood idle: a
  // benchmark's wait, for a figure that is about standing idle.
  uint64_t settled_rss_kb = 0;
  if (feed.reloads() > 0) {
    std::this_thread::sleep_for(kSettle);
    settled_rss_kb = proc_status(child.pid(), "VmRSS");
  }
  const uint64_t threads = std::max(feed.threads_max(), proc_status(child.pid(), "Threads"));
  child.close_input();
  const std::optional<int> status = child.wait_for(kExitGrace);
  if (!o.answers.empty()) feed.write_answers();

  // With no answer at all there is no last answer time, so the present stands in and the rates
  // come out as 0.
  const int64_t end = feed.unique() != 0 ? feed.last_answer_ns() : now_ns();
  const double seconds = static_cast<double>(end - spawned) / 1e9;
  const LatencyHistogram& lat = feed.latencies();
  figure("requests", feed.requests());
  figure("answers", feed.answers());
  // Cannot wrap below zero: an id is counted as unique only after it was counted as sent.
  figure("lost", feed.requests() - feed.unique());
  figure("duplicated", feed.duplicated());
  figure("unexpected", feed.unexpected());
  figure("seconds", seconds);
  figure("urls_per_s", seconds > 0 ? static_cast<double>(feed.unique()) / seconds : 0.0);
  const double answering = static_cast<double>(end - confirmed) / 1e9;
  figure("answering_urls_per_s", answering > 0 ? static_cast<double>(feed.unique()) / answering : 0.0);
  figure("startup_s", static_cast<double>(confirmed - spawned) / 1e9);
  figure("p50_answer_ms", static_cast<double>(lat.percentile(0.50)) / 1e6);
  figure("p99_answer_ms", static_cast<double>(lat.percentile(0.99)) / 1e6);
  figure("max_answer_ms", static_cast<double>(lat.max()) / 1e6);
  figure("reloads", feed.reloads());
  figure("start_rss_mb", static_cast<double>(start_rss_kb) / 1024);
  figure("start_rss_anon_mb", static_cast<double>(start_anon_kb) / 1024);
  figure("peak_rss_mb", static_cast<double>(peak_rss_kb) / 1024);
  if (feed.reloads() > 0) figure("settled_rss_mb", static_cast<double>(settled_rss_kb) / 1024);
  figure("threads_max", threads);
  // Printed directly, since figure() has no signed form and -1 stands for a daemon with no exit
  // status after the grace time.
  std::printf("daemon_exit %d\n", status.value_or(-1));
  figure("daemon_cpu_s", status ? cpu_seconds(RUSAGE_CHILDREN) : 0.0);
  figure("driver_cpu_s", cpu_seconds(RUSAGE_SELF) - driver_cpu_before);
  return 0;
}

int feed_main(int argc, char** argv) {
  Options options;
  std::string error;
  bool help = false;
  if (!parse_feed_options(argc, argv, &options, &error, &help)) {
    std::fprintf(stderr, "ur_feed: %s\n%s", error.c_str(), kUsage);
    return 1;
  }
  if (help) {
    std::printf("%s%s", kUsage, kHelp);
    return 0;
  }
  return run(options);
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) { return vetter::feed_main(argc, argv); }
