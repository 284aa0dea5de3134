// Framing request records out of the bytes read from stdin.
//
// Bytes are read into a fixed buffer that holds several of the largest
// records, so one read brings in many records at once. Records are taken from
// the front of the bytes held without being copied or moved: a record handed
// out points into the buffer until the next space() call, and the caller
// copies it once, into the request it dispatches. The bytes of a partial
// record are moved to the buffer's front only before the next read. A
// record's `len` frames the stream, so a record whose header cannot be
// trusted is handled here, before dispatch:
//   - len 0: the proxy's way of saying stop (the daemon ends, status 0);
//   - len negative or 1-19: the stream can no longer be framed (status 255);
//   - len above 32768 (kMaxRecord): refused whatever the buffer could hold;
//     its bytes are dropped as they arrive and its id is then answered deny,
//     so the proxy is never left waiting;
//   - fields that do not fit inside len: answered deny; len still frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace vetter {

struct Frame {
  enum class Kind {
    kNeedMore,     // no complete record held
    kRequest,      // `record` points at a well-formed request of `len` bytes
    kMalformed,    // fields do not fit: answer `id` with deny
    kOversized,    // a record longer than the buffer was dropped: answer `id` with deny
    kZeroLength,   // len 0: end the daemon
    kUnframeable,  // len negative or below the header: end the daemon
  };
  Kind kind = Kind::kNeedMore;
  const char* record = nullptr;  // into the framer's buffer, until its next space()
  uint32_t id = 0;
  int32_t len = 0;
};

class Framer {
 public:
  // The longest record taken; longer ones are dropped and answered.
  static constexpr size_t kSize = kMaxRecord;
  static constexpr size_t kBufferSize = 4 * kMaxRecord;

  // Free room behind the bytes held, for the next read; moves the bytes held
  // to the front first, which ends the life of every record handed out.
  char* space();
  size_t room() const { return kBufferSize - held(); }
  // `n` bytes were read into space().
  void commit(size_t n);

  // Whether the main loop should look at the buffer at all: more than four
  // bytes held, or a dropped record waiting for its answer.
  bool ready() const { return held() > 4 || answer_dropped_; }
  // Takes the next record from the front of the bytes held.
  Frame take();

  const char* data() const { return rbuf_ + begin_; }
  size_t held() const { return end_ - begin_; }

 private:
  void drop_front(size_t n);
  void drop_skipped();
  Frame take_dropped();

  char rbuf_[kBufferSize];
  size_t begin_ = 0;  // the bytes held are [begin_, end_)
  size_t end_ = 0;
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
