// vetter-squid under a real Squid, reached with curl: allowed pages come from
// a web server of the test's own, blocked ones get the block page with the
// reason (acl mode) or a redirect to the block page (rewrite mode), and a
// CONNECT to a blocked host is refused or sent to the block page's host.
// Clients on ::1 are refused unless --ipv6-client maps them, URLs reach the
// lists as the client wrote them, and with examples/squid/sni.conf a TLS
// client is judged by its target and by the name in its client hello
// (openssl s_client and s_server at both ends).
//
// Each test runs one Squid in the foreground on 127.0.0.1, with the example
// Squid configuration of examples/squid/ filled in for a temporary root that
// also holds the example vetterd configuration. Squid's names come from a
// hosts file of the test's and its name server is 127.0.0.1, so no look-up
// leaves the machine; every server listens on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_child.h"
#include "example_root.h"
#include "loopback.h"
#include "squid_protocol.h"

namespace vetter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first executable `name` in PATH or in the system folders Squid lives in.
std::string find_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::stringstream dirs(std::string(env ? env : "") + ":/usr/sbin:/usr/local/sbin:/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

// Squid started as root runs itself and its helpers as its own user, who must
// pass every folder on the way to the helper and to the root: the first one
// it cannot pass, or "". Started by anyone else, Squid keeps that user.
std::string folder_others_cannot_pass(const fs::path& path) {
  if (geteuid() != 0) return "";
  for (fs::path p = path;; p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !(st.st_mode & S_IXOTH)) return p;
    if (p == p.parent_path()) return "";
  }
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [from, to] : values) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The query of a URL, each value unescaped.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  std::stringstream pairs(url.substr(q + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : url_unescape(pair.substr(eq + 1));
  }
  return out;
}

// A web server on 127.0.0.1 that answers each request with a page naming the
// server and the request line, and keeps the request lines it saw.
class Origin {
 public:
  explicit Origin(std::string name) : name_(std::move(name)) {
    fd_ = listen_on_loopback(&port_);
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~Origin() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);  // ends the accept() the thread waits in
    thread_.join();
    close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (true) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
      if (c < 0) return;
      timeval limit{10, 0};  // a client that never finishes its request
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string head;
      char buf[4096];
      for (ssize_t n;
           head.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof buf)) > 0;) {
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        seen_ += line + "\n";
      }
      const std::string body = name_ + ": " + line + "\n";
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  const std::string name_;
  uint16_t port_ = 0;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::string seen_;
  std::thread thread_;
};

// Reads a child's output on a thread until it ends, so the child never waits
// on a full pipe, and lets the test wait for a text to appear in it.
class OutputWatch {
 public:
  explicit OutputWatch(int fd) : thread_([this, fd] { collect(fd); }) {}
  ~OutputWatch() { thread_.join(); }  // returns when the writers have ended
  // True once `text` has appeared; false when the output ends or `limit` passes first.
  bool wait_for(const std::string& text, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return ended_ || text_.find(text) != std::string::npos;
    }) && text_.find(text) != std::string::npos;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void collect(int fd) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// A port that was free a moment ago (Squid and s_server take no port 0):
// another taker in between makes the server fail to start.
uint16_t free_port(bool ipv6 = false) {
  uint16_t port = 0;
  const int probe = listen_on_loopback(&port, ipv6);
  if (probe < 0) return 0;
  close(probe);
  return port;
}

// Starts `binary` with `args` through /bin/sh, its standard error joined to
// its standard output.
bool start_with_stderr(DaemonChild* child, const std::string& binary,
                       const std::vector<std::string>& args, const std::vector<std::string>& env,
                       std::string* error) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", binary};
  shell.insert(shell.end(), args.begin(), args.end());
  return child->start("/bin/sh", shell, env, error);
}

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // standard output and error
};

// Runs `binary` with `args` to its end, `input` on its standard input.
ProgramRun run_program(const std::string& binary, const std::vector<std::string>& args,
                       const std::string& input = "") {
  ProgramRun run;
  DaemonChild child;
  std::string error;
  if (!start_with_stderr(&child, binary, args, {}, &error)) {
    ADD_FAILURE() << binary << ": " << error;
    return run;
  }
  if (!input.empty()) (void)child.write_all(input.data(), input.size());
  child.close_input();
  char buf[4096];
  for (ssize_t n; (n = read(child.output_fd(), buf, sizeof buf)) != 0;) {
    if (n > 0) run.output.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  run.exit_code = child.wait();
  return run;
}

struct Fetch {
  int exit_code = -1;    // curl's: 0, or e.g. 56 when a CONNECT is refused
  int status = 0;        // of the final answer; 0 when there was none
  int connect = 0;       // of the answer to the CONNECT; 0 when none was sent
  std::string location;  // of a redirect not followed
  std::string body;
};

const char kSiteHosts[] =
    "news.example.org casino.example.net blocked.example.org "
    "sports.example.com movies.example.org unlisted.example.net tilde.example.org "
    "books.example.org "
    "paths.example.org www.search.example xn--bcher-kva.example.org";
// Site list entries (category u0, the Local Blocklist) that a proxy's
// escaping or a client's spelling could keep from matching.
const char kSpelledSites[] =
    "tilde.example.org/~user/ u0\n"
    "books.example.org/b\303\274cher/ u0\n"  // UTF-8
    "paths.example.org/path/ u0\n"
    "paths.example.org/path/ok.html nw\n"  // a page carved out of a blocked folder
    "casino.example.net/homework/ exempt\n"
    "b\303\274cher.example.org u0\n";  // a name in Unicode
const char kBlockHost[] = "block.example.test";
// A second client address: 127.0.0.1 gets the default policy, and this one is
// put in the quarantine group, whose policy does not exist (deny-all).
const char kQuarantined[] = "127.0.0.2";

// How a test's Squid is laid out.
struct SquidSetup {
  std::string mode = "acl";    // the examples/squid/ file used: acl, rewrite or sni
  std::string helper_options;  // added to vetter-squid's command line
  bool ipv6 = false;           // Squid listens on [::1] as well
  std::string engine_lines;    // added to the engine configuration
};
// The delay of delayed pages (Entertainment: movies.example.org), in seconds.
constexpr int kDelay = 2;

class SquidProxy : public ::testing::Test {
 protected:
  void start(const std::string& mode) {
    SquidSetup setup;
    setup.mode = mode;
    start(setup);
  }
  void start(const SquidSetup& setup) {
    squid_bin_ = find_program("squid");
    curl_bin_ = find_program("curl");
    if (squid_bin_.empty() || curl_bin_.empty()) {
      GTEST_SKIP() << "squid and curl are needed (apt-get install squid-openssl curl)";
    }
    if (setup.mode == "sni") {
      openssl_bin_ = find_program("openssl");
      if (run_program(squid_bin_, {"-v"}).output.find("--with-openssl") == std::string::npos ||
          openssl_bin_.empty()) {
        GTEST_SKIP() << "this Squid cannot read TLS client hellos: it needs a Squid built with "
                        "OpenSSL (apt-get install squid-openssl) and the openssl program";
      }
    }
    ASSERT_TRUE(root_.ok()) << "the example root could not be made";
    // The root itself is opened up below, and the programs are copied into it.
    const fs::path above_root = fs::path(root_.path()).parent_path();
    const std::string closed = folder_others_cannot_pass(above_root);
    if (!closed.empty()) {
      GTEST_SKIP() << "Squid's user cannot pass " << closed << " on the way to " << above_root;
    }
    ASSERT_TRUE(site_.ok() && block_page_.ok()) << "no listening socket on 127.0.0.1";
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    proxy_ = "http://127.0.0.1:" + std::to_string(port);
    std::string more;  // lines added to Squid's configuration
    if (setup.ipv6) {
      const uint16_t port6 = free_port(true);
      if (port6 == 0) GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
      proxy6_ = "http://[::1]:" + std::to_string(port6);
      more += "http_port [::1]:" + std::to_string(port6) + "\n";
    }
    if (setup.mode == "sni") {
      tls_port_ = free_port();
      ASSERT_NE(tls_port_, 0);
      make_certificate();
    }
    lay_out(setup, port, more);

    // One pipe for what Squid writes to stdout and stderr (-d 1 echoes its log
    // there). A service name of its own keeps its shared memory apart from
    // any other Squid's.
    std::string error;
    ASSERT_TRUE(start_with_stderr(&squid_, squid_bin_,
                                  {"-N", "-d", "1", "-n", "vettere2e" + std::to_string(getpid()),
                                   "-f", root_.path() + "/etc/squid/squid.conf"},
                                  {"VETTERD_ROOT=" + root_.path()}, &error))
        << error;
    squid_output_ = std::make_unique<OutputWatch>(squid_.output_fd());
    ASSERT_TRUE(squid_output_->wait_for("Accepting HTTP Socket connections", 60s))
        << "Squid did not start:\n"
        << squid_output_->text();
  }

  void TearDown() override {
    if (squid_.pid() > 0) {
      kill(squid_.pid(), SIGTERM);
      if (!squid_.wait_for(30s)) {
        ADD_FAILURE() << "Squid did not end on SIGTERM";
        kill(squid_.pid(), SIGKILL);
        squid_.wait();
      }
    }
    const std::string output = squid_output_ ? squid_output_->text() : "";
    squid_output_.reset();
    if (HasFailure()) {
      std::cerr << "--- Squid's output\n"
                << output << "--- its cache log\n"
                << read_file(root_.path() + "/var/log/squid-cache.log");
    }
  }

  // The temporary root: the example vetterd configuration (ExampleRoot) plus
  // Squid's configuration, hosts file and error pages, all readable by Squid's
  // user, with the folders it and vetterd write in open to it.
  void lay_out(const SquidSetup& setup, uint16_t port, const std::string& more) {
    const std::string root = root_.path();
    const std::string squid_dir = root + "/etc/squid";
    fs::create_directories(squid_dir + "/errors");
    std::string helper = root + "/bin/vetter-squid";
    if (!setup.helper_options.empty()) helper += " " + setup.helper_options;
    const std::map<std::string, std::string> values = {{"@ROOT@", root},
                                                       {"@PORT@", std::to_string(port)},
                                                       {"@TLS_PORT@", std::to_string(tls_port_)},
                                                       {"@VETTER_SQUID@", helper},
                                                       {"@BLOCK_HOST@", block_host()}};
    const std::string examples = std::string(EXAMPLES_DIR) + "/squid/";
    std::ofstream(squid_dir + "/squid.conf")
        << replaced(read_file(examples + "squid.conf"), values) << more;
    std::ofstream(squid_dir + "/vetter.conf")
        << replaced(read_file(examples + setup.mode + ".conf"), values);
    std::ofstream(squid_dir + "/hosts")
        << "127.0.0.1 localhost " << kSiteHosts << " " << kBlockHost << "\n"
        << kQuarantined << " quarantined.test\n";
    std::ofstream(root + "/etc/obrix/users.txt", std::ios::app)
        << "ipaddr " << kQuarantined << "-" << kQuarantined << " quarantine\n";
    std::ofstream(root + "/etc/obrix/sites.txt", std::ios::app) << kSpelledSites;
    // The checkout may sit where Squid's user cannot go: the helper runs from
    // the root, with the vetterd beside it that it starts.
    fs::create_directories(root + "/bin");
    const fs::path programs = fs::path(VETTER_SQUID_BIN).parent_path();
    for (const char* program : {"vetter-squid", "vetterd"}) {
      fs::copy_file(programs / program, root + "/bin/" + program);
    }
    // Squid's own pages, so that the folder lacks none, and the block page.
    std::error_code none;
    fs::copy("/usr/share/squid/errors/templates", squid_dir + "/errors", none);
    for (const char* page : {"ERR_VETTER_BLOCKED", "ERR_VETTER_COACH"}) {
      fs::copy_file(examples + page, squid_dir + "/errors/" + page);
    }
    // A delay the tests can wait out; and what a test adds to the engine's
    // configuration.
    root_.edit_engine_config("delay_time et 10", "delay_time et " + std::to_string(kDelay));
    std::ofstream(root + ExampleRoot::kEngineConfig, std::ios::app) << setup.engine_lines;

    fs::permissions(root, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const bool runnable = entry.is_directory() || (entry.status().permissions() &
                                                     fs::perms::owner_exec) != fs::perms::none;
      fs::permissions(entry.path(), runnable ? fs::perms(0755) : fs::perms(0644));
    }
    for (const char* writable : {"/var/log", "/var/run"}) {
      fs::permissions(root + writable, fs::perms::all);
    }
  }

  std::string site(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(site_.port()) + path;
  }
  std::string block_host() const {
    return std::string(kBlockHost) + ":" + std::to_string(block_page_.port());
  }

  // Fetches `url` through Squid with curl, from `client` (an address of
  // 127.0.0.0/8, or ::1 through Squid's [::1] port), with the curl `options`
  // added.
  Fetch fetch(const std::string& url, const std::string& client = "127.0.0.1",
              const std::vector<std::string>& options = {}) {
    const std::string& proxy = client.find(':') == std::string::npos ? proxy_ : proxy6_;
    std::vector<std::string> args = {
        "-q",          "-s",   "--max-time", "60",
        "--noproxy",   "",     "--proxy",    proxy,
        "--interface", client, "-w",         "\n%{http_code} %{http_connect} %{redirect_url}"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(url);
    Fetch f;
    const ProgramRun curl = run_program(curl_bin_, args);
    f.exit_code = curl.exit_code;
    const std::string& out = curl.output;
    const size_t last = out.rfind('\n');
    if (last == std::string::npos) return f;
    f.body = out.substr(0, last);
    std::istringstream(out.substr(last + 1)) >> f.status >> f.connect >> f.location;
    return f;
  }

  // The answer is the block page (acl mode), with `reason` on it.
  static void expect_block_page(const Fetch& f, const std::string& reason) {
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, 403);
    EXPECT_NE(f.body.find("<p id=\"reason\">"), std::string::npos) << f.body;
    EXPECT_NE(f.body.find(reason), std::string::npos) << f.body;
  }
  // The answer is a redirect (rewrite mode) to the block page for `url`,
  // with `codes` and `reason` in its query.
  void expect_redirect_to_block_page(const Fetch& f, const std::string& url,
                                     const std::string& codes, const std::string& reason) const {
    const std::string block_page = "http://" + block_host() + "/blocked?";
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, 302);
    EXPECT_EQ(f.location.substr(0, block_page.size()), block_page) << f.location;
    auto query = query_of(f.location);
    EXPECT_EQ(query["url"], url) << f.location;
    EXPECT_EQ(query["cat"], codes) << f.location;
    EXPECT_NE(query["why"].find(reason), std::string::npos) << f.location;
  }
  // The link on of a coach page, as the browser reads it.
  static std::string continue_link(const std::string& body) {
    const std::string start = "<a id=\"continue\" href=\"";
    const size_t at = body.find(start);
    if (at == std::string::npos) return "";
    std::string link = body.substr(at + start.size());
    link.erase(link.find('"'));
    for (const auto& [entity, c] : std::map<std::string, std::string>{
             {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}}) {
      for (size_t i = 0; (i = link.find(entity, i)) != std::string::npos; i += c.size()) {
        link.replace(i, entity.size(), c);
      }
    }
    return link;
  }

  // A delayed page comes once its delay is over, and allowed pages asked for
  // while it is held come meanwhile: Squid's other requests are not held.
  void expect_delay_alone() {
    const std::string trailer = site("movies.example.org", "/trailer");
    std::atomic<bool> delayed_done{false};
    Fetch delayed;
    std::chrono::steady_clock::duration took{};
    std::thread asker([&] {
      const auto asked = std::chrono::steady_clock::now();
      delayed = fetch(trailer);
      took = std::chrono::steady_clock::now() - asked;
      delayed_done = true;
    });
    int meanwhile = 0;
    while (!delayed_done) {
      const std::string path = "/meanwhile/" + std::to_string(meanwhile);
      const Fetch allowed = fetch(site("news.example.org", path));
      if (delayed_done) break;  // it may have come after: not counted
      expect_site_page(allowed, path);
      ++meanwhile;
    }
    asker.join();
    expect_site_page(delayed, "/trailer");
    EXPECT_GE(took, std::chrono::seconds(kDelay));
    EXPECT_GE(meanwhile, 2) << "allowed pages came back while the delayed one was held";
  }

  // The answer is the site's page for `path`.
  void expect_site_page(const Fetch& f, const std::string& path) const {
    EXPECT_EQ(f.exit_code, 0);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "site: " + request_line(path));
  }
  void expect_site_never_asked_for(const std::string& path) const {
    const std::string seen = site_.seen();
    EXPECT_EQ(seen.find(request_line(path)), std::string::npos) << seen;
  }
  static std::string request_line(const std::string& path) { return "GET " + path + " HTTP/1.1\n"; }

  std::string cache_log() const { return read_file(root_.path() + "/var/log/squid-cache.log"); }

  // A self-signed certificate and its key, in Squid's folder: Squid wants
  // one on an ssl-bump port even though it decrypts nothing, and the test's
  // TLS server shows the same one.
  void make_certificate() {
    const std::string dir = root_.path() + "/etc/squid";
    fs::create_directories(dir);
    const ProgramRun made = run_program(
        openssl_bin_, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=vetter test", "-keyout",
                       certificate_key(), "-out", certificate()});
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }
  std::string certificate() const { return root_.path() + "/etc/squid/bump.pem"; }
  std::string certificate_key() const { return root_.path() + "/etc/squid/bump.key"; }

  // A TLS connection through Squid's TLS port: a CONNECT to `host`:`port`
  // (a name of Squid's hosts file, or 127.0.0.1) whose client hello names
  // `name` ("" for no name), then a request for "/". What s_client printed:
  // the server's answer when the tunnel held.
  std::string tls_through_squid(const std::string& host, uint16_t port, const std::string& name) {
    std::vector<std::string> args = {openssl_bin_,
                                     "s_client",
                                     "-quiet",
                                     "-proxy",
                                     "127.0.0.1:" + std::to_string(tls_port_),
                                     "-connect",
                                     host + ":" + std::to_string(port)};
    if (name.empty()) {
      args.push_back("-noservername");
    } else {
      args.insert(args.end(), {"-servername", name});
    }
    // s_client has no time limit of its own.
    const std::string limit = find_program("timeout");
    if (!limit.empty()) args.insert(args.begin(), "60");
    const std::string program = limit.empty() ? args[0] : limit;
    if (limit.empty()) args.erase(args.begin());
    return run_program(program, args, "GET / HTTP/1.0\r\n\r\n").output;
  }

  ExampleRoot root_;
  Origin site_{"site"};
  Origin block_page_{"block page"};
  std::string squid_bin_, curl_bin_, openssl_bin_, proxy_, proxy6_;
  uint16_t tls_port_ = 0;
  DaemonChild squid_;
  std::unique_ptr<OutputWatch> squid_output_;
};

// openssl s_server on 127.0.0.1 with a certificate, answering each request
// with a page of its own that starts "HTTP/1.0 200 ok".
class TlsServer {
 public:
  TlsServer(const std::string& openssl, const std::string& certificate, const std::string& key) {
    port_ = free_port();
    std::string error;
    if (port_ == 0 ||
        !start_with_stderr(&server_, openssl,
                           {"s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                            "-cert", certificate, "-key", key},
                           {}, &error)) {
      return;
    }
    output_ = std::make_unique<OutputWatch>(server_.output_fd());
    ready_ = output_->wait_for("ACCEPT", std::chrono::seconds(30));
  }
  ~TlsServer() {
    if (server_.pid() > 0) {
      kill(server_.pid(), SIGTERM);
      server_.wait();
    }
  }
  bool ok() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string output() const { return output_ ? output_->text() : ""; }

 private:
  uint16_t port_ = 0;
  DaemonChild server_;
  std::unique_ptr<OutputWatch> output_;
  bool ready_ = false;
};

class SquidAcl : public SquidProxy {
 protected:
  void SetUp() override { start("acl"); }
};

class SquidRewrite : public SquidProxy {
 protected:
  void SetUp() override { start("rewrite"); }
};

TEST_F(SquidAcl, AllowedPagesPassAndBlockedOnesGetTheBlockPageWithTheReason) {
  struct Case {
    const char* client;
    const char* host;
    const char* path;
    const char* reason;  // nullptr: the page must come from the site
  };
  const Case cases[] = {
      // The escaped query reaches the site as the client sent it.
      {"127.0.0.1", "news.example.org", "/world/today.html?q=a%20b&x=1", nullptr},
      {"127.0.0.1", "unlisted.example.net", "/", nullptr},
      {"127.0.0.1", "casino.example.net", "/poker/", "Gambling"},
      {"127.0.0.1", "blocked.example.org", "/list", "Local Blocklist"},
      // The same news site, from a client whose group has no policy.
      {kQuarantined, "news.example.org", "/quarantined", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path + " from " + c.client);
    const Fetch f = fetch(site(c.host, c.path), c.client);
    if (c.reason == nullptr) {
      expect_site_page(f, c.path);
      continue;
    }
    expect_block_page(f, c.reason);
    expect_site_never_asked_for(c.path);
  }
}

// A CONNECT names only host and port; --proxytunnel with an http: URL sends
// a plain request through the tunnel, so the far end is visible.
TEST_F(SquidAcl, AConnectToABlockedHostIsRefused) {
  const Fetch refused = fetch(site("casino.example.net", "/vault"), "127.0.0.1", {"--proxytunnel"});
  EXPECT_EQ(refused.connect, 403);
  EXPECT_NE(refused.exit_code, 0);
  expect_site_never_asked_for("/vault");

  const Fetch tunnelled =
      fetch(site("news.example.org", "/tunnelled"), "127.0.0.1", {"--proxytunnel"});
  EXPECT_EQ(tunnelled.connect, 200);
  expect_site_page(tunnelled, "/tunnelled");
}

// The configured deny message, %URL and %REASON filled in, escaped for HTML
// by the page.
TEST_F(SquidAcl, TheDenyPageShowsTheConfiguredMessage) {
  const std::string url = site("casino.example.net", "/poker/");
  expect_block_page(fetch(url), "Gambling sites are not allowed: " + url + " (Gambling)");
  const Fetch marked = fetch(url + "?q=<b>", "127.0.0.1", {"--globoff"});
  expect_block_page(marked, "/poker/?q=&lt;b&gt; (Gambling)");
  EXPECT_EQ(marked.body.find("<b>"), std::string::npos) << marked.body;
}

// A coached site warns with the configured coach message and a link on; the
// coach check then lets through what the link leads to and the site's pages
// reached from within it, warns of a page reached from elsewhere, and never
// warns of an image.
TEST_F(SquidAcl, ACoachedSiteWarnsAndLetsThePersonGoOn) {
  const std::string results = site("sports.example.com", "/results");
  const Fetch warned = fetch(results);
  EXPECT_EQ(warned.status, 403);
  EXPECT_NE(warned.body.find("Sports pages are for breaks. Continue to " + results + "?"),
            std::string::npos)
      << warned.body;
  const std::string link = continue_link(warned.body);
  EXPECT_EQ(link, results);
  expect_site_never_asked_for("/results");

  const std::vector<std::string> from_results = {"--referer", results};
  expect_site_page(fetch(link, "127.0.0.1", from_results), "/results");
  expect_site_page(fetch(site("sports.example.com", "/scores"), "127.0.0.1", from_results),
                   "/scores");

  const Fetch from_elsewhere = fetch(site("sports.example.com", "/table"), "127.0.0.1",
                                     {"--referer", site("news.example.org", "/")});
  EXPECT_EQ(from_elsewhere.status, 403);
  EXPECT_EQ(continue_link(from_elsewhere.body), site("sports.example.com", "/table"));
  expect_site_never_asked_for("/table");

  expect_site_page(fetch(site("sports.example.com", "/logo.png")), "/logo.png");
}

TEST_F(SquidAcl, ADelayedPageComesAfterItsDelayAndHoldsUpNoOther) { expect_delay_alone(); }

TEST_F(SquidRewrite, ADelayedPageComesAfterItsDelayAndHoldsUpNoOther) { expect_delay_alone(); }

// The warning is the block page fetched in place of the page asked for: its
// link on then arrives with that page as referrer.
TEST_F(SquidRewrite, ACoachedPageShowsTheWarningInItsPlace) {
  const std::string results = site("sports.example.com", "/results");
  const Fetch warned = fetch(results);
  EXPECT_EQ(warned.status, 200);
  ASSERT_EQ(warned.body.rfind("block page: GET /blocked?", 0), 0u) << warned.body;
  const std::string block_request = warned.body.substr(std::string("block page: GET ").size());
  const auto query = query_of(block_request.substr(0, block_request.find(' ')));
  EXPECT_EQ(query.at("url"), results);
  EXPECT_EQ(query.at("msg"), "Sports pages are for breaks. Continue to " + results + "?");
  expect_site_never_asked_for("/results");
  expect_site_page(fetch(results, "127.0.0.1", {"--referer", results}), "/results");
  expect_site_page(fetch(site("sports.example.com", "/logo.png")), "/logo.png");
}

// A category with an err_url is redirected there, %URL and %REASON filled in.
TEST_F(SquidProxy, AnErrUrlIsTheRedirectTarget) {
  SquidSetup setup;
  setup.mode = "rewrite";
  setup.engine_lines = "err_url gb \"http://" + block_host() + "/gambling?u=%URL&r=%REASON\"\n";
  start(setup);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string url = site("casino.example.net", "/poker/");
  const Fetch f = fetch(url);
  EXPECT_EQ(f.status, 302);
  EXPECT_EQ(f.location, "http://" + block_host() + "/gambling?u=" + url + "&r=Gambling");
  // Without one, the block URL as before.
  expect_redirect_to_block_page(fetch(site("blocked.example.org", "/x")),
                                site("blocked.example.org", "/x"), "u0", "Local Blocklist");
}

TEST_F(SquidRewrite, AllowedPagesPassAndBlockedOnesAreRedirectedToTheBlockPage) {
  struct Case {
    const char* client;
    const char* host;
    const char* path;
    const char* codes;  // nullptr: the page must come from the site
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.1", "news.example.org", "/world/today.html?q=a%20b&x=1", nullptr, nullptr},
      // The block URL carries the URL exactly, escapes and all.
      {"127.0.0.1", "casino.example.net", "/poker/?table=1&seat=%20x", "gb", "Gambling"},
      {"127.0.0.1", "blocked.example.org", "/list", "u0", "Local Blocklist"},
      {kQuarantined, "news.example.org", "/quarantined", "nw", "denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path + " from " + c.client);
    const std::string url = site(c.host, c.path);
    const Fetch f = fetch(url, c.client);
    if (c.codes == nullptr) {
      expect_site_page(f, c.path);
      continue;
    }
    expect_redirect_to_block_page(f, url, c.codes, c.reason);
    expect_site_never_asked_for(c.path);
  }
}

TEST_F(SquidRewrite, TheRedirectLeadsThroughSquidToTheBlockPage) {
  const Fetch f = fetch(site("casino.example.net", "/poker/"), "127.0.0.1", {"--location"});
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.rfind("block page: GET /blocked?url=", 0), 0u) << f.body;
  expect_site_never_asked_for("/poker/");
}

// With --block-host, a blocked CONNECT is tunnelled to the block page's host:
// the request sent through the tunnel reaches the block page server.
TEST_F(SquidRewrite, ABlockedConnectIsTunnelledToTheBlockHost) {
  const Fetch redirected =
      fetch(site("casino.example.net", "/vault"), "127.0.0.1", {"--proxytunnel"});
  EXPECT_EQ(redirected.exit_code, 0);
  EXPECT_EQ(redirected.connect, 200);
  EXPECT_EQ(redirected.body, "block page: " + request_line("/vault"));
  expect_site_never_asked_for("/vault");

  const Fetch tunnelled =
      fetch(site("news.example.org", "/tunnelled"), "127.0.0.1", {"--proxytunnel"});
  expect_site_page(tunnelled, "/tunnelled");
}

// List entries that hold characters a proxy escapes, or that a client may
// spell another way, are blocked whatever the spelling; an exempt folder
// stays exempt in its own spellings and exempts nothing beyond; file types,
// search words and addresses are read however they are written; only a
// request to port 443 escapes a coach. The rows marked "canonical" rely on
// the engine reading %XX of unreserved characters, "//", "/./" and "/../" as
// the plain spelling.
constexpr char kPolicyRule[] = "A rule of the filter policy";
const std::string kLongRunOfSlashes = std::string(600, '/') + "path/";
const std::string kDeepThenBack = [] {
  std::string path = "/";
  for (int i = 0; i < 25; ++i) path += "x/";
  for (int i = 0; i < 25; ++i) path += "../";
  return path + "~user/";
}();
const std::string kDeepFile = [] {
  std::string path = "/";
  for (int i = 0; i < 25; ++i) path += "x/";
  return path + "setup.exe";
}();
struct Spelled {
  const char* host;
  const char* path;
  const char* reason;               // nullptr: the page must come from the site
  const char* codes;                // the category codes a redirect carries
  const char* sent_host = nullptr;  // the host as curl sends it, when it differs
};
const Spelled kSpellings[] = {
    {"tilde.example.org", "/~user/", "Local Blocklist", "u0"},
    {"tilde.example.org", "/%7Euser/", "Local Blocklist", "u0"},  // canonical
    {"tilde.example.org", "/~other/", nullptr, ""},
    {"books.example.org", "/b\303\274cher/", "Local Blocklist", "u0"},  // UTF-8, sent as it is
    {"books.example.org", "/b%C3%BCcher/", "Local Blocklist", "u0"},    // canonical
    {"paths.example.org", "/path/", "Local Blocklist", "u0"},
    {"paths.example.org", "//path/", "Local Blocklist", "u0"},          // canonical
    {"paths.example.org", "/x/%2e%2e/path/", "Local Blocklist", "u0"},  // canonical
    {"paths.example.org", "/x/../path/", "Local Blocklist", "u0"},      // canonical
    {"paths.example.org", "/./path/x.html", "Local Blocklist", "u0"},   // canonical
    {"paths.example.org", "/%70ath/", "Local Blocklist", "u0"},         // canonical
    {"paths.example.org", "/other/", nullptr, ""},
    {"paths.example.org", "/pathology/", nullptr, ""},
    // An exempt folder of a refused site.
    {"casino.example.net", "/homework/", nullptr, ""},
    {"casino.example.net", "/%68omework//", nullptr, ""},  // canonical
    {"casino.example.net", "/homework/%2e%2e/poker/", "Gambling", "gb"},
    {"casino.example.net", "/homework/../poker/", "Gambling", "gb"},
    // As servers that read "%2F" as "/" and drop ";params" read the path.
    {"paths.example.org", "/x/..%2fpath/", "Local Blocklist", "u0"},
    {"paths.example.org", "/path%2F", "Local Blocklist", "u0"},
    {"casino.example.net", "/homework/..%2fpoker/", "Gambling", "gb"},
    {"casino.example.net", "/homework/..;/poker/", "Gambling", "gb"},
    {"casino.example.net", "/homework/a;b/", nullptr, ""},
    {"paths.example.org", "/pathology%2f/", nullptr, ""},
    // What lies past the first 511 characters or 20 segments.
    {"paths.example.org", kLongRunOfSlashes.c_str(), "Local Blocklist", "u0"},
    {"tilde.example.org", kDeepThenBack.c_str(), "Local Blocklist", "u0"},
    // The most specific entry of each reading decides.
    {"paths.example.org", "/path/ok.html", nullptr, ""},
    {"paths.example.org", "/path//ok.html", nullptr, ""},
    {"paths.example.org", "/path/ok.html/..%2fother.html", "Local Blocklist", "u0"},
    // A file type, escaped, with a ";param" or far down the path.
    {"news.example.org", "/setup.ex%65", "Gen. News", "nw"},
    {"news.example.org", "/setup.exe;jsessionid=1", "Gen. News", "nw"},
    {"news.example.org", kDeepFile.c_str(), "Gen. News", "nw"},
    {"news.example.org", "/setup.exe.txt", nullptr, ""},
    // Search words, escaped, in any search field, inside a longer query.
    {"www.search.example", "/find?q=online%20casino", kPolicyRule, "-"},
    {"www.search.example", "/find?q=%78xx", kPolicyRule, "-"},
    {"www.search.example", "/find?q=fine&q=online+casino", kPolicyRule, "-"},
    {"www.search.example", "/find?%71=xxx", kPolicyRule, "-"},
    {"www.search.example", "/find?q=++online++casino", kPolicyRule, "-"},
    {"www.search.example", "/find?q=best+%22online+casino%22+today", kPolicyRule, "-"},
    {"www.search.example", "/find?q=(xxx)", kPolicyRule, "-"},
    {"www.search.example", "/find?q=online+games", nullptr, ""},
    {"www.search.example", "/find?aq=xxx", nullptr, ""},
    {"www.search.example", "/find?q=xxxx", nullptr, ""},
    // ":443" that is no port.
    {"sports.example.com", "/?x=:443", "Sports", "sp"},
    // Addresses (the examples refuse address URLs). curl writes the short,
    // hexadecimal and mapped forms dotted before it sends them; the engine's
    // own tests give it those forms raw.
    {"167838211", "/n", kPolicyRule, "-", "10.1.2.3"},
    {"0x7f000001", "/n", kPolicyRule, "-", "127.0.0.1"},
    {"127.1", "/n", kPolicyRule, "-", "127.0.0.1"},
    {"[::ffff:127.0.0.1]", "/n", kPolicyRule, "-", "127.0.0.1"},
    {"[::1]", "/n", kPolicyRule, "-"},
    // A name in Unicode, which curl sends in its ASCII form.
    {"b\303\274cher.example.org", "/", "Local Blocklist", "u0", "xn--bcher-kva.example.org"},
};
// curl sends "//", ".." and the bytes of the path as written.
const std::vector<std::string> kAsWritten = {"--path-as-is", "--globoff"};

TEST_F(SquidAcl, ListEntriesMatchHoweverTheUrlIsSpelled) {
  for (const Spelled& c : kSpellings) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    const Fetch f = fetch(site(c.host, c.path), "127.0.0.1", kAsWritten);
    if (c.reason == nullptr) {
      expect_site_page(f, c.path);
      continue;
    }
    // A rule's refusal (a file type, search words, an address) shows the
    // engine's own words for the rule, which name no category.
    const bool by_rule = c.reason == kPolicyRule || std::string_view(c.codes) == "nw";
    expect_block_page(f, by_rule ? "" : c.reason);
    expect_site_never_asked_for(c.path);
  }
}

TEST_F(SquidRewrite, ListEntriesMatchHoweverTheUrlIsSpelled) {
  for (const Spelled& c : kSpellings) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    const std::string url = site(c.host, c.path);
    const Fetch f = fetch(url, "127.0.0.1", kAsWritten);
    if (c.reason == nullptr) {
      expect_site_page(f, c.path);
      continue;
    }
    if (std::string_view(c.codes) == "sp") {  // coached: the warning in the page's place
      EXPECT_EQ(f.body.rfind("block page: GET /blocked?", 0), 0u) << f.body;
      expect_site_never_asked_for(c.path);
      continue;
    }
    const std::string sent = c.sent_host != nullptr ? site(c.sent_host, c.path) : url;
    expect_redirect_to_block_page(f, sent, c.codes, c.reason);
    expect_site_never_asked_for(c.path);
  }
}

SquidSetup over_ipv6(const std::string& mode, const std::string& helper_options = "") {
  SquidSetup setup;
  setup.mode = mode;
  setup.helper_options = helper_options;
  setup.ipv6 = true;
  return setup;
}

// No policy names an IPv6 address: an IPv6 client was once judged as
// 0.0.0.0, under the default policy, however its own range was restricted.
TEST_F(SquidProxy, AnIpv6ClientIsRefusedWithAReasonInTheCacheLog) {
  start(over_ipv6("acl"));
  if (IsSkipped() || HasFatalFailure()) return;
  const Fetch f = fetch(site("news.example.org", "/over-ipv6"), "::1");
  EXPECT_EQ(f.exit_code, 0);
  EXPECT_EQ(f.status, 403);
  expect_site_never_asked_for("/over-ipv6");
  EXPECT_NE(cache_log().find("vetter-squid: client ::1 came over IPv6"), std::string::npos)
      << cache_log();
  expect_site_page(fetch(site("news.example.org", "/over-ipv4")), "/over-ipv4");
}

// A rewriter's BH would let the request through: the block page instead.
TEST_F(SquidProxy, AnIpv6ClientIsRedirectedToTheBlockPageInRewriteMode) {
  start(over_ipv6("rewrite"));
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string url = site("news.example.org", "/over-ipv6");
  expect_redirect_to_block_page(fetch(url, "::1"), url, "-", "IPv6");
  expect_site_never_asked_for("/over-ipv6");
}

TEST_F(SquidProxy, AnIpv6ClientGetsThePolicyOfTheAddressItIsMappedTo) {
  start(over_ipv6("acl", "--ipv6-client 127.0.0.1"));
  if (IsSkipped() || HasFatalFailure()) return;
  expect_site_page(fetch(site("news.example.org", "/over-ipv6"), "::1"), "/over-ipv6");
  expect_block_page(fetch(site("casino.example.net", "/over-ipv6"), "::1"), "Gambling");
}

// With examples/squid/sni.conf, Squid hands vetter-squid the name of a TLS
// client hello, and the CONNECT is judged by it and by the target it asks
// for: a listed name cannot hide behind an address, a listed target cannot
// hide behind a name, and an unlisted name reaches its server through an
// address that no list holds.
TEST_F(SquidProxy, ATlsConnectIsJudgedByItsTargetAndTheNameInItsClientHello) {
  start("sni");
  if (IsSkipped() || HasFatalFailure()) return;
  TlsServer server(openssl_bin_, certificate(), certificate_key());
  ASSERT_TRUE(server.ok()) << "openssl s_server did not start:\n" << server.output();
  struct Case {
    const char* target;
    const char* name;  // "" for none
    bool passes;
  };
  const Case cases[] = {
      {"127.0.0.1", "unlisted.example.net", true},
      {"127.0.0.1", "casino.example.net", false},
      {"127.0.0.1", "CASINO.example.net.", false},
      // Without a name the bare address is judged, and the example policy
      // refuses address URLs.
      {"127.0.0.1", "", false},
      // Squid connects to the listed host, whatever name the client hello gives.
      {"casino.example.net", "unlisted.example.net", false},
  };
  const std::string answer = "HTTP/1.0 200 ok";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " with server name \"" + c.name + "\"");
    const std::string got = tls_through_squid(c.target, server.port(), c.name);
    EXPECT_EQ(got.find(answer) != std::string::npos, c.passes) << got;
  }

  // A tunnel that carries no TLS is never judged on that port: Squid must
  // refuse it rather than let it through.
  (void)run_program(curl_bin_, {"-q", "-s", "--max-time", "60", "--noproxy", "", "--proxy",
                                "http://127.0.0.1:" + std::to_string(tls_port_), "--proxytunnel",
                                site("news.example.org", "/no-tls")});
  expect_site_never_asked_for("/no-tls");
}

}  // namespace
}  // namespace vetter
