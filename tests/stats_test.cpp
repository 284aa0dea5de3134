// vetterd's statistics file, what a load tells, and `vetter stats`.
//
// The daemon runs over the example configuration (examples/) in a temporary
// VETTERD_ROOT of its own. The file is checked against the format's rules by
// a strict reader here (no metrics server is installed for its checker), and
// its counters against the answers the test itself read. Several daemons'
// files are merged as a collector reading their folder merges them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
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
// value (no timestamp), no series comes twice, histogram buckets rise to
// +Inf and that bucket is the count, and the file ends with its last line's
// end. Files are merged into `p` as a collector merges its folder: a series
// in two files is refused, and a family's HELP and TYPE must agree.
struct Parsed {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> families;  // HELP and TYPE lines, by family
  std::string error;
};

Parsed parse_stats(const std::string& text, Parsed p = {}) {
  auto fail = [&](int line, const std::string& why) {
    p.error = "line " + std::to_string(line) + ": " + why;
    return p;
  };
  if (text.empty() || text.back() != '\n') return fail(0, "no whole last line");
  static const std::regex kHelp(R"re(# HELP (vetterd_[a-z_]+) \S.*)re");
  static const std::regex kType(R"re(# TYPE (vetterd_[a-z_]+) (counter|gauge|histogram))re");
  static const std::regex kSample(
      R"re((vetterd_[a-z_]+)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? ([0-9.e+-]+|\+Inf))re");
  static const std::regex kLe(R"re([{,]le="([^"]+)"\})re");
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
      if (p.families.emplace(m[1].str() + " HELP", line).first->second != line)
        return fail(n, "HELP differs from another file's");
    } else if (std::regex_match(line, m, kType)) {
      if (!types.emplace(m[1], m[2]).second) return fail(n, "a second TYPE line");
      if (p.families.emplace(m[1].str() + " TYPE", line).first->second != line)
        return fail(n, "TYPE differs from another file's");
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
      if (suffix == "_bucket" && std::regex_search(labels, le, kLe)) {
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

// A daemon's series: `name` with its daemon and pid labels and `extra` ones.
std::string series(pid_t pid, const std::string& name, const std::string& extra = "",
                   const std::string& daemon = "vetterd") {
  return name + "{daemon=\"" + daemon + "\",pid=\"" + std::to_string(pid) + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

double sample(const Parsed& p, const std::string& key) {
  const auto it = p.samples.find(key);
  EXPECT_NE(it, p.samples.end()) << key;
  return it == p.samples.end() ? -1 : it->second;
}

// The file a daemon renames into place next, read once it is there.
class NextFile {
 public:
  explicit NextFile(const std::string& path)
      : folder_(std::filesystem::path(path).parent_path()),
        name_(std::filesystem::path(path).filename()),
        fd_(inotify_init1(IN_CLOEXEC)),
        watch_(inotify_add_watch(fd_, folder_.c_str(), IN_MOVED_TO)) {}
  ~NextFile() { ::close(fd_); }
  // Its text, or "" when it did not come by the deadline.
  std::string wait() {
    const Clock::time_point deadline = Clock::now() + kAnswerLimit;
    alignas(inotify_event) char buf[4096];
    while (watch_ >= 0 && Clock::now() < deadline) {
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name_ == e->name) return read_file(folder_ + "/" + name_);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return "";
  }

 private:
  std::string folder_, name_;
  int fd_, watch_;
};

// Has daemon `pid` write its file `path` now, and reads it.
std::string written_now(pid_t pid, const std::string& path) {
  NextFile next(path);
  EXPECT_EQ(kill(pid, SIGUSR1), 0);
  const std::string text = next.wait();
  EXPECT_NE(text, "") << "SIGUSR1 wrote no " << path;
  return text;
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
    pid_ = child_.pid();
    stats_file_ = file_of(pid_);
  }
  // Starts `d` as a proxy starts its helpers: under umask 027, its standard
  // error going to `err`.
  void start_helper(DaemonChild* d, const std::string& err) {
    std::string error, text;
    ASSERT_TRUE(d->start(
        "/bin/sh",
        {"-c", "umask 027; exec \"$0\" \"$1\" 2>\"$2\"", VETTERD_BIN, root_.daemon_conf(), err},
        {"VETTERD_ROOT=" + root_.path()}, &error))
        << error;
    ASSERT_TRUE(d->read_confirmation(&text)) << text;
  }
  std::string file_of(pid_t pid) const {
    return root_.path() + "/var/run/stats-" + std::to_string(pid) + ".prom";
  }
  std::string key(const std::string& name, const std::string& extra = "") const {
    return series(pid_, name, extra);
  }
  ur_resp ask(uint32_t id, const std::string& url, const std::string& client = "172.16.0.5") {
    auto r = encode_request(id, *parse_ipv4(client), url, "");
    EXPECT_TRUE(child_.write_all(r.data(), r.size()));
    const std::optional<ur_resp> a = reader_->next();
    EXPECT_TRUE(a) << "no answer for " << url;
    return a.value_or(ur_resp{});
  }
  // Has the daemon write its file and reads it; then ends the daemon at the
  // end of its input, which removes the file. `answers`, when given, is how
  // many answers the test has read: the answer-time histogram counts an
  // answer just after its bytes are written, so a file written at once may
  // not count the last of them yet, and is asked for again until it does.
  Parsed finish(std::optional<double> answers = std::nullopt) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    std::string text;
    Parsed p;
    for (;;) {
      text = written_now(child_.pid(), stats_file_);
      p = parse_stats(text);
      if (!answers || !p.error.empty() || std::chrono::steady_clock::now() >= deadline) break;
      const auto timed = p.samples.find(key("vetterd_answer_seconds_count"));
      if (timed != p.samples.end() && timed->second >= *answers) break;
    }
    EXPECT_EQ(p.error, "") << text;
    child_.close_input();
    EXPECT_EQ(child_.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(stats_file_)) << "left behind at the end";
    return p;
  }

  std::string stats_template_, stats_file_;
  pid_t pid_ = -1;  // the daemon's, kept after it ended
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

  const Parsed p = finish(requests);
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(sample(p, key("vetterd_requests_total")), requests);
  double answers = 0;
  for (const auto& [key, value] : p.samples) {
    if (key.starts_with("vetterd_answers_total")) answers += value;
  }
  EXPECT_EQ(answers, requests);
  const std::pair<uint32_t, const char*> names[] = {
      {UR_ALLOW, "allow"},         {UR_DENY, "deny"},   {UR_DENY_ALL, "deny-all"},
      {UR_CTLERR, "config-error"}, {UR_COACH, "coach"}, {UR_DELAY, "delay"}};
  for (const auto& [code, name] : names) {
    EXPECT_EQ(sample(p, key("vetterd_answers_total", "result=\"" + std::string(name) + "\"")),
              results[code])
        << name;
  }
  EXPECT_GT(results[UR_CTLERR], 0);
  for (const auto& [code, n] : denials) {
    EXPECT_EQ(sample(p, key("vetterd_denials_total", "category=\"" + code + "\"")), n) << code;
  }
  EXPECT_EQ(sample(p, key("vetterd_category_server_failures_total")), server_questions);
  EXPECT_EQ(sample(p, key("vetterd_dns_failures_total")), 0);
  EXPECT_EQ(sample(p, key("vetterd_reloads_total", "outcome=\"failed\"")), 1);
  EXPECT_EQ(sample(p, key("vetterd_reloads_total", "outcome=\"succeeded\"")), 1);
  EXPECT_EQ(sample(p, key("vetterd_answer_seconds_count")), requests);
  EXPECT_GT(sample(p, key("vetterd_answer_seconds_sum")), 0);
}

// Reverse look-ups are counted by the engine, which no return code tells of.
TEST_F(Stats, FailedReverseLookupsAreCounted) {
  root_.edit_engine_config("dotteddecimal [a-z]+", "dotteddecimal lookup");
  configure("");
  // The preloaded resolver, asked by no test, finds no name for any address.
  start({"LD_PRELOAD=" RELAYED_RESOLVER_LIB});
  for (uint32_t id = 1; id <= 3; ++id) ask(id, "http://10.0.0." + std::to_string(id) + "/");
  EXPECT_EQ(sample(finish(), key("vetterd_dns_failures_total")), 3);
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
      const double requests = sample(p, key("vetterd_requests_total"));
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
  EXPECT_EQ(sample(finish(), key("vetterd_requests_total")), kRequests);
}

// Two helpers' daemons of one configuration, started as a proxy starts them
// (umask 027): their files merge as a collector merges them, with no series
// twice, readable by another user; each has its list and load gauges, which
// follow a failed reload and the one that mends it, and each load says what
// it did in the trace log (the shipped mask) and, when it failed, on
// standard error, once per cause a minute however often it fails.
TEST_F(Stats, TwoDaemonsFilesMergeAndTheirGaugesFollowEachLoad) {
  configure("url_stats_name proxy-a\n");
  ListFile list;
  std::string why;
  ASSERT_TRUE(read_list_file(root_.path() + "/etc/obrix/control.list", &list, &why)) << why;
  uint32_t date = 0;
  for (uint32_t i = 1; i < list.count; ++i) {
    if (is_date_entry(list.entry(i))) date = list.entry(i).cat_lo;
  }
  const double entries = static_cast<double>(list.url_entries());
  const double serial = id_serial(list.entry(0));
  const double started = static_cast<double>(time(nullptr));

  const std::string err = root_.path() + "/stderr.txt";
  start_helper(&child_, err);
  reader_.emplace(child_.output_fd());
  DaemonChild second;
  start_helper(&second, root_.path() + "/stderr-second.txt");
  const pid_t pids[] = {child_.pid(), second.pid()};

  // Both files, merged: `ok` is the first daemon's last load.
  auto merged = [&](bool ok, double failed, double succeeded) {
    Parsed p;
    for (pid_t pid : pids) {
      const std::string text = written_now(pid, file_of(pid));
      p = parse_stats(text, std::move(p));
      ASSERT_EQ(p.error, "") << text;
      struct stat st {};
      ASSERT_EQ(::stat(file_of(pid).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "the mode a collector can read";
    }
    for (pid_t pid : pids) {
      SCOPED_TRACE(pid);
      const bool good = ok || pid != pids[0];
      auto at = [&](const std::string& name, const std::string& extra = "") {
        return sample(p, series(pid, name, extra, "proxy-a"));
      };
      EXPECT_EQ(at("vetterd_last_reload_successful"), good ? 1 : 0);
      EXPECT_GE(at("vetterd_last_reload_success_timestamp_seconds"), started);
      EXPECT_EQ(at("vetterd_control_list_entries"), good ? entries : 0);
      EXPECT_EQ(at("vetterd_control_list_serial"), good ? serial : 0);
      EXPECT_EQ(at("vetterd_control_list_date_seconds"), good ? date : 0);
      EXPECT_EQ(at("vetterd_reloads_total", "outcome=\"failed\""), pid == pids[0] ? failed : 0);
      EXPECT_EQ(at("vetterd_reloads_total", "outcome=\"succeeded\""),
                pid == pids[0] ? succeeded : 0);
    }
  };
  merged(true, 0, 0);
  ASSERT_GT(entries, 0);
  ASSERT_NE(date, 0u);

  auto answered = [&](bool config_error) {
    uint32_t id = 1;
    return probe_until(
               [&] { return std::optional<ur_resp>(ask(id++, "http://casino.example.net/")); },
               [&](const ur_resp& a) { return (a.result == UR_CTLERR) == config_error; })
        .has_value();
  };
  const std::string missing = root_.path() + "/etc/obrix/missing.list";
  // Fails, is mended, fails again for the same cause.
  for (int round = 0; round < 2; ++round) {
    root_.edit_engine_config("control\\.list", "missing.list");
    ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
    ASSERT_TRUE(answered(true));
    merged(false, round + 1, round);
    if (round == 1) break;
    root_.edit_engine_config("missing\\.list", "control.list");
    ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
    ASSERT_TRUE(answered(false));
    merged(true, 1, 1);
  }

  // The trace log: the start-up load, two failures and one success.
  const time_t now = time(nullptr);
  struct tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  const std::string trace =
      read_file(root_.path() + "/var/log/vetterd/url" + std::to_string(local.tm_wday) + ".log");
  char dated[32];
  const time_t list_date = date;
  struct tm utc;
  std::strftime(dated, sizeof dated, "%F %T UTC", gmtime_r(&list_date, &utc));
  const std::string good = "of " + std::to_string(list.url_entries()) + " entries, serial " +
                           std::to_string(id_serial(list.entry(0))) + ", dated " + dated +
                           "; loaded in ";
  const std::string failure = missing + ": No such file or directory";
  auto count = [&](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(trace, "(vetterd) start-up load: control list " + good), 2u) << trace;
  EXPECT_EQ(count(trace, "(vetterd) reload: control list " + good), 1u) << trace;
  EXPECT_EQ(count(trace, "(vetterd) reload failed after "), 2u) << trace;
  EXPECT_EQ(count(trace, failure), 2u) << trace;
  const std::string said = read_file(err);
  EXPECT_EQ(count(said, "vetterd: reload failed: " + failure), 1u) << said;
  EXPECT_EQ(count(said, "\n"), 1u) << said;
  EXPECT_EQ(read_file(root_.path() + "/stderr-second.txt"), "");

  second.close_input();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(file_of(second.pid())));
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

// Gauges are each daemon's own: never summed, each list shown with the
// daemons that hold it, and a daemon whose last load failed called out.
TEST_F(Stats, VetterStatsShowsEachListAndTheFailedLoads) {
  auto file = [&](const char* pid, int requests, int serial, int ok) {
    const std::string labels = std::string("{daemon=\"vetterd\",pid=\"") + pid + "\"}";
    const std::string path = root_.path() + "/" + pid + ".prom";
    std::ofstream(path) << "# HELP vetterd_requests_total Requests.\n"
                           "# TYPE vetterd_requests_total counter\n"
                        << "vetterd_requests_total" << labels << " " << requests << "\n"
                        << "# TYPE vetterd_last_reload_successful gauge\n"
                        << "vetterd_last_reload_successful" << labels << " " << ok << "\n"
                        << "# TYPE vetterd_control_list_entries gauge\n"
                        << "vetterd_control_list_entries" << labels << " " << 500 * ok << "\n"
                        << "# TYPE vetterd_control_list_serial gauge\n"
                        << "vetterd_control_list_serial" << labels << " " << serial * ok << "\n"
                        << "# TYPE vetterd_control_list_date_seconds gauge\n"
                        << "vetterd_control_list_date_seconds" << labels << " " << 1700000000 * ok
                        << "\n";
    return path;
  };
  int status = 0;
  const std::string out = run(std::string(VETTER_BIN) + " stats " + file("101", 10, 7, 1) + " " +
                                  file("102", 20, 7, 1) + " " + file("103", 30, 7, 0),
                              &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* line : {
           "requests     60\n",
           "list         serial 0, undated, 0 entries (1 daemon)\n",
           "list         serial 7, 2023-11-14 22:13:20 UTC, 500 entries (2 daemons)\n",
           "last load    FAILED in 1 of 3 daemons: they answer config-error\n",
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
