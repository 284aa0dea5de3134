// A stand-in for the name service, for the tests that need a reverse look-up
// to last exactly as long as they say: the daemon is started with
// relayed_resolver.c preloaded, and its look-ups come here.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_probe.h"
#include "loopback.h"

namespace vetter {

// Answers the daemon's reverse look-ups, relayed by relayed_resolver.c: one
// connection per look-up, the dotted address and a line feed in, the name
// and a line feed out. Answers are held until release(), so a look-up lasts
// exactly as long as the test wants.
class LookupStandIn {
 public:
  explicit LookupStandIn(std::map<std::string, std::string> names) : names_(std::move(names)) {
    listen_ = listen_on_loopback(&port_);
    if (listen_ < 0 || ::pipe2(asked_, O_CLOEXEC) != 0 || ::pipe2(control_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  LookupStandIn(const LookupStandIn&) = delete;
  LookupStandIn& operator=(const LookupStandIn&) = delete;
  ~LookupStandIn() {
    if (thread_.joinable()) {
      command('s');
      thread_.join();
    }
    for (int fd : {listen_, asked_[0], asked_[1], control_[0], control_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  uint16_t port() const { return port_; }
  // Waits for the next question, at most until `deadline`.
  bool await_question(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {asked_[0], POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) == 1 &&
           ::read(asked_[0], &c, 1) == 1;
  }
  // Lets the held answer go, and every later one at once.
  void release() { command('r'); }
  std::vector<std::string> questions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_;
  }

 private:
  void command(char c) { (void)!::write(control_[1], &c, 1); }

  void run() {
    bool released = false;
    for (;;) {
      pollfd fds[] = {{control_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) {
        char c = 's';
        (void)!::read(control_[0], &c, 1);
        if (c == 's') return;
        released = true;
        continue;
      }
      const int peer = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      std::string question;
      for (char c; ::read(peer, &c, 1) == 1 && c != '\n';) question += c;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        questions_.push_back(question);
      }
      (void)!::write(asked_[1], "q", 1);
      while (!released) {
        char c = 's';
        if (::read(control_[0], &c, 1) != 1 || c == 's') {
          ::close(peer);
          return;
        }
        released = true;
      }
      const auto it = names_.find(question);
      const std::string reply = (it != names_.end() ? it->second : "") + "\n";
      (void)!::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }

  const std::map<std::string, std::string> names_;
  int listen_ = -1;
  int asked_[2] = {-1, -1};    // a byte for each question that came
  int control_[2] = {-1, -1};  // 'r' releases, 's' stops
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace vetter
