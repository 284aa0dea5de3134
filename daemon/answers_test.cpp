// Answers held while the output is full: a partly written answer still
// takes its room, and the bytes leave whole and in order.
#include "answers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace vetter {
namespace {

// Sends what `answers` holds into the pipe `fds` and reads it out again,
// until every byte has left: all that was read.
std::vector<char> drain(AnswerBuffer& answers, const int (&fds)[2]) {
  std::vector<char> out;
  char chunk[4096];
  for (;;) {
    const AnswerBuffer::Sent sent = answers.send(fds[1]);
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
    if (sent == AnswerBuffer::Sent::kAll) return out;
  }
}

TEST(Answers, APartlyWrittenAnswerKeepsItsRoomAndEveryByteLeavesInOrder) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const size_t pipe_size = static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ));
  ASSERT_NE(pipe_size % sizeof(ur_resp), 0u) << "the pipe must cut an answer";

  constexpr size_t kCapacity = 300;
  AnswerBuffer answers(kCapacity);
  uint32_t id = 0;
  auto append = [&] {
    ++id;
    answers.append(id, 1, 0x100000000ull + id);
  };
  while (answers.held() < kCapacity) append();
  ASSERT_EQ(answers.send(fds[1]), AnswerBuffer::Sent::kWouldBlock);
  const size_t cut = kCapacity - pipe_size / sizeof(ur_resp);
  EXPECT_EQ(answers.held(), cut) << "the answer cut in two counts whole";
  // As much as the room left allows: the held bytes move to the front.
  while (answers.held() < kCapacity) append();

  const std::vector<char> out = drain(answers, fds);
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(out.size(), id * sizeof(ur_resp));
  for (uint32_t i = 0; i < id; ++i) {
    ur_resp a;
    std::memcpy(&a, out.data() + i * sizeof a, sizeof a);
    ASSERT_EQ(a.id, i + 1);
    EXPECT_EQ(a.len, kRespSize);
    EXPECT_EQ(a.cat_lo, i + 1);
    EXPECT_EQ(a.cat_hi, 1u);
  }
}

// The long answer: the record with the whole length, the words, the message
// without the engine's padding blanks, cut to its field when longer; a
// partly written one still counts whole, whatever the answers' lengths.
TEST(Answers, LongAnswersCarryTheMessageAndCountWholeUntilWritten) {
  struct Row {
    const char* what;
    std::string message;  // as the engine wrote it
    std::string text;     // what the answer carries
    uint32_t flags;
  };
  const std::string longer(kMaxAnswerText + 1, 'x');
  const Row rows[] = {
      {"no placeholder, as it is", "Ask the office first.", "Ask the office first.", 0},
      {"padding blanks dropped", "Sports pages are for breaks.      ",
       "Sports pages are for breaks.", 0},
      {"longer than the field", longer, longer.substr(0, kMaxAnswerText), kAnswerCut},
      {"empty", "", "", 0},
  };
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  const size_t pipe_size = static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ));
  AnswerBuffer answers(64, true);
  std::vector<size_t> ends;  // where each answer ends in the stream
  size_t total = 0;
  for (uint32_t round = 0; total <= pipe_size; ++round) {
    for (const Row& row : rows) {
      AnswerText more;
      more.delay = 7;
      more.flags = kAnswerWarns;
      std::vector<char> engine(row.message.begin(), row.message.end());
      engine.push_back('\0');
      set_answer_text(&more, engine.data(), engine.size());
      answers.append(static_cast<uint32_t>(ends.size()), UR_COACH, 0x100, &more);
      total += sizeof(ur_resp) + sizeof(ur_resp_more) + row.text.size();
      ends.push_back(total);
    }
  }
  answers.append(static_cast<uint32_t>(ends.size()), UR_ALLOW, 0);  // nothing more to tell
  total += sizeof(ur_resp) + sizeof(ur_resp_more);
  ends.push_back(total);

  ASSERT_EQ(answers.send(fds[1]), AnswerBuffer::Sent::kWouldBlock);
  size_t unwritten = 0;
  for (size_t end : ends) unwritten += end > pipe_size ? 1 : 0;
  EXPECT_EQ(answers.held(), unwritten) << "the answer cut in two counts whole";

  const std::vector<char> out = drain(answers, fds);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(answers.held(), 0u);
  ASSERT_EQ(out.size(), total);
  size_t at = 0;
  for (uint32_t i = 0; i < ends.size(); ++i) {
    ur_resp a;
    ur_resp_more m;
    std::memcpy(&a, out.data() + at, sizeof a);
    std::memcpy(&m, out.data() + at + sizeof a, sizeof m);
    ASSERT_EQ(a.id, i);
    ASSERT_EQ(static_cast<size_t>(a.len), ends[i] - at);
    ASSERT_EQ(static_cast<size_t>(m.text_len), ends[i] - at - sizeof a - sizeof m);
    const std::string text(out.data() + at + sizeof a + sizeof m, static_cast<size_t>(m.text_len));
    if (i + 1 == ends.size()) {
      EXPECT_EQ(m.flags, 0u);
      EXPECT_EQ(text, "");
    } else {
      const Row& row = rows[i % std::size(rows)];
      SCOPED_TRACE(row.what);
      EXPECT_EQ(m.delay, 7);
      EXPECT_EQ(m.flags, kAnswerWarns | row.flags);
      EXPECT_EQ(text, row.text);
    }
    at = ends[i];
  }
}

}  // namespace
}  // namespace vetter
