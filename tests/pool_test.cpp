// vetterd under load, through the real binary on pipes: reloads that come
// every few milliseconds while requests flow, a reverse look-up that takes
// its time while other requests go on, and a proxy that stops reading
// answers while it keeps writing requests.
//
// What a proxy may count on, whatever threads the daemon runs: every request
// is answered exactly once, each answer is wholly the verdict of one engine
// configuration, no request waits for another's look-up, and a proxy that
// does not read holds the daemon back instead of making it grow.
//
// Each test lays out the example configuration (examples/) in a temporary
// VETTERD_ROOT of its own. Nothing sleeps to wait for the daemon: answers are
// read against deadlines, and a reload is awaited by asking until an answer
// shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_answers.h"
#include "example_daemon.h"
#include "example_root.h"
#include "lookup_stand_in.h"

namespace vetter {
namespace {

class Pool : public ExampleDaemonTest {
 protected:
  void TearDown() override {
    child_.close_input();
    child_.wait();
  }

  void send(uint32_t id, const std::string& url, const std::string& client = kStudent) {
    const std::vector<char> r = encode_request(id, *parse_ipv4(client), url, "");
    ASSERT_TRUE(child_.write_all(r.data(), r.size()));
  }
  std::optional<ur_resp> ask(uint32_t id, const std::string& url) {
    send(id, url);
    std::optional<ur_resp> a = reader_->next();
    EXPECT_TRUE(a && a->id == id) << "request " << id << " unanswered or answered out of turn";
    return a;
  }

  // Ends the daemon at once, so that a thread still writing to it is let go
  // (its write fails) after a test has given up reading.
  void end_daemon() { kill(child_.pid(), SIGKILL); }
};

// ---- Reloads while requests flow --------------------------------------------

// Hosts that the two configurations list in different categories, so that
// both the verdict and the category bits tell which configuration judged a
// request: a verdict of one with the categories of the other is neither.
struct Flip {
  const char* host;
  const char* codes_a;
  Answer a;
  const char* codes_b;
  Answer b;
};
const Flip kFlips[] = {
    {"flip-one.example", "gb", {UR_DENY, kGambling}, "nw", {UR_ALLOW, kNews}},
    {"flip-two.example", "sp", {UR_COACH, kSports}, "et", {UR_DELAY, kEnt}},
    {"flip-three.example", "nw", {UR_ALLOW, kNews}, "sx", {UR_DENY, kSex}},
    {"flip-four.example", "et", {UR_DELAY, kEnt}, "gm", {UR_COACH, kGames}},
};

std::string flip_url(uint32_t id) {
  return "http://" + std::string(kFlips[id % 4].host) + "/page" + std::to_string(id);
}

class Reloads : public Pool {
 protected:
  void SetUp() override {
    Pool::SetUp();
    const std::string dir = root_.path() + "/etc/obrix/";
    const std::string config = read_file(root_.path() + ExampleRoot::kEngineConfig);
    for (const char* side : {"a", "b"}) {
      std::ofstream text(dir + side + ".txt");
      for (const Flip& f : kFlips) {
        text << f.host << " " << (side[0] == 'a' ? f.codes_a : f.codes_b) << "\n";
      }
      text.close();
      const std::string build = std::string(VETTER_BIN) + " list build -o " + dir + side +
                                ".list " + dir + side + ".txt 2>/dev/null";
      ASSERT_EQ(std::system(build.c_str()), 0) << build;
      configs_.push_back(
          std::regex_replace(config, std::regex("control\\.list"), std::string(side) + ".list"));
    }
    ASSERT_TRUE(install(0));
  }

  // Puts configuration `side` (0 or 1) in place whole: a reload reads either
  // the one before or this one, never a file half written.
  bool install(int side) {
    const std::string path = root_.path() + ExampleRoot::kEngineConfig;
    std::ofstream(path + ".new") << configs_[side];
    return std::rename((path + ".new").c_str(), path.c_str()) == 0;
  }

  std::vector<std::string> configs_;
};

TEST_F(Reloads, EveryAnswerIsWhollyOneConfigurationsWhileReloadsComeEveryFewMilliseconds) {
  start();
  // Each reload comes after a batch of requests and finds the other
  // configuration in place, so requests flow between any two reloads however
  // fast the daemon answers.
  constexpr uint32_t kReloads = 300, kBatch = 200, kRequests = kReloads * kBatch;
  std::vector<std::vector<char>> batches(kReloads);
  for (uint32_t id = 1; id <= kRequests; ++id) {
    append_request(&batches[(id - 1) / kBatch], id, *parse_ipv4(kStudent), flip_url(id), "");
  }
  std::thread feeder([&] {
    for (uint32_t r = 0; r < kReloads; ++r) {
      if (!child_.write_all(batches[r].data(), batches[r].size())) {
        ADD_FAILURE() << "the daemon stopped taking requests after batch " << r;
        return;
      }
      EXPECT_TRUE(install((r + 1) % 2));
      kill(child_.pid(), SIGHUP);
      // Paces the reloads to one every few milliseconds; nothing waits on them.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });

  uint32_t by_a = 0, by_b = 0, mixed = 0;
  const bool all_answered = read_each_once(*reader_, kRequests, [&](const ur_resp& a) {
    const Flip& f = kFlips[a.id % 4];
    if (answer_of(a) == f.a) {
      ++by_a;
    } else if (answer_of(a) == f.b) {
      ++by_b;
    } else if (++mixed <= 10) {
      ADD_FAILURE() << "id " << a.id << " (" << f.host << ") answered " << a.result << "/0x"
                    << std::hex << bits_of(a) << ": the verdict and categories of neither "
                    << "configuration, or of both";
    }
  });
  if (!all_answered) end_daemon();
  feeder.join();
  ASSERT_TRUE(all_answered);
  RecordProperty("judged_by_a", std::to_string(by_a));
  RecordProperty("judged_by_b", std::to_string(by_b));
  EXPECT_EQ(mixed, 0u);
  EXPECT_GT(by_a, 0u);
  EXPECT_GT(by_b, 0u) << "no reload took effect while requests flowed";

  // The last signal's configuration is the one that stays, even when it came
  // while a reload was being built; from its swap on it judges every request.
  ASSERT_TRUE(install(1));
  ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
  uint32_t id = kRequests + 1;
  auto probe = [&] {
    const uint32_t n = id++;
    return ask(n, flip_url(n));
  };
  ASSERT_TRUE(probe_until(probe, [&](const ur_resp& a) {
    return answer_of(a) == kFlips[a.id % 4].b;
  })) << "the last configuration never took over";
  for (int i = 0; i < 40; ++i) {
    const std::optional<ur_resp> a = probe();
    ASSERT_TRUE(a);
    EXPECT_EQ(answer_of(*a), kFlips[a->id % 4].b) << "id " << a->id << " after the swap";
  }
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);  // a sanitizer's report ends the daemon otherwise
}

// ---- A slow look-up ------------------------------------------------------------

TEST_F(Pool, SlowLookupsHoldUpOnlyTheirOwnRequests) {
  // Address hosts in no list are looked up by name, and the name judged.
  root_.edit_engine_config("dotteddecimal [a-z]+", "dotteddecimal lookup");
  // A few look-ups at once, each for a request of its own; their names lead
  // to a deny and an allow in turn.
  constexpr uint32_t kSlow = 8;
  std::map<std::string, std::string> names;
  std::vector<std::string> addresses;
  for (uint32_t id = 1; id <= kSlow; ++id) {
    addresses.push_back("10.20.30." + std::to_string(id));
    names[addresses.back()] = id % 2 == 1 ? "casino.example.net" : "news.example.org";
  }
  const Answer named[] = {{UR_ALLOW, kNews}, {UR_DENY, kGambling}};  // by id % 2
  LookupStandIn lookup(names);
  start({"LD_PRELOAD=" RELAYED_RESOLVER_LIB,
         "VETTER_TEST_LOOKUP_PORT=" + std::to_string(lookup.port())});
  for (uint32_t id = 1; id <= kSlow; ++id) send(id, "http://" + addresses[id - 1] + "/lobby");
  ASSERT_TRUE(lookup.await_question(Clock::now() + kAnswerLimit))
      << "the daemon never looked an address up";

  // While the look-ups wait, requests for hosts the control list holds.
  const auto& fast = kExamples;
  constexpr uint32_t kFirstFast = kSlow + 1, kFast = 200;
  for (uint32_t id = kFirstFast; id < kFirstFast + kFast; ++id)
    send(id, fast[id % kListedExamples].url);
  const Clock::time_point deadline = Clock::now() + kAnswerLimit;
  uint32_t answered = 0;
  while (answered < kFast) {
    const std::optional<ur_resp> a = reader_->next(deadline);
    if (!a) break;
    ASSERT_GE(a->id, kFirstFast) << "a request was answered before the name it waits for came";
    ASSERT_LT(a->id, kFirstFast + kFast) << "unknown id";
    EXPECT_EQ(answer_of(*a), fast[a->id % kListedExamples].answer)
        << fast[a->id % kListedExamples].url;
    ++answered;
  }
  EXPECT_EQ(answered, kFast) << "requests that need no look-up waited for one";

  // The names come: each request is judged by its own.
  lookup.release();
  std::set<uint32_t> judged;
  while (judged.size() < kSlow) {
    const std::optional<ur_resp> a = reader_->next();
    ASSERT_TRUE(a) << "answers missing after the look-ups were released";
    if (a->id >= kFirstFast) continue;  // a fast one still on its way
    EXPECT_TRUE(judged.insert(a->id).second) << "id " << a->id << " answered twice";
    EXPECT_EQ(answer_of(*a), named[a->id % 2]) << "id " << a->id;
  }
  std::vector<std::string> asked = lookup.questions();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, addresses) << "each address is looked up once";
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

// A worker takes several queued requests at once; one of them waiting for its
// name must not hold up the others it took with it. Sent in one write, the
// look-up comes first among requests that need none.
TEST_F(Pool, RequestsTakenWithASlowLookupDoNotWaitForIt) {
  root_.edit_engine_config("dotteddecimal [a-z]+", "dotteddecimal lookup");
  LookupStandIn lookup(std::map<std::string, std::string>{{"10.20.30.1", "casino.example.net"}});
  start({"LD_PRELOAD=" RELAYED_RESOLVER_LIB,
         "VETTER_TEST_LOOKUP_PORT=" + std::to_string(lookup.port())});
  const auto& fast = kExamples;
  constexpr uint32_t kFast = 63;
  std::vector<char> records = encode_request(1, *parse_ipv4(kStudent), "http://10.20.30.1/", "");
  for (uint32_t id = 2; id <= kFast + 1; ++id) {
    const std::vector<char> r =
        encode_request(id, *parse_ipv4(kStudent), fast[id % kListedExamples].url, "");
    records.insert(records.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(child_.write_all(records.data(), records.size()));
  ASSERT_TRUE(lookup.await_question(Clock::now() + kAnswerLimit));
  const Clock::time_point deadline = Clock::now() + kAnswerLimit;
  std::set<uint32_t> answered;
  while (answered.size() < kFast) {
    const std::optional<ur_resp> a = reader_->next(deadline);
    if (!a) break;
    ASSERT_NE(a->id, 1u) << "answered before its name came";
    EXPECT_TRUE(answered.insert(a->id).second) << "id " << a->id << " answered twice";
    EXPECT_EQ(answer_of(*a), fast[a->id % kListedExamples].answer) << a->id;
  }
  EXPECT_EQ(answered.size(), kFast) << "requests that need no look-up waited for one";
  lookup.release();
  const std::optional<ur_resp> slow = reader_->next();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->id, 1u);
  EXPECT_EQ(answer_of(*slow), (Answer{UR_DENY, kGambling}));
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

// ---- Back-pressure ---------------------------------------------------------------

struct ProcStatus {
  long threads = 0;
  long rss_kb = 0;
};

ProcStatus proc_status(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

TEST_F(Pool, AProxyThatStopsReadingHoldsTheDaemonBackAndLosesNoAnswer) {
  constexpr long kMaxThreads = 128, kMaxGrowthKb = 64 * 1024;
  constexpr uint32_t kRequests = 20000;
  const char* const urls[] = {"http://casino.example.net/poker/table", "http://news.example.org/",
                              "http://sports.example.com/results?week=3",
                              "http://movies.example.org/trailer", "http://unlisted.example/a/b"};
  start();
  // Idle, but after a first round of answers, so that what any answer needs
  // once is counted in.
  for (uint32_t id = kRequests + 1; id <= kRequests + 200; ++id) ASSERT_TRUE(ask(id, urls[id % 5]));
  const ProcStatus idle = proc_status(child_.pid());
  ASSERT_GT(idle.rss_kb, 0);

  std::vector<char> all;
  for (uint32_t id = 1; id <= kRequests; ++id) {
    append_request(&all, id, *parse_ipv4(kStudent), urls[id % 5] + std::to_string(id), "");
  }
  const int in = child_.input_fd();
  ASSERT_TRUE(set_nonblocking(in));
  size_t sent = 0;
  ProcStatus peak = idle;
  auto within_bounds = [&] {
    const ProcStatus s = proc_status(child_.pid());
    peak.threads = std::max(peak.threads, s.threads);
    peak.rss_kb = std::max(peak.rss_kb, s.rss_kb);
    return s.threads < kMaxThreads && s.rss_kb - idle.rss_kb < kMaxGrowthKb;
  };
  auto write_some = [&] {
    const ssize_t w = ::write(in, all.data() + sent, std::min<size_t>(65536, all.size() - sent));
    if (w > 0) sent += static_cast<size_t>(w);
    return w > 0 || errno == EAGAIN || errno == EINTR;
  };

  // No answer is read from here on: write until the daemon stops taking
  // requests, then keep offering more for a while, as a proxy does whose
  // clients keep coming. The daemon is watched all along.
  bool within = true;
  while (within && sent < all.size()) {
    const size_t before = sent;
    ASSERT_TRUE(write_some()) << std::strerror(errno);
    within = within_bounds();
    if (sent == before) break;  // it would block: the daemon has stopped reading
  }
  EXPECT_LT(sent, all.size()) << "the daemon took every request with no answer read";
  for (const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
       within && sent < all.size() && Clock::now() < until;) {
    pollfd p = {in, POLLOUT, 0};
    if (::poll(&p, 1, 50) == 1) {
      ASSERT_TRUE(write_some()) << std::strerror(errno);
    }
    within = within_bounds();
  }
  RecordProperty("peak_threads", std::to_string(peak.threads));
  RecordProperty("rss_growth_kb", std::to_string(peak.rss_kb - idle.rss_kb));
  EXPECT_LT(peak.threads, kMaxThreads);
  EXPECT_LT(peak.rss_kb - idle.rss_kb, kMaxGrowthKb) << "idle " << idle.rss_kb << " kB";

  // Reading resumes: the rest of the requests go in meanwhile, and every one
  // is answered once.
  std::thread writer([&] {
    while (sent < all.size()) {
      pollfd p = {in, POLLOUT, 0};
      if (::poll(&p, 1, 1000) < 0 || !write_some()) return;
    }
  });
  if (!read_each_once(*reader_, kRequests, [](const ur_resp&) {})) end_daemon();
  writer.join();
  EXPECT_EQ(sent, all.size());
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

}  // namespace
}  // namespace vetter
