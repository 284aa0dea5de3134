// Framing request records out of the bytes read from stdin.
//
// Bytes are read into a fixed 32768-byte buffer and records are taken from
// its front, each copied into an allocation of its own for the worker that
// will answer it. A record's `len` frames the stream, so a record whose
// header cannot be trusted is handled here, before dispatch:
//   - len 0: the proxy's way of saying stop (the daemon ends, status 0);
//   - len negative or 1-19: the stream can no longer be framed (status 255);
//   - len above 32768: could never fit; its bytes are dropped as they arrive
//     and its id is then answered deny, so the proxy is never left waiting;
//   - fields that do not fit inside len: answered deny; len still frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol.h"

namespace vetter {

struct Frame {
  enum class Kind {
    need_more,    // no complete record held
    no_memory,    // a record is complete but its copy could not be allocated; try later
    request,      // `record` holds a well-formed request of `len` bytes
    malformed,    // fields do not fit: answer `id` with deny
    oversized,    // a record longer than the buffer was dropped: answer `id` with deny
    zero_length,  // len 0: end the daemon
    unframeable,  // len negative or below the header: end the daemon
  };
  Kind kind = Kind::need_more;
  std::unique_ptr<char[]> record;
  uint32_t id = 0;
  int32_t len = 0;
};

class Framer {
 public:
  static constexpr size_t kSize = kMaxRecord;

  // Free room behind the bytes held, for the next read.
  char* space() { return rbuf_ + rl_; }
  size_t room() const { return kSize - rl_; }
  // `n` bytes were read into space().
  void commit(size_t n);

  // Whether the main loop should look at the buffer at all: more than four
  // bytes held, or a dropped record waiting for its answer.
  bool ready() const { return rl_ > 4 || answer_dropped_; }
  // Takes the next record from the front of the buffer.
  Frame take();

  const char* data() const { return rbuf_; }
  size_t held() const { return rl_; }

 private:
  void drop_front(size_t n);
  void drop_skipped();

  char rbuf_[kSize];
  size_t rl_ = 0;
  // An oversized record being read through and dropped.
  size_t skip_remaining_ = 0;
  uint32_t skip_id_ = 0;
  bool answer_dropped_ = false;
};

// The URL and referrer fields of a well-formed record, each possibly without a NUL.
struct RecordFields {
  const char* url;
  size_t url_size;
  const char* referrer;
  size_t ref_size;
};
RecordFields record_fields(const char* record);

}  // namespace vetter
