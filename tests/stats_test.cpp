// vetterd's statistics file and `vetter stats`.
//
// The daemon runs over the example configuration (examples/) in a temporary
// VETTERD_ROOT of its own. The file is checked against the format's rules by
// a strict reader here (no metrics server is installed for its checker), and
// its counters against the answers the test itself read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_daemon.h"
#include "example_root.h"
#include "loopback.h"
#include "toolkit.h"

namespace vetter {
namespace {

// The samples of a statistics file by name and labels as written
// ("vetterd_answers_total{result=\"deny\"}"), or the first rule it breaks:
// every family has HELP and TYPE before its samples, names begin with
// vetterd_, counters end with _total, a sample is a name, labels and one
// value (no timestamp), histogram buckets rise to +Inf and that bucket is the
// count, and the file ends with its last line's end.
struct Parsed {
  std::map<std::string, double> samples;
  std::string error;
};

Parsed parse_stats(const std::string& text) {
  Parsed p;
  auto fail = [&](int line, const std::string& why) {
    p.error = "line " + std::to_string(line) + ": " + why;
    return p;
  };
  if (text.empty() || text.back() != '\n') return fail(0, "no whole last line");
  static const std::regex kHelp(R"re(# HELP (vetterd_[a-z_]+) \S.*)re");
  static const std::regex kType(R"re(# TYPE (vetterd_[a-z_]+) (counter|gauge|histogram))re");
  static const std::regex kSample(
      R"re((vetterd_[a-z_]+)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? ([0-9.e+-]+|\+Inf))re");
  static const std::regex kLe(R"re(\{le="([^"]+)"\})re");
  std::map<std::string, std::string> types;
  std::set<std::string> helped;
  double last_le = -1, last_bucket = 0;
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      helped.insert(m[1]);
    } else if (std::regex_match(line, m, kType)) {
      if (!types.emplace(m[1], m[2]).second) return fail(n, "a second TYPE line");
      if (m[2] == "counter" && !m[1].str().ends_with("_total"))
        return fail(n, "counter not _total");
    } else if (std::regex_match(line, m, kSample)) {
      std::string family = m[1];
      const std::string suffix = family.substr(std::min(family.rfind('_'), family.size()));
      const bool histogram_part = suffix == "_bucket" || suffix == "_sum" || suffix == "_count";
      if (histogram_part && types.count(family.substr(0, family.size() - suffix.size()))) {
        family.resize(family.size() - suffix.size());
      }
      if (!types.count(family) || !helped.count(family)) return fail(n, "no HELP and TYPE before");
      const double value = m[4] == "+Inf" ? HUGE_VAL : std::stod(m[4]);
      if (!p.samples.emplace(m[1].str() + m[2].str(), value).second) return fail(n, "repeated");
      std::smatch le;
      const std::string labels = m[2];
      if (suffix == "_bucket" && std::regex_match(labels, le, kLe)) {
        const double bound = le[1] == "+Inf" ? HUGE_VAL : std::stod(le[1]);
        if (bound <= last_le || value < last_bucket) return fail(n, "buckets do not rise");
        last_le = bound;
        last_bucket = value;
      } else if (suffix == "_count" && histogram_part) {
        if (last_le != HUGE_VAL || value != last_bucket) return fail(n, "count is not +Inf's");
        last_le = -1;
        last_bucket = 0;
      }
    } else {
      return fail(n, "not a line of the format: " + line);
    }
  }
  return p;
}

double sample(const Parsed& p, const std::string& key) {
  const auto it = p.samples.find(key);
  EXPECT_NE(it, p.samples.end()) << key;
  return it == p.samples.end() ? -1 : it->second;
}

class Stats : public ExampleDaemonTest {
 protected:
  void SetUp() override {
    ExampleDaemonTest::SetUp();
    stats_template_ = root_.path() + "/var/run/stats-%p.prom";
  }
  // Appends `lines` to the example's daemon configuration, with the stats file.
  void configure(const std::string& lines) {
    std::string conf = read_file(root_.daemon_conf());
    conf += "url_stats_file \"" + stats_template_ + "\"\n" + lines;
    std::ofstream(root_.daemon_conf()) << conf;
  }
  void start(std::vector<std::string> env = {}) {
    ExampleDaemonTest::start(std::move(env));
    stats_file_ = root_.path() + "/var/run/stats-" + std::to_string(child_.pid()) + ".prom";
  }
  ur_resp ask(uint32_t id, const std::string& url, const std::string& client = "172.16.0.5") {
    auto r = encode_request(id, *parse_ipv4(client), url, "");
    EXPECT_TRUE(child_.write_all(r.data(), r.size()));
    const std::optional<ur_resp> a = reader_->next();
    EXPECT_TRUE(a) << "no answer for " << url;
    return a.value_or(ur_resp{});
  }
  // Ends the daemon at the end of its input and reads the file it left.
  Parsed finish() {
    child_.close_input();
    EXPECT_EQ(child_.wait(), 0);
    Parsed p = parse_stats(read_file(stats_file_));
    EXPECT_EQ(p.error, "") << read_file(stats_file_);
    return p;
  }

  std::string stats_template_, stats_file_;
};

// Every answer of a known stream is in the file: by result, denials by each
// of their categories, and in the answer-time histogram; a category server
// that refuses every question and a failed and a mended reload are counted.
TEST_F(Stats, TheFileCountsWhatTheDaemonAnswered) {
  uint16_t port = 0;
  const int closed = listen_on_loopback(&port);
  ASSERT_GE(closed, 0);
  ::close(closed);  // nothing listens there now
  configure("url_category_server 127.0.0.1:" + std::to_string(port) + "\n");
  start();

  struct Ask {
    const char* url;
    const char* client;
  };
  const Ask stream[] = {
      {"http://news.example.org/world/today.html", "172.16.0.5"},  // allow
      {"http://casino.example.net/poker/", "172.16.0.5"},          // deny
      {"http://sports.example.com/results", "172.16.0.5"},         // coach
      {"http://movies.example.org/trailer", "172.16.0.5"},         // delay
      {"http://news.example.org/", "192.168.99.4"},                // deny-all
      {"http://10.1.2.3/", "172.16.0.5"},  // an address host: the server is asked, and fails
  };
  std::map<uint32_t, double> results;
  std::map<std::string, double> denials;
  double server_questions = 0;
  uint32_t id = 1;
  auto take = [&](const ur_resp& a) {
    ++results[a.result];
    if (a.result == UR_DENY || a.result == UR_DENY_ALL) {
      for (int bit = 0; bit < 64; ++bit) {
        const uint64_t one = uint64_t{1} << bit;
        if ((bits_of(a) & one) != 0) {
          ++denials[category_codes(static_cast<uint32_t>(one), static_cast<uint32_t>(one >> 32))];
        }
      }
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (const Ask& q : stream) {
      take(ask(id++, q.url, q.client));
      server_questions += std::string(q.url).starts_with("http://10.");
    }
  }
  // A reload that fails (its list is missing), then one that mends it.
  root_.edit_engine_config("control\\.list", "missing.list");
  ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
  auto probe = [&] {
    const ur_resp a = ask(id++, "http://casino.example.net/");
    take(a);
    return std::optional<ur_resp>(a);
  };
  ASSERT_TRUE(probe_until(probe, [](const ur_resp& a) { return a.result == UR_CTLERR; }));
  root_.edit_engine_config("missing\\.list", "control.list");
  ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
  ASSERT_TRUE(probe_until(probe, [](const ur_resp& a) { return a.result != UR_CTLERR; }));
  const double requests = id - 1;

  const Parsed p = finish();
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(sample(p, "vetterd_requests_total"), requests);
  double answers = 0;
  for (const auto& [key, value] : p.samples) {
    if (key.starts_with("vetterd_answers_total")) answers += value;
  }
  EXPECT_EQ(answers, requests);
  const std::pair<uint32_t, const char*> names[] = {
      {UR_ALLOW, "allow"},         {UR_DENY, "deny"},   {UR_DENY_ALL, "deny-all"},
      {UR_CTLERR, "config-error"}, {UR_COACH, "coach"}, {UR_DELAY, "delay"}};
  for (const auto& [code, name] : names) {
    EXPECT_EQ(sample(p, "vetterd_answers_total{result=\"" + std::string(name) + "\"}"),
              results[code])
        << name;
  }
  EXPECT_GT(results[UR_CTLERR], 0);
  for (const auto& [code, n] : denials) {
    EXPECT_EQ(sample(p, "vetterd_denials_total{category=\"" + code + "\"}"), n) << code;
  }
  EXPECT_EQ(sample(p, "vetterd_category_server_failures_total"), server_questions);
  EXPECT_EQ(sample(p, "vetterd_dns_failures_total"), 0);
  EXPECT_EQ(sample(p, "vetterd_reloads_total{outcome=\"failed\"}"), 1);
  EXPECT_EQ(sample(p, "vetterd_reloads_total{outcome=\"succeeded\"}"), 1);
  EXPECT_EQ(sample(p, "vetterd_answer_seconds_count"), requests);
  EXPECT_GT(sample(p, "vetterd_answer_seconds_sum"), 0);
}

// Reverse look-ups are counted by the engine, which no return code tells of.
TEST_F(Stats, FailedReverseLookupsAreCounted) {
  root_.edit_engine_config("dotteddecimal [a-z]+", "dotteddecimal lookup");
  configure("");
  // The preloaded resolver, asked by no test, finds no name for any address.
  start({"LD_PRELOAD=" RELAYED_RESOLVER_LIB});
  for (uint32_t id = 1; id <= 3; ++id) ask(id, "http://10.0.0." + std::to_string(id) + "/");
  EXPECT_EQ(sample(finish(), "vetterd_dns_failures_total"), 3);
}

// A reader never sees a part of the file while SIGUSR1 has it rewritten as
// fast as it can be, under a stream of requests; the counts only grow.
TEST_F(Stats, TheFileIsAlwaysWholeWhileItIsRewrittenUnderLoad) {
  configure("");
  start();
  constexpr uint32_t kRequests = 20000;
  std::string all;
  const char* urls[] = {"http://casino.example.net/x", "http://news.example.org/y"};
  for (uint32_t id = 1; id <= kRequests; ++id) {
    auto r = encode_request(id, *parse_ipv4("172.16.0.5"), urls[id % 2], "");
    all.append(r.begin(), r.end());
  }
  std::thread writer([&] { EXPECT_TRUE(child_.write_all(all.data(), all.size())); });
  std::atomic<bool> answered{false};
  std::atomic<int> rewrites{0};
  // Asks for a write and waits for it to land (a new file replaces the old).
  std::thread signaller([&] {
    struct stat before {};
    while (!answered) {
      const bool had = ::stat(stats_file_.c_str(), &before) == 0;
      ASSERT_EQ(kill(child_.pid(), SIGUSR1), 0);
      const Clock::time_point deadline = Clock::now() + kAnswerLimit;
      struct stat now {};
      while (::stat(stats_file_.c_str(), &now) != 0 || (had && now.st_ino == before.st_ino)) {
        ASSERT_LT(Clock::now(), deadline) << "SIGUSR1 wrote no file";
        std::this_thread::yield();
      }
      ++rewrites;
    }
  });
  std::thread reader([&] {
    double last = 0;
    while (!answered) {
      const std::string text = read_file(stats_file_);
      if (text.empty()) continue;  // not written yet
      const Parsed p = parse_stats(text);
      ASSERT_EQ(p.error, "") << text;
      const double requests = sample(p, "vetterd_requests_total");
      EXPECT_GE(requests, last);
      last = requests;
    }
  });
  EXPECT_TRUE(read_each_once(*reader_, kRequests, [](const ur_resp&) {}));
  answered = true;
  writer.join();
  signaller.join();
  reader.join();
  EXPECT_GT(rewrites, 1);
  EXPECT_EQ(sample(finish(), "vetterd_requests_total"), kRequests);
}

// ---- vetter stats ------------------------------------------------------------------

std::string run(const std::string& command, int* status) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  *status = p != nullptr ? WEXITSTATUS(pclose(p)) : -1;
  return out;
}

// A daemon's file as `stats_text` lays it out, with the given figures.
std::string stats_file(int requests, int deny, int gb, int sx, const std::vector<int>& buckets) {
  static const char* kLe[] = {"0.0005", "0.001", "0.0025", "+Inf"};
  std::string t =
      "# HELP vetterd_requests_total Request records read.\n"
      "# TYPE vetterd_requests_total counter\n"
      "vetterd_requests_total " +
      std::to_string(requests) +
      "\n"
      "# HELP vetterd_answers_total Answers written, by result.\n"
      "# TYPE vetterd_answers_total counter\n"
      "vetterd_answers_total{result=\"allow\"} " +
      std::to_string(requests - deny) +
      "\n"
      "vetterd_answers_total{result=\"deny\"} " +
      std::to_string(deny) +
      "\n"
      "# HELP vetterd_denials_total Denials by category.\n"
      "# TYPE vetterd_denials_total counter\n"
      "vetterd_denials_total{category=\"gb\"} " +
      std::to_string(gb) +
      "\n"
      "vetterd_denials_total{category=\"sx\"} " +
      std::to_string(sx) +
      "\n"
      "# HELP vetterd_answer_seconds Answer time.\n"
      "# TYPE vetterd_answer_seconds histogram\n";
  int cumulative = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    t += "vetterd_answer_seconds_bucket{le=\"" + std::string(kLe[i]) + "\"} " +
         std::to_string(cumulative) + "\n";
  }
  return t + "vetterd_answer_seconds_count " + std::to_string(cumulative) + "\n";
}

TEST_F(Stats, VetterStatsSumsFilesAndEstimatesPercentilesFromTheBuckets) {
  const std::string a = root_.path() + "/a.prom", b = root_.path() + "/b.prom";
  // 100 answers between 0.5 and 1 ms, and 100 between 1 and 2.5 ms.
  std::ofstream(a) << stats_file(100, 30, 20, 10, {0, 100, 0, 0});
  std::ofstream(b) << stats_file(100, 40, 5, 35, {0, 0, 100, 0});
  int status = 0;
  const std::string out = run(std::string(VETTER_BIN) + " stats --config " + root_.path() +
                                  ExampleRoot::kEngineConfig + " " + a + " " + b,
                              &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* line : {
           "files        2\n",
           "requests     200\n",
           "answers      200 (allow 130, deny 70, deny-all 0, config-error 0, coach 0, delay 0)\n",
           "  sx           45  Sex\n  gb           25  Gambling\n",
           // rank 100 ends the 0.5-1 ms bucket; 180 and 198 fall 80 % and 98 % into the next.
           "answer time  p50 1.00 ms, p90 2.20 ms, p99 2.47 ms\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  }
}

TEST_F(Stats, VetterStatsNamesTheFileAndLineOfAnythingNotInTheFormat) {
  const struct {
    const char* line;
  } cases[] = {
      {"vetterd_requests_total\n"},
      {"vetterd_requests_total ten\n"},
      {"vetterd_answers_total{result=\"deny} 3\n"},
      {"# TYPE vetterd_requests_total thing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = root_.path() + "/bad.prom";
    std::ofstream(path) << "# HELP vetterd_requests_total Requests.\n" << c.line;
    int status = 0;
    const std::string out = run(std::string(VETTER_BIN) + " stats " + path, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find(path + ":2: "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace vetter
