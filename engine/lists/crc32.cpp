// CRC-32 of the list file, in the three steps the loader needs (start, feed,
// finish) plus the whole-buffer and whole-file helpers.
//
// zlib does the arithmetic: its crc32() takes and returns a finished value
// (complemented on the way in and out), so our running value is its result
// complemented. Keeping the running value uncomplemented lets the loader feed
// the count and then each entry as it reads them, with no table of our own.
// This is the one file that calls zlib.
#include "crc32.h"

#include <zlib.h>

#include <cstdio>

#include "linereader.h"

namespace obrix {

uint32_t crc32_init() { return 0xFFFFFFFFu; }

uint32_t crc32_add(const void* data, size_t length, uint32_t running) {
  if (length == 0) return running;
  uLong finished = crc32_z(~running, static_cast<const Bytef*>(data), length);
  return ~static_cast<uint32_t>(finished);
}

uint32_t crc32_term(uint32_t running) { return ~running; }

uint32_t crc32_add_byte(unsigned char byte, uint32_t running) {
  return crc32_add(&byte, 1, running);
}

uint32_t crc32_of(const void* data, size_t length) {
  return crc32_term(crc32_add(data, length, crc32_init()));
}

bool crc32_of_file(const char* path, uint32_t* crc, long* length) {
  *length = 0;
  UniqueFile in = ob_open_text(path);
  if (!in) {
    std::fprintf(stderr, "%s: %s\n", path, ob_open_error(errno));
    return false;
  }
  uint32_t running = crc32_init();
  unsigned char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
    running = crc32_add(buf, n, running);
    *length += static_cast<long>(n);
  }
  if (std::ferror(in.get())) {
    std::perror(path);
    *length = -1;
  }
  *crc = crc32_term(running);
  return true;
}

}  // namespace obrix
