// Copying a record into its request slot.
#include "request.h"

#include <algorithm>
#include <cstring>

#include "framing.h"

namespace vetter {

namespace {

// Copies a field up to its first NUL or its end, and terminates the copy.
char* copy_text(char* to, const char* field, size_t size) {
  const size_t n = strnlen(field, size);
  std::memcpy(to, field, n);
  to[n] = '\0';
  return to;
}

}  // namespace

void fill_request(Request& r, const char* record, uint32_t state_bits, Engine* engine) {
  ur_req h;
  std::memcpy(&h, record, sizeof h);
  const RecordFields fields = record_fields(record);
  r.id = h.id;
  r.addr = h.addr;
  r.url_len = h.url_len;
  r.state_bits = state_bits;
  r.engine = engine;
  // The URL keeps its room for a resolved name however short it is.
  const size_t url_room = std::max(fields.url_size + 1, kMinUrlBuffer);
  char* text = r.short_text != nullptr && url_room + fields.ref_size + 1 <= kShortTextSize
                   ? r.short_text
                   : r.text;
  r.url = copy_text(text, fields.url, fields.url_size);
  r.referrer = copy_text(text + url_room, fields.referrer, fields.ref_size);
  r.result = UR_ALLOW;
  r.categories = 0;
  r.categorized = 0;
  if (r.more != nullptr) {
    r.more->delay = 0;
    r.more->type = 0;
    r.more->flags = 0;
    r.more->length = 0;
  }
}

}  // namespace vetter
