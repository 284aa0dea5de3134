// Answers held while the output is full: a partly written answer still
// takes its room, and the bytes leave whole and in order.
#include "answers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vetter {
namespace {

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
  ASSERT_EQ(answers.send(fds[1]), AnswerBuffer::Sent::would_block);
  const size_t cut = kCapacity - pipe_size / sizeof(ur_resp);
  EXPECT_EQ(answers.held(), cut) << "the answer cut in two counts whole";
  // As much as the room left allows: the held bytes move to the front.
  while (answers.held() < kCapacity) append();

  std::vector<char> out;
  char chunk[1024];
  for (;;) {
    const AnswerBuffer::Sent sent = answers.send(fds[1]);
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.insert(out.end(), chunk, chunk + n);
    if (sent == AnswerBuffer::Sent::all) break;
  }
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

}  // namespace
}  // namespace vetter
