// Loading a request file and cycling it: see request_stream.h.
#include "request_stream.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "protocol.h"

namespace vetter {

// Turns a file of records, each giving its own length, into a stream that can repeat the file with
// fresh ids. load() stores where every record ends, and start() relies on that table being
// non-empty, since begin_pass() reads ends_[count - 1]. advance() calls begin_pass() again after
// each completed pass until the total is reached.
bool RequestStream::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  bytes_.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()))) {
    *error = "cannot read " + path;
    return false;
  }
  ends_.clear();
  size_t at = 0;
  while (at < bytes_.size()) {
    ur_req h;
    if (bytes_.size() - at < sizeof h) {
      *error = path + ": the last record is cut short";
      return false;
    }
    std::memcpy(&h, bytes_.data() + at, sizeof h);
    // The lower bound keeps `at` moving: a zero length would loop here for ever.
    if (h.len < static_cast<int32_t>(sizeof h) || static_cast<size_t>(h.len) > kMaxRecord ||
        static_cast<size_t>(h.len) > bytes_.size() - at) {
      *error = path + ": a record at byte " + std::to_string(at) + " has a bad length";
      return false;
    }
    at += static_cast<size_t>(h.len);
    ends_.push_back(at);
  }
  if (ends_.empty()) {
    *error = path + " holds no records";
    return false;
  }
  return true;
}

void RequestStream::start(uint64_t total) {
  total_ = total == 0 ? ends_.size() : total;
  next_ = 0;
  begin_pass();
}

void RequestStream::begin_pass() {
  pass_first_ = next_;
  // The last pass may be short: with 3 records and a total of 7, the third pass starts at 6 and
  // covers min(3, 1) = 1 record, which gets id 7.
  const size_t count = static_cast<size_t>(std::min<uint64_t>(ends_.size(), total_ - next_));
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = static_cast<uint32_t>(pass_first_ + i + 1);
    const size_t record = i == 0 ? 0 : ends_[i - 1];
    std::memcpy(bytes_.data() + record + offsetof(ur_req, id), &id, sizeof id);
  }
  pass_last_ = pass_first_ + count;
  pass_end_ = ends_[count - 1];
  written_ = 0;
}

}  // namespace vetter
