// squid_feed: feeds a Squid helper as Squid does with concurrency=N, and
// prints how many lines it answers per second.
//
//   squid_feed MODE LINES CONCURRENCY REQUESTS HELPER [ARG...]
//
// REQUESTS holds "URL CLIENT" lines, used in turn; MODE (acl or rewrite)
// says which helper line to make of them. Each of the N channels sends its
// next line as soon as its reply is read. Figures, one "name value" per line:
// lines answered, seconds (first line written to last reply read),
// lines_per_s, blocked (replies "OK"), driver_cpu_s.
//
// The driver must not be what is measured: every line is formatted before the
// helper starts, both pipes are non-blocking and driven by one poll loop, the
// lines freed by one read of replies go out in one write, and replies are
// read 256 KiB at a time.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_child.h"

namespace vetter {
namespace {

constexpr char kUsage[] =
    "usage: squid_feed acl|rewrite LINES CONCURRENCY REQUESTS HELPER [ARG...]\n";
constexpr size_t kReadSize = 256 * 1024;
constexpr std::chrono::seconds kExitGrace{60};
constexpr int kIdleMs = 60'000;  // a helper silent this long is taken as hung

struct Run {
  uint64_t total = 0, concurrency = 0;
  std::vector<std::string> lines;  // helper lines without their channel, newline included
};

bool parse_count(const char* text, uint64_t* to) {
  const std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *to);
  return ec == std::errc() && end == s.data() + s.size() && *to > 0;
}

bool load_requests(const std::string& path, bool acl, std::vector<std::string>* lines) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string url, client;
    if (!(fields >> url >> client)) continue;
    lines->push_back(acl ? client + " " + url + " -\n"
                         : url + " " + client + "/- - GET myip=127.0.0.1 myport=3128\n");
  }
  return !lines->empty();
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

class Feeder {
 public:
  Feeder(DaemonChild* helper, const Run& run) : helper_(*helper), run_(run) {}

  // False when the helper's output ends early or a pipe fails.
  bool feed() {
    set_nonblocking(helper_.input_fd());
    set_nonblocking(helper_.output_fd());
    buffer_.resize(kReadSize);
    for (uint64_t c = 0; c < run_.concurrency && sent_ < run_.total; ++c) queue(c);
    while (answered_ < run_.total) {
      if (!flush()) return false;
      pollfd fds[2] = {{helper_.output_fd(), POLLIN, 0},
                       {out_.size() > written_ ? helper_.input_fd() : -1, POLLOUT, 0}};
      const int ready = poll(fds, 2, kIdleMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready == 0) {
        std::fprintf(stderr, "squid_feed: no reply for %d s; giving up\n", kIdleMs / 1000);
        return false;
      }
      if (fds[0].revents != 0 && !read_replies()) return false;
    }
    return true;
  }

  uint64_t answered() const { return answered_; }
  uint64_t blocked() const { return blocked_; }

 private:
  void queue(uint64_t channel) {
    out_ += std::to_string(channel);
    out_ += ' ';
    out_ += run_.lines[sent_ % run_.lines.size()];
    ++sent_;
  }

  // Writes what is queued until the pipe is full.
  bool flush() {
    while (written_ < out_.size()) {
      const ssize_t w = write(helper_.input_fd(), out_.data() + written_, out_.size() - written_);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      written_ += static_cast<size_t>(w);
    }
    out_.clear();
    written_ = 0;
    return true;
  }

  bool read_replies() {
    const ssize_t n = read(helper_.output_fd(), buffer_.data() + held_, buffer_.size() - held_);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      std::fprintf(stderr, "squid_feed: the helper ended after %llu replies\n",
                   static_cast<unsigned long long>(answered_));
      return false;
    }
    held_ += static_cast<size_t>(n);
    size_t at = 0;
    for (const char* nl; (nl = static_cast<const char*>(
                              std::memchr(buffer_.data() + at, '\n', held_ - at))) != nullptr;) {
      const std::string_view reply(buffer_.data() + at,
                                   static_cast<size_t>(nl - buffer_.data()) - at);
      at += reply.size() + 1;
      take(reply);
    }
    std::memmove(buffer_.data(), buffer_.data() + at, held_ - at);
    held_ -= at;
    return true;
  }

  void take(std::string_view reply) {
    ++answered_;
    const size_t blank = reply.find(' ');
    uint64_t channel = 0;
    std::from_chars(reply.data(), reply.data() + std::min(blank, reply.size()), channel);
    if (blank != std::string_view::npos) {
      const std::string_view result = reply.substr(blank + 1);
      blocked_ += result == "OK" || result.starts_with("OK ");
    }
    if (sent_ < run_.total) queue(channel);
  }

  DaemonChild& helper_;
  const Run& run_;
  std::string out_;
  size_t written_ = 0;
  std::vector<char> buffer_;
  size_t held_ = 0;
  uint64_t sent_ = 0, answered_ = 0, blocked_ = 0;
};

int feed_main(int argc, char** argv) {
  Run run;
  if (argc < 6 || !parse_count(argv[2], &run.total) || !parse_count(argv[3], &run.concurrency)) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  const std::string mode = argv[1];
  if (mode != "acl" && mode != "rewrite") {
    std::fputs(kUsage, stderr);
    return 1;
  }
  if (!load_requests(argv[4], mode == "acl", &run.lines)) {
    std::fprintf(stderr, "squid_feed: no \"URL CLIENT\" lines in %s\n", argv[4]);
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  DaemonChild helper;
  std::string error;
  if (!helper.start(argv[5], std::vector<std::string>(argv + 6, argv + argc), {}, &error)) {
    std::fprintf(stderr, "squid_feed: %s\n", error.c_str());
    return 2;
  }
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  Feeder feeder(&helper, run);
  const bool fed = feeder.feed();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  helper.close_input();
  helper.wait_for(kExitGrace);
  std::printf("lines %llu\nseconds %.3f\nlines_per_s %.0f\nblocked %llu\ndriver_cpu_s %.3f\n",
              static_cast<unsigned long long>(feeder.answered()), seconds,
              static_cast<double>(feeder.answered()) / seconds,
              static_cast<unsigned long long>(feeder.blocked()), cpu);
  return fed ? 0 : 3;
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) { return vetter::feed_main(argc, argv); }
