// catserv_stall: what a silent category server costs requests that never
// need it. It starts the daemon on pipes, with `url_category_server` pointing
// at a listener of its own that accepts and never answers (or, with
// --no-server, without the line), and sends steady traffic, one address URL
// in fifty, at --rate requests a second for --seconds. Prints "name value"
// lines: the answer times of host-name and address requests apart (p50,
// p99, max, in ms) and the count of each. It asserts nothing.
//
//   catserv_stall [--daemon PATH] [--no-server] [--rate N] [--seconds S] ROOT DAEMON_CONF
//
// ROOT is the example layout with a control list (a list is what keeps the
// server to address URLs):
//   scripts/example_root --list build/bin/vetter R
//   build/bin/catserv_stall R R/etc/vetterd.conf
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// Accepts every connection and never reads or answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
      std::perror("catserv_stall: listen");
      std::exit(2);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) held_.push_back(c);
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // the accept thread's until it is joined
  std::thread thread_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  std::string daemon = "vetterd";
  bool server = true;
  long rate = 2000, seconds = 8;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--daemon" && i + 1 < argc) {
      daemon = argv[++i];
    } else if (a == "--no-server") {
      server = false;
    } else if (a == "--rate" && i + 1 < argc) {
      rate = std::atol(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atol(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 2 || rate <= 0 || seconds <= 0) {
    std::fprintf(stderr,
                 "usage: catserv_stall [--daemon PATH] [--no-server] [--rate N] [--seconds S] "
                 "ROOT DAEMON_CONF\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  SilentServer silent;
  const std::string conf = args[1] + ".stall";
  {
    std::ifstream in(args[1]);
    std::ostringstream text;
    text << in.rdbuf();
    std::ofstream out(conf);
    out << text.str();
    if (server) out << "url_category_server 127.0.0.1:" << silent.port() << "\n";
  }
  vetter::DaemonChild child;
  std::string error;
  if (!child.start(daemon, {conf}, {"VETTERD_ROOT=" + args[0]}, &error) ||
      !child.read_confirmation(&error)) {
    std::fprintf(stderr, "catserv_stall: %s\n", error.c_str());
    return 2;
  }
  const uint32_t total = static_cast<uint32_t>(rate * seconds);
  const auto is_address = [](uint32_t id) { return id % 50 == 0; };
  std::vector<Clock::time_point> sent(total + 1);
  std::vector<double> names, addresses;
  std::thread writer([&] {
    const auto client = *vetter::parse_ipv4("172.16.0.5");
    const Clock::time_point start = Clock::now();
    for (uint32_t id = 1; id <= total; ++id) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * id / rate));
      const std::string url = is_address(id)
                                  ? "http://10.9." + std::to_string(id % 250) + "." +
                                        std::to_string(id / 250 % 250) + "/"
                                  : "http://site" + std::to_string(id % 997) + ".example.com/page";
      const std::vector<char> r = vetter::encode_request(id, client, url, "");
      sent[id] = Clock::now();
      if (!child.write_all(r.data(), r.size())) return;
    }
  });
  for (uint32_t n = 0; n < total; ++n) {
    vetter::ur_resp a;
    if (!child.read_answer(&a)) break;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent[a.id]).count();
    (is_address(a.id) ? addresses : names).push_back(ms);
  }
  writer.join();
  child.close_input();
  child.wait();
  std::printf("requests %u\nanswers_name %zu\nanswers_address %zu\n", total, names.size(),
              addresses.size());
  const double name_max = names.empty() ? 0 : *std::max_element(names.begin(), names.end());
  const double address_max =
      addresses.empty() ? 0 : *std::max_element(addresses.begin(), addresses.end());
  std::printf("name_p50_ms %.3f\nname_p99_ms %.3f\nname_max_ms %.3f\n", percentile(names, 0.5),
              percentile(names, 0.99), name_max);
  std::printf("address_p50_ms %.3f\naddress_p99_ms %.3f\naddress_max_ms %.3f\n",
              percentile(addresses, 0.5), percentile(addresses, 0.99), address_max);
  return 0;
}
