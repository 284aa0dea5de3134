// Answers waiting for standard output, written together.
//
// Every answer goes through the main thread: it appends the answers that
// are ready (workers' and its own) and writes them with as few writes as the
// pipe takes, never waiting for the output to become writable before a
// write that may succeed. One writer means answers never interleave, and no
// lock is shared by the answers.
//
// Answers are the 20-byte record, or with `long_answers` (vetterd's
// --messages) the long answer of protocol.h: the record, the delay, the coach
// check's outcome and the verdict's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol.h"

namespace vetter {

// Long answers were asked for (--messages). Set before the workers start.
extern bool g_long_answers;

// What a long answer carries beyond the record, as a worker fills it from
// the filter decision.
struct AnswerText {
  int32_t delay = 0;
  int32_t type = 0;  // 0 text, 1 URL
  uint32_t flags = 0;
  uint32_t length = 0;  // bytes of `text`
  char text[kMaxAnswerText];
};

// Sets `out` from a message the engine wrote into `message` (NUL-ended
// within `size` bytes): without the blanks the engine pads short messages
// with, and cut to the field with kAnswerCut when longer.
void set_answer_text(AnswerText* out, const char* message, size_t size);

class AnswerBuffer {
 public:
  // `capacity` in answers, each given the room of the longest answer.
  explicit AnswerBuffer(size_t capacity, bool long_answers = false);

  // Appends one answer and dumps it to the trace (URLSV). There must be room.
  // `more` (long answers only; null for none) is what follows the record.
  void append(uint32_t id, uint32_t result, uint64_t categories, const AnswerText* more = nullptr);
  // Answers held, one partly written counted whole.
  size_t held() const { return appended_ - first_held_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return begin_ == end_; }

  enum class Sent { kAll, kWouldBlock, kClosed };
  // Writes what the output takes now. kClosed: the reader is gone (EPIPE,
  // with SIGPIPE ignored). Any other write error traces and ends the process
  // with status 255, as an answer that can never be written must.
  Sent send(int fd);

 private:
  const size_t capacity_;
  const bool long_;
  const size_t room_;  // bytes
  std::unique_ptr<char[]> bytes_;
  size_t begin_ = 0;  // bytes [begin_, end_) wait
  size_t end_ = 0;
  // Where each held answer ends, counted in bytes ever appended, so that a
  // partly written answer is told apart from a written one whatever the
  // answers' lengths.
  std::unique_ptr<uint64_t[]> ends_;
  size_t ends_mask_;
  uint64_t appended_bytes_ = 0;
  uint64_t written_bytes_ = 0;
  size_t appended_ = 0;
  size_t first_held_ = 0;
};

}  // namespace vetter
