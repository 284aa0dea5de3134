// The real vetterd on pipes: start confirmations, answers, exits and files.
//
// Each test runs the daemon in a temporary VETTERD_ROOT of its own and speaks
// raw records to it, malformed ones included, as a proxy would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_child.h"

namespace vetter {
namespace {

// Runs the built daemon as a child process, feeds it records through a pipe and checks its
// confirmation, its answers, its files and its exit status. SetUp gives every test a fresh root
// holding a minimal configuration, and TearDown removes it. Most tests then start child_ and take
// the confirmation before sending requests, since it comes ahead of the answers on the same
// output. Closing the input is what lets a running daemon end, so close_input comes before wait.
// Tests that start several daemons use a local DaemonChild for each case.
class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vetterd_e2e_XXXXXX";
    // mkdtemp fills in the X's of tmpl itself, so the array must be writable; root_ keeps a copy
    // that outlives it.
    root_ = mkdtemp(tmpl);
    // mkdir makes one level at a time, so each parent stands before its children in the list.
    for (const char* d : {"/var", "/var/log", "/var/run", "/etc"}) mkdir((root_ + d).c_str(), 0755);
    config_ = root_ + "/etc/vetterd.conf";
    write_file(config_, "url_trace_mask INFO ERROR\n");
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  static void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a daemon is started on it.
    std::ofstream(path) << text;
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison in the test.
  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Today's trace log, as the daemon names it by the week day.
  std::string todays_trace() const {
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    // tm_wday runs from 0 for Sunday to 6, so on a Wednesday the file is url3.log.
    return read_file(root_ + "/var/log/vetterd/url" + std::to_string(today.tm_wday) + ".log");
  }
  void start(std::vector<std::string> args = {}) {
    // An empty list stands for the usual start on config_, so a start with no argument at all has
    // to go through DaemonChild directly.
    if (args.empty()) args = {config_};
    std::string error;
    ASSERT_TRUE(child_.start(VETTERD_BIN, args, {"VETTERD_ROOT=" + root_}, &error)) << error;
  }
  void start_confirmed() {
    start();
    std::string text;
    ASSERT_TRUE(child_.read_confirmation(&text)) << text;
  }
  void send(const std::string& bytes) { ASSERT_TRUE(child_.write_all(bytes.data(), bytes.size())); }
  static std::string request(uint32_t id, const std::string& url, const std::string& ref = "") {
    auto r = encode_request(id, 0x0100007f, url, ref);
    // Built from iterators rather than a C string, because the record holds zero bytes; as a
    // string it can be joined to others with +.
    return std::string(r.begin(), r.end());
  }
  ur_resp answer() {
    // Zeroed first, so that a failed read does not hand back indeterminate fields. The failure is
    // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
    ur_resp a{};
    EXPECT_TRUE(child_.read_answer(&a));
    return a;
  }

  std::string root_, config_;
  DaemonChild child_;
};

TEST_F(Daemon, FailedStartsAreConfirmedWithTheirTextAndStatus255) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* config;
    const char* text;
  };
  const Case cases[] = {
      {"no argument", {}, nullptr, kConfirmNoArgument},
      {"two arguments", {"a", "b"}, nullptr, kConfirmNoArgument},
      {"a rejected line", {"CONFIG"}, "url_obrixstate maybe\n", kConfirmInitError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.config) write_file(config_, c.config);
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      // The path is known only once SetUp has made the root, so the table carries a placeholder
      // that is replaced here.
      if (a == "CONFIG") a = config_;
    }
    DaemonChild d;
    std::string error;
    ASSERT_TRUE(d.start(VETTERD_BIN, args, {"VETTERD_ROOT=" + root_}, &error)) << error;
    std::string text;
    EXPECT_FALSE(d.read_confirmation(&text));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(d.wait(), 255);
  }
}

TEST_F(Daemon, StartsAndLeavesItsPidFileAndStartLine) {
  start_confirmed();
  const std::string pid = read_file(root_ + "/var/run/vetterd.pid");
  EXPECT_EQ(pid, std::to_string(child_.pid()));  // the bare number, no line end
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
  // Read only after wait has returned, when the daemon can write no more lines.
  const std::string log = todays_trace();
  EXPECT_NE(log.find("vetterd: start (pid=" + pid + ") get_sinfo bset=0\n"), std::string::npos)
      << log;
}

// Started without standard output, the daemon must not take the first file
// it opens (its trace log) for it: the confirmation and the answers would be
// written into the log.
TEST_F(Daemon, StartedWithoutStandardOutputWritesNoAnswerIntoItsTraceLog) {
  std::string error;
  // The shell takes the two words after its script as $0 and $1, closes standard output with >&-
  // and is replaced by the daemon through exec, so the status awaited below is the daemon's own.
  ASSERT_TRUE(child_.start("/bin/sh", {"-c", "exec \"$0\" \"$1\" >&-", VETTERD_BIN, config_},
                           {"VETTERD_ROOT=" + root_}, &error))
      << error;
  send(request(1, "http://example.com/") + request(2, "http://b.example/"));
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
  const std::string log = todays_trace();
  EXPECT_NE(log.find("vetterd: start (pid="), std::string::npos) << log;
  // An answer record holds zero bytes, its 4-byte length of 20 among them, while trace lines are
  // text; one NUL is enough to betray a record.
  EXPECT_EQ(log.find('\0'), std::string::npos) << "a binary record in the trace log";
}

TEST_F(Daemon, FilteringOffAnswersAllowAndEchoesIds) {
  start_confirmed();
  send(request(42, "http://example.com/") + request(0xdeadbeef, "http://b.example/", "http://r/"));
  // Keyed by id, so the two answers may come in either order; one id answered twice would leave
  // the other missing below.
  std::map<uint32_t, ur_resp> got;
  for (int i = 0; i < 2; ++i) {
    ur_resp a = answer();
    got[a.id] = a;
  }
  for (uint32_t id : {42u, 0xdeadbeefu}) {
    ASSERT_TRUE(got.count(id)) << id;
    EXPECT_EQ(got[id].len, 20);
    EXPECT_EQ(got[id].result, UR_ALLOW);
    EXPECT_EQ(got[id].cat_lo, 0u);
    EXPECT_EQ(got[id].cat_hi, 0u);
  }
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

TEST_F(Daemon, WithFilteringSwitchedOnAStartWithoutAnEngineConfigurationFails) {
  for (const char* d : {"/opt", "/opt/pelu", "/opt/pelu/dorna", "/opt/pelu/dorna/etc"}) {
    mkdir((root_ + d).c_str(), 0755);
  }
  write_file(root_ + "/opt/pelu/dorna/etc/dorna.conf", "# host\nurl_obrixstate on\n");
  write_file(config_, "url_obrixstate on\n");  // but no url_obrixconfig
  // Not start_confirmed, which would fail the test on the very refusal expected here.
  start();
  std::string text;
  EXPECT_FALSE(child_.read_confirmation(&text));
  EXPECT_EQ(text, kConfirmInitError);
  EXPECT_EQ(child_.wait(), 255);
}

// Writes `n` requests from another thread while this one reads; every id must
// come back exactly once.
void expect_each_answered_once(DaemonChild& d, uint32_t n, bool read_while_writing) {
  std::string all;
  for (uint32_t id = 1; id <= n; ++id) {
    auto r = encode_request(id, 0x0100007f, "http://host" + std::to_string(id) + ".example/p", "");
    all.append(r.begin(), r.end());
  }
  std::thread writer;
  // With a large n, requests and answers both outgrow their pipes; a separate writer lets this
  // thread drain the answers meanwhile.
  if (read_while_writing) {
    writer = std::thread([&] { ASSERT_TRUE(d.write_all(all.data(), all.size())); });
  } else {
    ASSERT_TRUE(d.write_all(all.data(), all.size()));
  }
  // Ids start at 1, so slot 0 stays unused. Since n answers are read, all within 1 to n and none
  // repeated, every id has been answered.
  std::vector<int> seen(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    ur_resp a{};
    ASSERT_TRUE(d.read_answer(&a)) << "after " << i << " answers";
    // The range is checked before the id is used as an index into seen.
    ASSERT_GE(a.id, 1u);
    ASSERT_LE(a.id, n);
    ASSERT_EQ(seen[a.id]++, 0) << "id " << a.id << " answered twice";
    EXPECT_EQ(a.result, UR_ALLOW);
  }
  if (writer.joinable()) writer.join();
}

TEST_F(Daemon, TenThousandRequestsBackToBackAreEachAnsweredOnce) {
  start_confirmed();
  expect_each_answered_once(child_, 10000, true);
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

TEST_F(Daemon, AnswersWaitForAFullOutputToDrain) {
  start_confirmed();
  // 4000 answers are 80000 bytes, more than a pipe holds: every request is
  // written before a single answer is read.
  expect_each_answered_once(child_, 4000, false);
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

TEST_F(Daemon, ReloadSignalsDoNotDisturbAnswering) {
  start_confirmed();
  std::string batch;
  // The same ids serve in every round; this is unambiguous because all 200 answers are read before
  // the next signal.
  for (uint32_t id = 1; id <= 200; ++id) batch += request(id, "http://x/");
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(kill(child_.pid(), SIGHUP), 0);
    send(batch);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(answer().result, UR_ALLOW);
  }
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

TEST_F(Daemon, OutOfProtocolRecordsAreAnsweredDenyAndTheStreamGoesOn) {
  start_confirmed();
  std::string bad_fields = request(7, "http://x/");
  int32_t url_len = 1000;
  // The URL length sits at offset 12. It now claims 1000 bytes while the record's own length, at
  // offset 0, is unchanged.
  std::memcpy(bad_fields.data() + 12, &url_len, 4);
  std::string oversized = request(8, std::string(40000, 'o'));
  std::string no_nul = request(9, "http://x/");
  no_nul.resize(no_nul.size() - 2);  // cut the referrer's NUL and the URL's
  // With both NULs gone, the 9 characters of the URL follow the 20-byte header: len is 29 and the
  // URL length 9.
  int32_t len = static_cast<int32_t>(no_nul.size()), ul = len - 20, rl = 0;
  std::memcpy(no_nul.data(), &len, 4);
  std::memcpy(no_nul.data() + 12, &ul, 4);
  std::memcpy(no_nul.data() + 16, &rl, 4);
  // The well-formed request goes last: its answer shows that the daemon still finds record
  // boundaries after the three odd ones.
  send(bad_fields + oversized + no_nul + request(10, "http://fine/"));
  std::map<uint32_t, uint32_t> results;
  for (int i = 0; i < 4; ++i) {
    ur_resp a = answer();
    results[a.id] = a.result;
  }
  EXPECT_EQ(results, (std::map<uint32_t, uint32_t>{
                         {7, UR_DENY}, {8, UR_DENY}, {9, UR_ALLOW}, {10, UR_ALLOW}}));
  child_.close_input();
  EXPECT_EQ(child_.wait(), 0);
}

TEST_F(Daemon, ExitStatusesOfTheWaysOut) {
  struct Case {
    const char* what;
    int32_t first_word;  // written as a 5-byte stream start, or not at all
    int status;
  };
  const Case cases[] = {
      {"end of input", 0x7fffffff, 0},  // (nothing sent)
      {"a len of 0", 0, 0},
      {"a len below the header", 5, 255},
      {"a negative len", -20, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonChild d;
    std::string error, text;
    ASSERT_TRUE(d.start(VETTERD_BIN, {config_}, {"VETTERD_ROOT=" + root_}, &error)) << error;
    ASSERT_TRUE(d.read_confirmation(&text)) << text;
    // 0x7fffffff marks the case that sends nothing, so the daemon meets the end of input straight
    // away.
    if (c.first_word != 0x7fffffff) {
      char bytes[8] = {};
      // The first word fills the length field, and the rest of the array stays zero.
      std::memcpy(bytes, &c.first_word, 4);
      ASSERT_TRUE(d.write_all(bytes, sizeof bytes));
    }
    d.close_input();
    EXPECT_EQ(d.wait(), c.status);
  }
}

}  // namespace
}  // namespace vetter
