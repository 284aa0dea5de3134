// null_daemon: a vetterd that does no work, for measuring ur_feed itself.
//
// It confirms its start, then answers every request record allow with no
// categories, as soon as it is framed. It reads 256 KiB at a time and answers
// all the records of one read in one write, so it costs as little as a daemon
// can: ur_feed against it measures the ceiling of the driver and the pipes.
// It ends at the end of its input. Its argument (a configuration) is ignored.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "protocol.h"

namespace {

bool write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t w = write(1, data, size);
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main() {
  using vetter::ur_req;
  using vetter::ur_resp;
  const uint32_t confirmed = 0;
  if (!write_all(reinterpret_cast<const char*>(&confirmed), sizeof confirmed)) return 1;
  std::vector<char> in(256 * 1024);
  std::vector<ur_resp> out;
  size_t held = 0;
  for (ssize_t n; (n = read(0, in.data() + held, in.size() - held)) > 0;) {
    held += static_cast<size_t>(n);
    size_t at = 0;
    ur_req h;
    while (held - at >= sizeof h) {
      std::memcpy(&h, in.data() + at, sizeof h);
      if (h.len < static_cast<int32_t>(sizeof h) || static_cast<size_t>(h.len) > in.size()) {
        return 255;  // the stream cannot be framed
      }
      if (static_cast<size_t>(h.len) > held - at) break;
      out.push_back(ur_resp{vetter::kRespSize, h.id, vetter::UR_ALLOW, 0, 0});
      at += static_cast<size_t>(h.len);
    }
    if (!write_all(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(ur_resp))) {
      return 1;
    }
    out.clear();
    std::memmove(in.data(), in.data() + at, held - at);
    held -= at;
  }
  return 0;
}
