// Answers waiting for standard output, written together.
//
// Every answer goes through the main thread: it appends the answers that
// are ready (workers' and its own) and writes them with as few writes as the
// pipe takes, never waiting for the output to become writable before a
// write that may succeed. One writer means answers never interleave, and no
// lock is shared by the answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol.h"

namespace vetter {

class AnswerBuffer {
 public:
  explicit AnswerBuffer(size_t capacity);  // in answers

  // Appends one answer and dumps it to the trace (URLSV). There must be room.
  void append(uint32_t id, uint32_t result, uint64_t categories);
  // Answers held, one partly written counted whole: what room they take.
  size_t held() const { return (end_ - begin_ + sizeof(ur_resp) - 1) / sizeof(ur_resp); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return begin_ == end_; }

  enum class Sent { all, would_block, closed };
  // Writes what the output takes now. `closed`: the reader is gone (EPIPE,
  // with SIGPIPE ignored). Any other write error traces and ends the process
  // with status 255, as an answer that can never be written must.
  Sent send(int fd);

 private:
  const size_t capacity_;
  std::unique_ptr<char[]> bytes_;
  size_t begin_ = 0;  // bytes [begin_, end_) wait
  size_t end_ = 0;
};

}  // namespace vetter
