// Fault drills: vetterd through the faults a machine in service meets, run
// on the real binary over pipes in a temporary root laid out from the
// example configuration:
//   - the trace log's file system is full;
//   - the proxy closes the daemon's output while requests are in flight;
//   - the input ends while answers are pending, some waiting on slow look-ups
//     (more of them than may wait on the name service at once);
//   - the category server hangs, closes mid-line, answers garbage or is gone
//     while steady traffic asks it about one request in fifty;
//   - the control list is deleted, renamed over, overwritten in place or
//     damaged while in use, read into memory or mapped;
//   - a configuration file is replaced while it is being read.
//
// Each drill asserts exactly what is answered and how the daemon ends: it
// keeps answering, or ends as its rules say, and loses nothing it could have
// answered. Nothing sleeps to wait: waits are on pipes, answers, file events
// and the daemon's end, each with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_answers.h"
#include "example_daemon.h"
#include "example_root.h"
#include "lookup_stand_in.h"
#include "resolver.h"
#include "service.h"
#include "soak_stand_in.h"
#include "unique_fd.h"

using namespace obrix;

namespace vetter {
namespace {

// Requests of every kind the example configuration answers, taken in turn by id.
const Example& example(uint32_t id) { return kExamples[id % std::size(kExamples)]; }

void append_examples(std::vector<char>* out, uint32_t first, uint32_t last) {
  for (uint32_t id = first; id <= last; ++id) {
    append_request(out, id, *parse_ipv4(kStudent), example(id).url, "");
  }
}

// The engine configurations the drills switch between, told apart by the
// answers to two hosts:
//   A  the example configuration;
//   B  the example on list B, which puts each host in the other's category
//      (a list change alone shows);
//   C  the example with news denied too (a policy change alone shows).
// An answer that is none of these (B's list with C's policy, say) is a mix.
enum Config { kA, kB, kC, kFailed };
constexpr char kListB[] = "casino.example.net nw\nnews.example.org gb\n";
struct Probe {
  const char* url;
  Answer by[4];  // by Config; kFailed: a configuration that failed
};
const Probe kProbes[] = {
    {"http://casino.example.net/poker/",
     {{UR_DENY, kGambling}, {UR_ALLOW, kNews}, {UR_DENY, kGambling}, {UR_CTLERR, 0}}},
    {"http://news.example.org/world/",
     {{UR_ALLOW, kNews}, {UR_DENY, kGambling}, {UR_DENY, kNews}, {UR_CTLERR, 0}}},
};

// Replaces the file at `path` whole, as an administrator's tool should: a
// new file renamed over the old one.
bool put_whole(const std::string& path, const std::string& bytes) {
  std::ofstream(path + ".new", std::ios::binary) << bytes;
  return std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

bool write_fully(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Events on one file, each awaited with a deadline.
class FileEvents {
 public:
  FileEvents(const std::string& path, uint32_t mask) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_.get() < 0 || inotify_add_watch(fd_.get(), path.c_str(), mask) < 0) {
      ADD_FAILURE() << "cannot watch " << path << ": " << std::strerror(errno);
    }
  }
  bool await() {
    pollfd p = {fd_.get(), POLLIN, 0};
    char events[4096];
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit);
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
           ::read(fd_.get(), events, sizeof events) > 0;
  }

 private:
  UniqueFd fd_;
};

class Drill : public ExampleDaemonTest {
 protected:
  void TearDown() override {
    child_.close_input();
    (void)child_.wait_for(kAnswerLimit);  // one still running is killed with child_
  }

  // Starts a daemon of the root; with `stderr_to`, its standard error goes to
  // that file, and the shell that starts it runs `shell` first.
  void spawn(std::vector<std::string> env = {}, const std::string& stderr_to = "",
             const std::string& shell = "") {
    env.push_back("VETTERD_ROOT=" + root_.path());
    child_ = DaemonChild();
    std::string error;
    const bool started = stderr_to.empty()
                             ? child_.start(VETTERD_BIN, {root_.daemon_conf()}, env, &error)
                             : child_.start("/bin/sh",
                                            {"-c", shell + "exec \"$0\" \"$1\" 2>\"$2\"",
                                             VETTERD_BIN, root_.daemon_conf(), stderr_to},
                                            env, &error);
    ASSERT_TRUE(started) << error;
  }
  void start(std::vector<std::string> env = {}, const std::string& stderr_to = "") {
    spawn(std::move(env), stderr_to);
    confirmed();
  }

  std::optional<ur_resp> ask(const std::string& url) {
    const uint32_t id = next_id_++;
    const std::vector<char> r = encode_request(id, *parse_ipv4(kStudent), url, "");
    if (!child_.write_all(r.data(), r.size())) return std::nullopt;
    const std::optional<ur_resp> a = reader_->next();
    if (!a || a->id != id) return std::nullopt;
    return a;
  }
  void expect_judged_by(Config config) {
    for (const Probe& p : kProbes) {
      const std::optional<ur_resp> a = ask(p.url);
      ASSERT_TRUE(a) << p.url << ": no answer";
      EXPECT_EQ(answer_of(*a), p.by[config]) << p.url;
    }
  }
  // Signals a reload and awaits it.
  void reload_and_await(Config before, Config after) {
    ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
    await_reload(before, after);
  }
  // Asks until an answer shows that a reload took over: that answer, and
  // every later one, must be `after`'s.
  void await_reload(Config before, Config after) {
    const Probe& p = kProbes[0];
    const std::optional<ur_resp> changed = probe_until(
        [&] { return ask(p.url); }, [&](const ur_resp& a) { return answer_of(a) != p.by[before]; });
    ASSERT_TRUE(changed) << "no reload took over, or the daemon stopped answering";
    EXPECT_EQ(answer_of(*changed), p.by[after]) << p.url;
    expect_judged_by(after);
  }

  // How the daemon ended: its exit status, or 128 + the signal that ended
  // it; -1, with the daemon killed, when it does not end in time.
  int ending() {
    if (const std::optional<int> status = child_.wait_for(kAnswerLimit)) return *status;
    ADD_FAILURE() << "the daemon did not end";
    kill(child_.pid(), SIGKILL);
    child_.wait();
    return -1;
  }

  std::string obrix_file(const std::string& name) const {
    return root_.path() + "/etc/obrix/" + name;
  }
  std::string engine_config_path() const { return root_.path() + ExampleRoot::kEngineConfig; }
  // Control list `name` built from `text` with the engine's own writer; its path.
  std::string build_list(const std::string& name, const std::string& text) const {
    const std::string path = obrix_file(name + ".list");
    std::ofstream(obrix_file(name + ".txt")) << text;
    const std::string command = std::string(VETTER_BIN) + " list build -o " + path + " " +
                                obrix_file(name + ".txt") + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  // The engine configuration `config` (B after build_list("b", kListB)).
  std::string engine_config(Config config) const {
    const std::string a = read_file(engine_config_path());
    if (config == kB) return std::regex_replace(a, std::regex("control\\.list"), "b.list");
    if (config == kC) {
      return std::regex_replace(a, std::regex("Deny sx,nd,dr,hs,ex,gb,u0"),
                                "Deny sx,nd,dr,hs,ex,gb,nw,u0");
    }
    return a;
  }

  uint32_t next_id_ = 1;
};

// ---- The trace log's file system is full -----------------------------------

TEST_F(Drill, ATraceLogThatCannotBeWrittenCostsOneComplaintAndNoAnswer) {
  // Lines from the main thread and from every worker, for every request.
  ASSERT_TRUE(
      put_whole(root_.daemon_conf(),
                std::regex_replace(read_file(root_.daemon_conf()), std::regex("url_trace_mask .*"),
                                   "url_trace_mask FATAL ERROR INFO DEBUG URLSV")));
  // No file of the daemon's may grow: every write to the trace fails as on a
  // full file system, whatever the day. Standard error is a pipe, which no
  // file-size limit touches; the limit's signal is ignored, as a write past
  // it then fails with EFBIG instead.
  const std::string said = root_.path() + "/stderr";
  ASSERT_EQ(mkfifo(said.c_str(), 0600), 0);
  std::string complaints;
  std::thread listener([&] { complaints = read_file(said); });
  spawn({}, said, "trap '' XFSZ; ulimit -f 0; ");
  confirmed();

  constexpr uint32_t kRequests = 2000;
  std::vector<char> all;
  append_examples(&all, 1, kRequests);
  std::thread writer([&] { EXPECT_TRUE(child_.write_all(all.data(), all.size())); });
  const bool answered = read_each_once(*reader_, kRequests, [](const ur_resp& a) {
    EXPECT_EQ(answer_of(a), example(a.id).answer) << "id " << a.id;
  });
  if (!answered) kill(child_.pid(), SIGKILL);
  writer.join();
  child_.close_input();
  EXPECT_EQ(ending(), 0);
  listener.join();

  // Thousands of lines lost, one complaint saying so and why.
  EXPECT_EQ(std::count(complaints.begin(), complaints.end(), '\n'), 1) << complaints;
  EXPECT_NE(complaints.find("File too large"), std::string::npos) << complaints;
}

// ---- The proxy closes the daemon's output ----------------------------------

TEST_F(Drill, AProxyThatClosesTheAnswersEndsTheDaemonBySigpipe) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  start();
  // Far more requests than the daemon and the pipes on either side can hold.
  constexpr uint32_t kRequests = 20000, kRead = 100;
  std::vector<char> all;
  append_examples(&all, 1, kRequests);
  bool wrote_all = true;
  std::thread writer([&] { wrote_all = child_.write_all(all.data(), all.size()); });
  for (uint32_t i = 0; i < kRead; ++i) {
    const std::optional<ur_resp> a = reader_->next();
    if (!a) {
      ADD_FAILURE() << "no answer after " << i;
      break;
    }
    EXPECT_EQ(answer_of(*a), example(a->id).answer) << "id " << a->id;
  }
  // The proxy closes its end of the answers (the descriptor stays valid for child_).
  EXPECT_EQ(::dup2(null, child_.output_fd()), child_.output_fd());
  ::close(null);

  // The next answer written finds no reader. SIGPIPE keeps its default
  // action, so the daemon ends by that signal, and reads no further.
  EXPECT_EQ(ending(), 128 + SIGPIPE);
  writer.join();
  EXPECT_FALSE(wrote_all) << "the daemon read every request although nobody read its answers";
}

// ---- The input ends with answers pending -------------------------------------

TEST_F(Drill, InputThatEndsWithAnswersPendingIsAnsweredWholeBeforeTheEnd) {
  // Address hosts are looked up by name, and the name judged; the look-ups
  // last until the test lets them go. More of them come than may wait on
  // the name service at once: the rest are judged at once, as addresses
  // whose name was not found.
  root_.edit_engine_config("dotteddecimal [a-z]+", "dotteddecimal lookup");
  constexpr uint32_t kSlow = 8, kFast = 3000, kHeld = kLookupsAtOnce;
  static_assert(kSlow > kHeld);
  constexpr Answer kNoName = {UR_DENY, 0};  // an address with no name is refused
  // Their names are the hosts of the probes, in turn.
  const char* const hosts[] = {"casino.example.net", "news.example.org"};
  std::map<std::string, std::string> names;
  for (uint32_t id = 1; id <= kSlow; ++id) names["10.20.30." + std::to_string(id)] = hosts[id % 2];
  LookupStandIn lookup(names);
  start({"LD_PRELOAD=" RELAYED_RESOLVER_LIB,
         "VETTER_TEST_LOOKUP_PORT=" + std::to_string(lookup.port())});

  // The slow requests first, then the fast ones, and the input ends at once.
  std::vector<char> all;
  for (uint32_t id = 1; id <= kSlow; ++id) {
    append_request(&all, id, *parse_ipv4(kStudent), "http://10.20.30." + std::to_string(id) + "/",
                   "");
  }
  append_examples(&all, kSlow + 1, kSlow + kFast);
  std::thread writer([&] {
    EXPECT_TRUE(child_.write_all(all.data(), all.size()));
    child_.close_input();
  });
  EXPECT_TRUE(lookup.await_question(Clock::now() + kAnswerLimit)) << "no address was looked up";
  std::vector<int> seen(kSlow + 1, 0);
  uint32_t fast = 0, refused = 0;
  while (fast < kFast || refused < kSlow - kHeld) {
    const std::optional<ur_resp> a = reader_->next();
    if (!a) break;
    if (a->id > kSlow) {
      ++fast;
      EXPECT_EQ(answer_of(*a), example(a->id).answer) << "id " << a->id;
    } else {
      ++refused;
      ASSERT_TRUE(a->id >= 1 && seen[a->id]++ == 0) << "id " << a->id;
      EXPECT_EQ(answer_of(*a), kNoName) << "id " << a->id;
    }
  }
  EXPECT_EQ(fast, kFast) << "requests lost at the end of input";
  EXPECT_EQ(refused, kSlow - kHeld) << "look-ups beyond those let wait";
  writer.join();

  // The names come after the input has ended: each slow request still held
  // is answered, by its name's verdict, and only then does the daemon end.
  lookup.release();
  for (uint32_t i = 0; i < kHeld; ++i) {
    const std::optional<ur_resp> a = reader_->next();
    if (!a) {
      ADD_FAILURE() << "slow requests lost at the end of input: " << kHeld - i;
      break;
    }
    ASSERT_TRUE(a->id >= 1 && a->id <= kSlow && seen[a->id]++ == 0) << "id " << a->id;
    EXPECT_EQ(answer_of(*a), kProbes[a->id % 2].by[kA]) << "id " << a->id;
  }
  EXPECT_EQ(ending(), 0);
}

// ---- The category server fails -------------------------------------------------

// The answer to an address URL when the server gives no categories: the
// example configuration denies dotted-decimal hosts.
constexpr Answer kAddressJudgedAlone = {UR_DENY, 0};

TEST_F(Drill, ACategoryServerThatFailsHoldsOnlyTheRequestsThatNeedIt) {
  // One address URL in fifty, the only kind the server is asked about while
  // a list is held; more of them than the daemon has workers.
  constexpr uint32_t kRequests = 3000, kEvery = 50;
  constexpr uint32_t kAddresses = kRequests / kEvery;
  const auto is_address = [](uint32_t id) { return id % kEvery == 0; };
  const struct {
    const char* name;
    std::optional<ServerMode> mode;  // none: nobody listens at the port
  } cases[] = {
      {"accepts and stays silent", ServerMode::kStall},
      {"closes mid-line", ServerMode::kCloseMidLine},
      {"answers garbage", ServerMode::kGarbage},
      {"nobody listens", std::nullopt},
  };
  const std::string conf = read_file(root_.daemon_conf());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CategoryStandIn> server;
    uint16_t port = 0;
    if (c.mode) {
      std::string error;
      ASSERT_TRUE(server.emplace().start(&error)) << error;
      server->set_mode(*c.mode);
      port = server->port();
    } else {
      const int gone = listen_on_loopback(&port);
      ASSERT_GE(gone, 0);
      ::close(gone);
    }
    ASSERT_TRUE(put_whole(root_.daemon_conf(),
                          conf + "url_category_server 127.0.0.1:" + std::to_string(port) + "\n"));
    start();

    std::vector<char> all;
    for (uint32_t id = 1; id <= kRequests; ++id) {
      const std::string url = is_address(id) ? "http://10.20." + std::to_string(id / 250) + "." +
                                                   std::to_string(id % 250) + "/"
                                             : example(id).url;
      append_request(&all, id, *parse_ipv4(kStudent), url, "");
    }
    std::thread writer([&] { EXPECT_TRUE(child_.write_all(all.data(), all.size())); });
    std::vector<int> seen(kRequests + 1, 0);
    uint32_t names = 0, addresses = 0;
    const auto take = [&](const ur_resp& a) {
      if (a.id < 1 || a.id > kRequests || seen[a.id]++ != 0) {
        ADD_FAILURE() << "unasked or repeated id " << a.id;
        return;
      }
      if (is_address(a.id)) {
        ++addresses;
        EXPECT_EQ(answer_of(a), kAddressJudgedAlone) << "id " << a.id;
      } else {
        ++names;
        EXPECT_EQ(answer_of(a), example(a.id).answer) << "id " << a.id;
      }
    };
    // A silent server holds the questions that reached it, up to the
    // daemon's time-out: every request that does not need the server, and
    // every address request beyond the few let wait on it, is answered
    // before the daemon gives its first question up.
    const uint32_t held = c.mode == ServerMode::kStall ? kServerQuestionsAtOnce : 0;
    while (names < kRequests - kAddresses || addresses < kAddresses - held) {
      const std::optional<ur_resp> a = reader_->next();
      if (!a) break;
      take(*a);
    }
    EXPECT_EQ(names, kRequests - kAddresses);
    EXPECT_GE(addresses, kAddresses - held);
    if (c.mode == ServerMode::kStall) {
      EXPECT_EQ(server->closed_by_client(), 0u)
          << "requests waited until the daemon gave up on the server";
      EXPECT_EQ(server->questions(), 1u) << "only one question goes to the server at a time";
    }
    server.reset();  // a silent server goes away: its questions end
    while (addresses < kAddresses) {
      const std::optional<ur_resp> a = reader_->next();
      if (!a) break;
      take(*a);
    }
    EXPECT_EQ(addresses, kAddresses) << "address requests lost";
    writer.join();
    child_.close_input();
    EXPECT_EQ(ending(), 0);
  }
}

// ---- The control list changed under the daemon -------------------------------

TEST_F(Drill, AControlListChangedInUseLeavesTheListHeldAnsweringUntilAReload) {
  const std::string list = obrix_file("control.list");
  const std::string list_a = read_file(list);
  const std::string list_b = read_file(build_list("b", kListB));
  // A byte of the last entry changed: the list no longer matches its check value.
  std::string damaged = list_b;
  damaged[damaged.size() - 20] ^= 0x55;

  enum class Change { remove, rename, overwrite, damage };
  struct Row {
    const char* what;
    Change change;
    std::optional<Config> after_reload;  // none: no reload
  };
  const Row rows[] = {
      {"deleted", Change::remove, std::nullopt},
      {"renamed over", Change::rename, kB},
      {"overwritten in place", Change::overwrite, kB},
      {"replaced by a damaged list", Change::damage, kFailed},
  };
  for (const char* access : {"memory", "disk"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", control_list_access " + access);
      root_.edit_engine_config("control_list_access [a-z]+",
                               std::string("control_list_access ") + access);
      ASSERT_TRUE(put_whole(list, list_a));
      start();
      expect_judged_by(kA);
      switch (row.change) {
        case Change::remove:
          ASSERT_EQ(::unlink(list.c_str()), 0);
          break;
        case Change::rename:
          ASSERT_TRUE(put_whole(list, list_b));
          break;
        case Change::damage:
          ASSERT_TRUE(put_whole(list, damaged));
          break;
        case Change::overwrite: {
          // As cp does: the file is emptied, then written again. The daemon
          // is asked while it is empty.
          const int fd = ::open(list.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          expect_judged_by(kA);
          EXPECT_TRUE(write_fully(fd, list_b));
          ::close(fd);
          break;
        }
      }
      // Until a reload, the list held answers.
      expect_judged_by(kA);
      if (row.after_reload) reload_and_await(kA, *row.after_reload);
      child_.close_input();
      EXPECT_EQ(ending(), 0);
    }
  }
}

// ---- A configuration file replaced while it is read ----------------------------

TEST_F(Drill, AConfigurationReplacedWhileItIsReadIsTakenWholeOldOrNew) {
  build_list("b", kListB);
  const std::string config_b = obrix_file("b.config");
  std::ofstream(config_b) << engine_config(kB);
  const std::string conf = root_.daemon_conf();
  const std::string conf_a = read_file(conf);
  const std::string conf_b = std::regex_replace(conf_a, std::regex("url_obrixconfig .*"),
                                                "url_obrixconfig \"" + config_b + "\"");

  // The daemon configuration, changed while start-up waits for its lock:
  // start-up reads the file it opened, whole, once the lock is free.
  struct Row {
    const char* what;
    bool in_place;  // rewritten by the lock's holder; else renamed over
    Config read;
  };
  const Row rows[] = {
      {"renamed over: the file opened is read", false, kA},
      {"rewritten in place under the lock", true, kB},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(put_whole(conf, conf_a));
    const int holder = ::open(conf.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    {
      FileEvents opened(conf, IN_OPEN);
      spawn();
      EXPECT_TRUE(opened.await()) << "start-up never opened its configuration";
    }
    if (row.in_place) {
      EXPECT_EQ(ftruncate(holder, 0), 0);
      EXPECT_TRUE(write_fully(holder, conf_b));
    } else {
      EXPECT_TRUE(put_whole(conf, conf_b));
    }
    ::close(holder);  // and with it the lock
    confirmed();
    expect_judged_by(row.read);
    child_.close_input();
    EXPECT_EQ(ending(), 0);
  }

  // The engine configuration replaced by a pipe before a reload: the reload
  // refuses it at once rather than wait for a writer, the failed
  // configuration is answered 5 as any other, and the next reload of a file
  // mends it. (A regular file renamed over while a reload reads it is read
  // whole by the descriptor the reload opened.)
  SCOPED_TRACE("the engine configuration replaced by a pipe");
  ASSERT_TRUE(put_whole(conf, conf_a));
  start();
  expect_judged_by(kA);
  const std::string path = engine_config_path();
  const std::string text_c = engine_config(kC);
  ASSERT_EQ(mkfifo((path + ".pipe").c_str(), 0600), 0);
  // Opened for writing and reading, so that a reload that waited would find
  // a writer and wait for ever.
  const int pipe = ::open((path + ".pipe").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  ASSERT_EQ(std::rename((path + ".pipe").c_str(), path.c_str()), 0);
  ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
  const Probe& p = kProbes[0];
  const std::optional<ur_resp> failed = probe_until(
      [&] { return ask(p.url); }, [&](const ur_resp& a) { return answer_of(a) != p.by[kA]; });
  ASSERT_TRUE(failed) << "the reload never ended, or the daemon stopped answering";
  EXPECT_EQ(failed->result, UR_CTLERR);
  ::close(pipe);
  ASSERT_TRUE(put_whole(path, text_c));
  ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
  const std::optional<ur_resp> mended = probe_until(
      [&] { return ask(p.url); }, [&](const ur_resp& a) { return a.result != UR_CTLERR; });
  ASSERT_TRUE(mended) << "the next reload never mended the configuration";
  expect_judged_by(kC);
  child_.close_input();
  EXPECT_EQ(ending(), 0);
}

}  // namespace
}  // namespace vetter
