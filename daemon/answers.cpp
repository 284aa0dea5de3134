// Writing answers.
#include "answers.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "trace.h"

namespace vetter {

bool g_long_answers = false;

void set_answer_text(AnswerText* out, const char* message, size_t size) {
  size_t n = strnlen(message, size);
  // Clears this one bit only, so flags the caller set earlier, such as kAnswerWarns, survive.
  out->flags &= ~kAnswerCut;
  if (n > kMaxAnswerText) {
    n = kMaxAnswerText;
    out->flags |= kAnswerCut;
  }
  while (n > 0 && message[n - 1] == ' ') --n;
  std::memcpy(out->text, message, n);
  out->length = static_cast<uint32_t>(n);
}

// The ring of ends is rounded up to a power of two so that a mask can replace a division: a
// capacity of 300 gives 512 slots and a mask of 511.
AnswerBuffer::AnswerBuffer(size_t capacity, bool long_answers)
    : capacity_(capacity),
      long_(long_answers),
      room_(capacity * (long_answers ? kMaxLongAnswer : sizeof(ur_resp))),
      bytes_(new char[room_]),
      ends_(new uint64_t[std::bit_ceil(capacity + 1)]),
      ends_mask_(std::bit_ceil(capacity + 1) - 1) {}

void AnswerBuffer::append(uint32_t id, uint32_t result, uint64_t categories,
                          const AnswerText* more) {
  const uint32_t text = long_ && more != nullptr ? more->length : 0;
  const size_t size = long_ ? sizeof(ur_resp) + sizeof(ur_resp_more) + text : sizeof(ur_resp);
  const ur_resp answer = {static_cast<int32_t>(size), id, result, static_cast<uint32_t>(categories),
                          static_cast<uint32_t>(categories >> 32)};
  // Bytes move only when the new answer would run past the end. Since a partly written answer
  // still counts as held, a caller that keeps held() below capacity() always finds enough room
  // after the move.
  if (begin_ > 0 && end_ + size > room_) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  char* at = bytes_.get() + end_;
  std::memcpy(at, &answer, sizeof answer);
  if (long_) {
    // The words are written even without `more`, as zeros, so a reader finds the same layout in
    // every long answer.
    ur_resp_more words{};
    if (more != nullptr) {
      words = {more->delay, more->type, more->flags, static_cast<int32_t>(text)};
      std::memcpy(at + sizeof answer + sizeof words, more->text, text);
    }
    std::memcpy(at + sizeof answer, &words, sizeof words);
  }
  end_ += size;
  appended_bytes_ += size;
  ends_[appended_++ & ends_mask_] = appended_bytes_;
  trace_dump(kTraceUrlService, at, static_cast<int>(size), "(vetterd) url_thread: completed\n");
}

AnswerBuffer::Sent AnswerBuffer::send(int fd) {
  while (begin_ < end_) {
    const ssize_t w = write(fd, bytes_.get() + begin_, end_ - begin_);
    if (w > 0) {
      begin_ += static_cast<size_t>(w);
      written_bytes_ += static_cast<uint64_t>(w);
      // Releases whole answers only. With ends at 20, 40 and 60, a write of 50 bytes frees two and
      // keeps the third held.
      while (first_held_ < appended_ && ends_[first_held_ & ends_mask_] <= written_bytes_) {
        ++first_held_;
      }
    } else if (w < 0 && errno == EAGAIN) {
      return Sent::kWouldBlock;
    } else if (w < 0 && errno == EPIPE) {
      return Sent::kClosed;
    } else if (w < 0 && errno != EINTR) {
      trace(kTraceError, "url_thread write err %s\n", strerror(errno));
      _exit(255);
    }
  }
  // Nothing waits, so starting again at the front spares append() a move.
  begin_ = end_ = 0;
  return Sent::kAll;
}

}  // namespace vetter
