// A file of request records sent as one long stream, cycled as many times as
// the run asks for, with fresh ids on every pass.
//
// The file is held once in memory and rewritten in place between passes (its
// ids become the record's position in the whole stream, counted from 1), so a
// stream of ten million records costs the file's size, not ten million
// records. Ids are renumbered only once a pass has been written in full:
// write() has copied those bytes into the pipe by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vetter {

class RequestStream {
 public:
  // Reads `path` and checks that its records frame it exactly. False with a reason.
  bool load(const std::string& path, std::string* error);

  size_t records_per_pass() const { return ends_.size(); }

  // Sets how many records the whole stream holds (0: the file once) and goes to its start.
  void start(uint64_t total);
  uint64_t total() const { return total_; }
  bool done() const { return next_ == total_; }

  // The bytes still to be written of the current pass.
  const char* pending() const { return bytes_.data() + written_; }
  size_t pending_size() const { return pass_end_ - written_; }
  // The bytes still to be written of the next `records` records of the
  // current pass; a record partly written is the first of them.
  size_t pending_size_of(uint64_t records) const {
    const uint64_t last = next_ + records < pass_last_ ? next_ + records : pass_last_;
    return last <= next_ ? 0 : ends_[last - 1 - pass_first_] - written_;
  }

  // Counts `n` bytes as written; `on_record(i)` is called with the stream
  // position (from 0) of every record whose last byte they complete.
  template <typename F>
  void advance(size_t n, F&& on_record) {
    written_ += n;
    while (next_ < pass_last_ && ends_[next_ - pass_first_] <= written_) on_record(next_++);
    if (next_ == pass_last_ && next_ < total_) begin_pass();
  }

 private:
  void begin_pass();

  std::string bytes_;
  std::vector<size_t> ends_;  // end offset of each record in the file
  uint64_t total_ = 0;
  uint64_t next_ = 0;        // stream position of the next record to complete
  uint64_t pass_first_ = 0;  // stream position of the current pass's first record
  uint64_t pass_last_ = 0;   // and one past its last
  size_t pass_end_ = 0;      // bytes of the file the current pass writes
  size_t written_ = 0;       // bytes of the current pass written
};

}  // namespace vetter
