// vetterd with its engine: verdicts, categories, failed configurations and
// reloads, through the real binary on pipes.
//
// Each test lays out the example configuration (examples/) in a temporary
// VETTERD_ROOT of its own and builds the example control list with the
// engine's own list writer, as scripts/demo does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_root.h"

namespace vetter {
namespace {

class EngineDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()) << "the example root could not be made"; }
  void TearDown() override {
    child_.close_input();
    child_.wait();
  }
  void edit_engine_config(const std::string& from, const std::string& to) {
    root_.edit_engine_config(from, to);
  }
  void start() {
    std::string error, text;
    ASSERT_TRUE(
        child_.start(VETTERD_BIN, {root_.daemon_conf()}, {"VETTERD_ROOT=" + root_.path()}, &error))
        << error;
    ASSERT_TRUE(child_.read_confirmation(&text)) << text;
  }
  ur_resp ask(uint32_t id, const std::string& url, const std::string& client,
              const std::string& referrer = "") {
    auto r = encode_request(id, *parse_ipv4(client), url, referrer);
    EXPECT_TRUE(child_.write_all(r.data(), r.size()));
    ur_resp a{};
    EXPECT_TRUE(child_.read_answer(&a));
    EXPECT_EQ(a.id, id);
    return a;
  }
  // Signals a reload and asks about `url` until its result is no longer
  // `before`. The new configuration is built while the one before it goes on
  // answering, so only an answer can tell that it took over; that answer and
  // every one after it must be `after`, since a request read after the swap
  // is judged by the new configuration alone.
  void reload_and_await(const std::string& url, uint32_t before, uint32_t after) {
    ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
    auto probe = [&] { return std::optional<ur_resp>(ask(next_id_++, url, "172.16.0.5")); };
    const std::optional<ur_resp> changed =
        probe_until(probe, [&](const ur_resp& a) { return a.result != before; });
    ASSERT_TRUE(changed) << "still " << before << " for " << url << " long after the reload";
    EXPECT_EQ(changed->result, after);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(ask(next_id_++, url, "172.16.0.5").result, after)
          << "request " << i << " after the swap";
    }
  }

  static constexpr const char* kEngineConfig = ExampleRoot::kEngineConfig;
  ExampleRoot root_;
  DaemonChild child_;
  uint32_t next_id_ = 100;
};

TEST_F(EngineDaemon, VerdictsAndCategoriesOfTheExampleConfiguration) {
  start();
  struct Case {
    const char* url;
    const char* client;
    const char* referrer;
    uint32_t result;
    uint64_t categories;
  };
  constexpr uint64_t kNews = 1 << 20, kGambling = 1 << 8, kSports = 1 << 11, kEnt = 1 << 15;
  const Case cases[] = {
      {"http://news.example.org/world/today.html", "172.16.0.5", "", UR_ALLOW, kNews},
      {"http://casino.example.net/poker/", "172.16.0.5", "", UR_DENY, kGambling},
      {"http://sports.example.com/results", "172.16.0.5", "http://news.example.org/", UR_COACH,
       kSports},
      // A coach verdict stands even when the coach check finds nothing to warn about.
      {"http://sports.example.com/logo.gif", "172.16.0.5", "", UR_COACH, kSports},
      {"http://movies.example.org/trailer", "172.16.0.5", "", UR_DELAY, kEnt},
      {"http://news.example.org/", "192.168.99.4", "", UR_DENY_ALL, kNews},  // no policy at all
      {"http://news.example.org/", "192.168.7.20", "", UR_DENY, kNews},      // a deny_all policy
      // Exempt in the site list, with the categories the control list gave it.
      {"http://intranet.example.com/", "172.16.0.5", "", UR_ALLOW, 1 << 7},
      {"http://unlisted.example/", "172.16.0.5", "", UR_ALLOW, 0},
  };
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " from " + c.client);
    ur_resp a = ask(id++, c.url, c.client, c.referrer);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(bits_of(a), c.categories);
  }
}

// `vetter check` asks the engine as the daemon does, and shows why.
TEST_F(EngineDaemon, CheckToolGivesTheDaemonsVerdictWithItsReason) {
  const std::string command =
      std::string(VETTER_BIN) + " check --config " + root_.path() + kEngineConfig +
      " --client 192.168.99.4 http://news.example.org/ 2>&1 && " + VETTER_BIN + " check --config " +
      root_.path() + kEngineConfig + " --client 172.16.0.5 http://casino.example.net/poker/ 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("verdict  4 deny-all\n"), std::string::npos) << out;
  EXPECT_NE(out.find("verdict  1 deny\naction   1\nmessage  [type 0] Gambling sites are not "
                     "allowed: http://casino.example.net/poker/ (Gambling)\nlog      Gambling\n"),
            std::string::npos)
      << out;
}

TEST_F(EngineDaemon, AFailedConfigurationIsAnsweredFiveUntilAReloadMendsIt) {
  edit_engine_config("control\\.list", "missing.list");
  start();
  EXPECT_EQ(ask(1, "http://casino.example.net/", "172.16.0.5").result, UR_CTLERR);
  EXPECT_EQ(ask(2, "http://news.example.org/", "172.16.0.5").result, UR_CTLERR);

  edit_engine_config("missing\\.list", "control.list");
  reload_and_await("http://casino.example.net/", UR_CTLERR, UR_DENY);

  edit_engine_config("control\\.list", "missing.list");
  reload_and_await("http://casino.example.net/", UR_DENY, UR_CTLERR);
}

TEST_F(EngineDaemon, EveryRequestIsAnsweredOnceWhileReloadsComeEvery50ms) {
  start();
  constexpr uint32_t kRequests = 20000;
  std::string all;
  const char* urls[] = {"http://casino.example.net/x", "http://news.example.org/y",
                        "http://sports.example.com/z", "http://unlisted.example/"};
  for (uint32_t id = 1; id <= kRequests; ++id) {
    auto r = encode_request(id, *parse_ipv4("172.16.0.5"), urls[id % 4], "");
    all.append(r.begin(), r.end());
  }
  std::atomic<bool> done{false};
  // Paces the signals; nothing waits on them.
  std::thread reloader([&] {
    while (!done) {
      kill(child_.pid(), SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::thread writer([&] { EXPECT_TRUE(child_.write_all(all.data(), all.size())); });
  std::vector<uint8_t> seen(kRequests + 1, 0);
  for (uint32_t i = 0; i < kRequests; ++i) {
    ur_resp a{};
    ASSERT_TRUE(child_.read_answer(&a)) << "after " << i << " answers";
    ASSERT_TRUE(a.id >= 1 && a.id <= kRequests);
    ASSERT_EQ(seen[a.id]++, 0) << "id " << a.id << " answered twice";
    const uint32_t expected[] = {UR_DENY, UR_ALLOW, UR_COACH, UR_ALLOW};  // by urls[id % 4]
    EXPECT_EQ(a.result, expected[a.id % 4]) << a.id;
  }
  done = true;
  writer.join();
  reloader.join();
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

// The input may end while a reload is still reading: the daemon ends as at
// any end of input, and leaves the load, which it no longer needs, to end
// with the process.
TEST_F(EngineDaemon, TheInputEndingWhileAReloadReadsEndsTheDaemonCleanly) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    start();
    EXPECT_EQ(ask(1, "http://casino.example.net/", "172.16.0.5").result, UR_DENY);
    ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
    child_.close_input();
    EXPECT_EQ(child_.wait(), 0);
  }
}

// Records held whole in one read are each answered exactly once, whatever
// comes beside them: an over-long record, a stop, a record that ends the
// stream, the end of input. The bytes are written before the daemon reads
// anything, so that it takes them in one read.
TEST_F(EngineDaemon, EveryRecordOfOneReadIsAnsweredOnceWhateverItsNeighbours) {
  const uint32_t client = *parse_ipv4("172.16.0.5");
  auto req = [&](uint32_t id, const std::string& url) {
    const std::vector<char> r = encode_request(id, client, url, "");
    return std::string(r.begin(), r.end());
  };
  auto goods = [&](uint32_t first, uint32_t last) {
    std::string out;
    for (uint32_t id = first; id <= last; ++id) out += req(id, "http://casino.example.net/x");
    return out;
  };
  const std::string over = req(3, "http://" + std::string(40000, 'o') + "/");
  const std::string stop(8, '\0');
  std::string unframeable(8, '\0');
  unframeable[0] = 5;
  struct Case {
    const char* what;
    std::string bytes;
    bool end_input;  // the end of input follows the bytes
    int status;
  };
  const Case cases[] = {
      {"over-long between good ones", goods(1, 2) + over + goods(4, 5), false, 0},
      {"over-long between good ones, then end of input", goods(1, 2) + over + goods(4, 5), true, 0},
      {"good ones, then a stop", goods(1, 5) + stop, false, 0},
      {"good ones, then an unframeable record", goods(1, 5) + unframeable, false, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.bytes.size(), 60000u) << "must fit the pipe";
    DaemonChild d;
    std::string error, text;
    ASSERT_TRUE(
        d.start(VETTERD_BIN, {root_.daemon_conf()}, {"VETTERD_ROOT=" + root_.path()}, &error))
        << error;
    ASSERT_TRUE(d.write_all(c.bytes.data(), c.bytes.size()));
    if (c.end_input) d.close_input();
    ASSERT_TRUE(d.read_confirmation(&text)) << text;
    AnswerReader reader(d.output_fd());
    EXPECT_TRUE(
        read_each_once(reader, 5, [](const ur_resp& a) { EXPECT_EQ(a.result, UR_DENY) << a.id; }));
    d.close_input();
    EXPECT_EQ(d.wait(), c.status);
  }
}

// A request's texts are copied into its slot: into a short room when both
// fit there, else into the room for the longest record. Texts on either side
// of the short room's edge, many in flight at once, are each judged whole:
// a copy that ran past its room would cut short the URL of a neighbour.
TEST_F(EngineDaemon, TextsOfEveryLengthAreJudgedWhole) {
  start();
  const uint32_t client = *parse_ipv4("172.16.0.5");
  // The URL's room holds at least 256 bytes, so its fields up to 254
  // characters and referrers up to 253 share the short room.
  const size_t url_sizes[] = {40, 254, 255, 300, 3000};
  const size_t referrer_sizes[] = {0, 253, 254, 255, 1000};
  std::vector<char> records;
  std::vector<uint32_t> wanted(1, 0);  // by id
  for (int pass = 0; pass < 4; ++pass) {
    for (const size_t url_size : url_sizes) {
      for (const size_t referrer_size : referrer_sizes) {
        for (const bool listed : {true, false}) {
          std::string url = listed ? "http://casino.example.net/" : "http://unlisted.example/";
          url.resize(url_size, 'p');
          std::string referrer = "http://from.example/";
          referrer.resize(referrer_size, 'r');
          append_request(&records, static_cast<uint32_t>(wanted.size()), client, url, referrer);
          wanted.push_back(listed ? UR_DENY : UR_ALLOW);
        }
      }
    }
  }
  ASSERT_TRUE(child_.write_all(records.data(), records.size()));
  AnswerReader reader(child_.output_fd());
  EXPECT_TRUE(read_each_once(reader, static_cast<uint32_t>(wanted.size() - 1),
                             [&](const ur_resp& a) { EXPECT_EQ(a.result, wanted[a.id]) << a.id; }));
}

// A FIFO, a device or a directory where a file is read is refused at once:
// the start either fails (status 255) or its configuration is answered as
// failed, and never waits or reads without end.
TEST_F(EngineDaemon, AFileThatIsNotARegularFileIsRefusedAtStart) {
  struct Case {
    const char* file;  // below the root
    bool start_fails;  // else the engine's configuration fails: answered 5
  };
  const Case cases[] = {
      {"/etc/vetterd.conf", true},
      {"/opt/pelu/dorna/etc/dorna.conf", true},
      {kEngineConfig, true},
      {"/etc/obrix/control.list", false},
      {"/etc/obrix/sites.txt", false},
      {"/etc/obrix/users.txt", false},
      {"/etc/obrix/search.txt", false},
  };
  const char* kinds[] = {"fifo", "device", "directory"};
  for (const auto& c : cases) {
    for (const std::string kind : kinds) {
      SCOPED_TRACE(std::string(c.file) + " as a " + kind);
      ExampleRoot root;
      ASSERT_TRUE(root.ok());
      const std::string path = root.path() + c.file;
      ASSERT_EQ(unlink(path.c_str()), 0);
      if (kind == "fifo") {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
      }
      if (kind == "device") {
        ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
      }
      if (kind == "directory") {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      }
      DaemonChild d;
      std::string error, text;
      ASSERT_TRUE(
          d.start(VETTERD_BIN, {root.daemon_conf()}, {"VETTERD_ROOT=" + root.path()}, &error))
          << error;
      if (c.start_fails) {
        EXPECT_FALSE(d.read_confirmation(&text));
        EXPECT_EQ(d.wait(), 255);
        continue;
      }
      ASSERT_TRUE(d.read_confirmation(&text)) << text;
      const std::vector<char> r =
          encode_request(1, *parse_ipv4("172.16.0.5"), "http://casino.example.net/", "");
      ASSERT_TRUE(d.write_all(r.data(), r.size()));
      ur_resp a{};
      ASSERT_TRUE(d.read_answer(&a));
      EXPECT_EQ(a.result, UR_CTLERR);
      d.close_input();
      EXPECT_EQ(d.wait(), 0);
    }
  }
}

}  // namespace
}  // namespace vetter
