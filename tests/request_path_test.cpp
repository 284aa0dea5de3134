// The request path allocates nothing and takes no lock shared by all
// requests, in a running vetterd: request_path_counter (preloaded) counts the
// heap allocations and lock acquisitions between the end of a warm-up and the
// end of the input, while requests of every kind pass -- allow, deny with
// "%URL" and "%REASON" filled, coach, delay, a forbidden file, an address, a
// search, deny-all, a deny-all policy -- with and without long answers.
//
// The conditions are the example configuration's: no trace line per request
// (no DEBUG in url_trace_mask), no engine log, no category server and no
// statistics file, each of which takes a lock of its own when it is on. A
// worker that finds no request parks and is woken through the pool's
// parking lock; that lock is counted apart, as it is taken by waiting, not
// by a request. Nothing is timed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_child.h"
#include "example_root.h"
#include "protocol.h"

namespace vetter {
namespace {

struct Sample {
  std::string url, client, referrer;
};

// One request of each kind the example configuration tells apart
// (examples/urls.txt: URL, client address, referrer).
std::vector<Sample> samples() {
  std::vector<Sample> out;
  std::ifstream in(std::string(EXAMPLES_DIR) + "/urls.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Sample s;
    fields >> s.url >> s.client >> s.referrer;
    out.push_back(s);
  }
  return out;
}

// `rounds` rounds of the samples, ids from `first_id`.
std::string requests(const std::vector<Sample>& kinds, int rounds, uint32_t first_id) {
  std::vector<char> out;
  uint32_t id = first_id;
  for (int r = 0; r < rounds; ++r) {
    for (const Sample& s : kinds) {
      append_request(&out, id++, parse_ipv4(s.client).value_or(0), s.url, s.referrer);
    }
  }
  return std::string(out.begin(), out.end());
}

// Reads `count` answers (long ones when `long_answers`); the results seen.
std::map<uint32_t, int> read_answers(int fd, size_t count, bool long_answers) {
  std::map<uint32_t, int> results;
  std::string held;
  char chunk[65536];
  size_t answered = 0;
  while (answered < count) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    held.append(chunk, static_cast<size_t>(n));
    size_t at = 0;
    while (answered < count) {
      ur_resp record;
      size_t used = sizeof record;
      if (long_answers) {
        LongAnswer answer;
        const AnswerRead r = read_long_answer(std::string_view(held).substr(at), &answer, &used);
        if (r == AnswerRead::malformed) return results;
        if (r == AnswerRead::need_more) break;
        record = answer.record;
      } else {
        if (held.size() - at < sizeof record) break;
        std::memcpy(&record, held.data() + at, sizeof record);
      }
      at += used;
      ++results[record.result];
      ++answered;
    }
    held.erase(0, at);
  }
  return results;
}

std::map<std::string, unsigned long> counts(const std::string& path) {
  std::map<std::string, unsigned long> out;
  std::ifstream in(path);
  std::string name;
  unsigned long n = 0;
  while (in >> name >> n) out[name] = n;
  return out;
}

class RequestPath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok()) << "the example root could not be made";
  }
  ExampleRoot root_;
};

TEST_P(RequestPath, AfterWarmUpNothingAllocatesOrLocks) {
  const bool long_answers = GetParam();
  const std::vector<Sample> kinds = samples();
  ASSERT_GE(kinds.size(), 10u);
  constexpr int kWarmUpRounds = 50, kMeasuredRounds = 200;
  const std::string warm_up = requests(kinds, kWarmUpRounds, 1);
  const std::string measured =
      requests(kinds, kMeasuredRounds, static_cast<uint32_t>(kWarmUpRounds * kinds.size() + 1));
  const std::string count_file = root_.path() + "/counts";

  DaemonChild child;
  std::vector<std::string> args;
  if (long_answers) args.push_back("--messages");
  args.push_back(root_.daemon_conf());
  std::string error;
  ASSERT_TRUE(child.start(
      VETTERD_BIN, args,
      {"VETTERD_ROOT=" + root_.path(), "LD_PRELOAD=" REQUEST_PATH_COUNTER_LIB,
       "VETTER_COUNT_FILE=" + count_file, "VETTER_COUNT_AFTER=" + std::to_string(warm_up.size())},
      &error))
      << error;
  ASSERT_TRUE(child.read_confirmation(&error)) << error;

  ASSERT_TRUE(child.write_all(warm_up.data(), warm_up.size()));
  // The warm-up is answered whole before the measured part is written, so
  // the part begins where the counter is told it does.
  size_t warmed = 0;
  for (const auto& [result, n] :
       read_answers(child.output_fd(), kWarmUpRounds * kinds.size(), long_answers)) {
    warmed += static_cast<size_t>(n);
  }
  ASSERT_EQ(warmed, kWarmUpRounds * kinds.size());
  ASSERT_TRUE(child.write_all(measured.data(), measured.size()));
  const auto seen = read_answers(child.output_fd(), kMeasuredRounds * kinds.size(), long_answers);
  child.close_input();
  EXPECT_EQ(child.wait(), 0);

  // Every kind was answered, so every kind's path was measured.
  size_t answered = 0;
  for (const auto& [result, n] : seen) answered += static_cast<size_t>(n);
  ASSERT_EQ(answered, kMeasuredRounds * kinds.size());
  for (uint32_t result : {UR_ALLOW, UR_DENY, UR_DENY_ALL, UR_COACH, UR_DELAY}) {
    EXPECT_GT(seen.count(result), 0u) << "no answer " << result;
  }

  const auto c = counts(count_file);
  ASSERT_EQ(c.count("allocations"), 1u) << "the counter wrote nothing to " << count_file;
  EXPECT_EQ(c.at("allocations"), 0u) << "heap allocations by " << answered << " requests";
  EXPECT_EQ(c.at("locks"), 0u) << "lock acquisitions by " << answered << " requests:\n"
                               << read_file(count_file);
}

INSTANTIATE_TEST_SUITE_P(Answers, RequestPath, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Long" : "Short");
                         });

}  // namespace
}  // namespace vetter
