// Writing answers.
#include "answers.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "trace.h"

namespace vetter {

AnswerBuffer::AnswerBuffer(size_t capacity)
    : capacity_(capacity), bytes_(new char[capacity * sizeof(ur_resp)]) {}

void AnswerBuffer::append(uint32_t id, uint32_t result, uint64_t categories) {
  const ur_resp answer = {kRespSize, id, result, static_cast<uint32_t>(categories),
                          static_cast<uint32_t>(categories >> 32)};
  if (begin_ > 0 && end_ + sizeof answer > capacity_ * sizeof answer) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(bytes_.get() + end_, &answer, sizeof answer);
  end_ += sizeof answer;
  trace_dump(TR_URLSV, &answer, sizeof answer, "(vetterd) url_thread: completed\n");
}

AnswerBuffer::Sent AnswerBuffer::send(int fd) {
  while (begin_ < end_) {
    const ssize_t w = write(fd, bytes_.get() + begin_, end_ - begin_);
    if (w > 0) {
      begin_ += static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      return Sent::would_block;
    } else if (w < 0 && errno == EPIPE) {
      return Sent::closed;
    } else if (w < 0 && errno != EINTR) {
      trace(TR_ERROR, "url_thread write err %s\n", strerror(errno));
      _exit(255);
    }
  }
  begin_ = end_ = 0;
  return Sent::all;
}

}  // namespace vetter
