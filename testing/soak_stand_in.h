// The soak's category server (tests/soak_driver.cpp): a stand-in on
// 127.0.0.1 that answers each question properly, stalls, closes mid-line or
// answers garbage, as it is told when the question comes in.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "loopback.h"

namespace vetter {

enum class ServerMode : int { kProper, kStall, kCloseMidLine, kGarbage };
inline constexpr int kServerModes = 4;
inline constexpr const char* kModeNames[kServerModes] = {"proper", "stall", "close_mid_line",
                                                         "garbage"};

// What a server that works answers about `url`: a result of its own for
// each URL (not found, or one of several category sets the soak's policy
// treats differently), so that an answer given to the wrong question is
// seen for what it is.
inline std::string proper_answer(std::string_view url) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : url) h = (h ^ c) * 1099511628211ull;
  switch (h % 6) {
    case 0:
      return "D 1022 0 -\n";
    case 1:
      return "A 12 4 SX\n";  // sx: denied
    case 2:
      return "A 12 256 GB\n";  // gb: denied
    case 3:
      return "A 12 2048 SP\n";  // sp: coached
    case 4:
      return "A 12 1048576 NW\n";  // nw: allowed, with its bit
    default:
      return "A 12 -2147483644 HI\n";  // bit 31 and sx
  }
}

// A line no reader can take for an answer, in one of four shapes: a wrong
// letter, noise, text ending at a NUL, and a reply longer than the reader's
// buffer with no line feed at all.
inline std::string garbage(uint64_t n) {
  switch (n % 4) {
    case 0:
      return "X 12 4 S1\n";
    case 1:
      return "#%$ 12 garbage ^^ 77 \x7f\x01 -\n";
    case 2:
      return std::string("\0A 12 4 S1\n", 11);
    default:
      return std::string(3000, '~');
  }
}

// Listens on 127.0.0.1 and answers every question line as the mode set
// when the line comes in says. A stalled question is never answered while
// the client waits; should the client ask another question on the same
// connection, the stalled question's answer comes first, as a reply that was
// only late would: a client that kept a connection it gave up on then takes
// each answer for the next question's.
class CategoryStandIn {
 public:
  CategoryStandIn() = default;
  CategoryStandIn(const CategoryStandIn&) = delete;
  CategoryStandIn& operator=(const CategoryStandIn&) = delete;
  ~CategoryStandIn() {
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      thread_.join();
    }
    for (const Connection& c : connections_) ::close(c.fd);
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
  }

  bool start(std::string* error) {
    listen_ = listen_on_loopback(&port_);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (listen_ < 0 || wake_ < 0 || !set_nonblocking(listen_)) {
      *error = std::string("the category server stand-in cannot listen: ") + std::strerror(errno);
      return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  uint16_t port() const { return port_; }
  void set_mode(ServerMode mode) { mode_.store(static_cast<int>(mode)); }
  uint64_t questions() const { return questions_.load(); }
  uint64_t questions_in(ServerMode mode) const { return by_mode_[static_cast<int>(mode)].load(); }
  uint64_t connections() const { return accepted_.load(); }
  // Connections the client closed (it gave up on a question, say).
  uint64_t closed_by_client() const { return closed_by_client_.load(); }

 private:
  struct Connection {
    int fd = -1;
    std::string pending;
    std::string late_answer;  // a stalled question's, while it is unanswered
  };

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      fds.push_back({listen_, POLLIN, 0});
      for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) accept_all();
      auto c = connections_.begin();
      for (size_t i = 2; i < fds.size(); ++i) {
        const bool keep = fds[i].revents == 0 || serve(*c);
        if (keep) {
          ++c;
        } else {
          ::close(c->fd);
          c = connections_.erase(c);
        }
      }
    }
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      ++accepted_;
      connections_.emplace_back().fd = fd;
    }
  }

  // Reads what came and answers each whole question; false when the
  // connection is over.
  bool serve(Connection& c) {
    char buf[65536];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
      ++closed_by_client_;
      return false;
    }
    c.pending.append(buf, static_cast<size_t>(n));
    for (size_t lf; (lf = c.pending.find('\n')) != std::string::npos;) {
      const std::string question = c.pending.substr(0, lf);
      c.pending.erase(0, lf + 1);
      if (!c.late_answer.empty()) {
        if (!send_all(c.fd, c.late_answer)) return false;
        c.late_answer.clear();
      }
      const auto mode = static_cast<ServerMode>(mode_.load());
      ++questions_;
      ++by_mode_[static_cast<int>(mode)];
      switch (mode) {
        case ServerMode::kProper:
          if (!send_all(c.fd, proper_answer(question))) return false;
          break;
        case ServerMode::kStall:
          c.late_answer = proper_answer(question);
          break;
        case ServerMode::kCloseMidLine:
          (void)send_all(c.fd, "A 12 ");
          return false;
        case ServerMode::kGarbage:
          if (!send_all(c.fd, garbage(garbage_++))) return false;
          break;
      }
    }
    return true;
  }

  // Answers are small and the client reads each before it asks again, so
  // the socket always takes them whole.
  static bool send_all(int fd, const std::string& text) {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
           static_cast<ssize_t>(text.size());
  }

  int listen_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> mode_{static_cast<int>(ServerMode::kProper)};
  std::atomic<uint64_t> questions_{0}, accepted_{0}, closed_by_client_{0};
  std::array<std::atomic<uint64_t>, kServerModes> by_mode_{};
  // The server thread's own.
  std::list<Connection> connections_;
  uint64_t garbage_ = 0;
};

}  // namespace vetter
