// Feeds arbitrary bytes to the record framer in arbitrary pieces and checks
// that every record it hands out lies inside what it was given.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "framing.h"

using vetter::Frame;
using vetter::Framer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Framer f;
  f = Framer();
  size_t pos = 0;
  while (pos < size) {
    // The first byte of each piece says how long the piece is.
    size_t piece = 1 + data[pos++] * 97u;
    piece = std::min<size_t>({piece, size - pos, f.room()});
    if (piece == 0) break;
    std::memcpy(f.space(), data + pos, piece);
    f.commit(piece);
    pos += piece;
    if (!f.ready()) continue;
    for (Frame fr = f.take(); fr.kind != Frame::Kind::kNeedMore; fr = f.take()) {
      if (fr.kind == Frame::Kind::kZeroLength || fr.kind == Frame::Kind::kUnframeable) return 0;
      if (fr.kind != Frame::Kind::kRequest) continue;
      if (fr.len < 20 || static_cast<size_t>(fr.len) > Framer::kSize) __builtin_trap();
      vetter::RecordFields fields = vetter::record_fields(fr.record);
      const char* end = fr.record + fr.len;
      if (fields.url + fields.url_size > end || fields.referrer + fields.ref_size > end) {
        __builtin_trap();
      }
      // Touch every byte of both fields, as the worker's copies do.
      volatile char sink = 0;
      for (size_t i = 0; i < fields.url_size; ++i) sink = sink ^ fields.url[i];
      for (size_t i = 0; i < fields.ref_size; ++i) sink = sink ^ fields.referrer[i];
    }
  }
  return 0;
}
