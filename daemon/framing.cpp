// Taking request records out of the input buffer.
#include "framing.h"

#include <algorithm>
#include <cstring>

namespace vetter {

void Framer::drop_front(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

char* Framer::space() {
  if (begin_ > 0) {
    std::memmove(rbuf_, rbuf_ + begin_, held());
    end_ -= begin_;
    begin_ = 0;
  }
  return rbuf_ + end_;
}

void Framer::drop_skipped() {
  size_t n = std::min(held(), skip_remaining_);
  drop_front(n);
  skip_remaining_ -= n;
  if (skip_remaining_ == 0) answer_dropped_ = true;
}

void Framer::commit(size_t n) {
  end_ += n;
  if (skip_remaining_ > 0) drop_skipped();
}

// The answer owed for a record dropped whole.
Frame Framer::take_dropped() {
  answer_dropped_ = false;
  Frame f;
  f.kind = Frame::Kind::kOversized;
  f.id = skip_id_;
  return f;
}

Frame Framer::take() {
  Frame f;
  if (answer_dropped_) return take_dropped();
  if (skip_remaining_ > 0 || held() <= 3) return f;

  ur_req h{};
  std::memcpy(&h, data(), std::min(held(), sizeof h));
  f.len = h.len;
  if (h.len == 0) {
    f.kind = Frame::Kind::kZeroLength;
    return f;
  }
  if (h.len < static_cast<int32_t>(sizeof h)) {
    f.kind = Frame::Kind::kUnframeable;
    return f;
  }
  const auto len = static_cast<size_t>(h.len);
  if (len > kSize) {
    if (held() < 8) return f;  // the id is not here yet
    skip_id_ = h.id;
    skip_remaining_ = len;
    drop_skipped();
    // Held whole, it is answered now: the records behind it are held too,
    // and no further read may ever come to ask for them.
    return answer_dropped_ ? take_dropped() : f;
  }
  if (len > held()) return f;

  f.id = h.id;
  const int64_t fields = int64_t{h.url_len} + int64_t{h.ref_len};
  if (h.url_len < 0 || h.ref_len < 0 || int64_t{sizeof h} + fields > h.len) {
    drop_front(len);
    f.kind = Frame::Kind::kMalformed;
    return f;
  }
  f.record = data();
  drop_front(len);
  f.kind = Frame::Kind::kRequest;
  return f;
}

RecordFields record_fields(const char* record) {
  ur_req h;
  std::memcpy(&h, record, sizeof h);
  const char* url = record + sizeof h;
  return {url, static_cast<size_t>(h.url_len), url + h.url_len, static_cast<size_t>(h.ref_len)};
}

}  // namespace vetter
