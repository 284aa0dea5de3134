// One request in flight: what the main thread hands a worker and what comes back.
//
// Requests live in a fixed table made at start-up, one slot per request the
// daemon lets be in flight, each with room for the longest record's texts, so
// dispatching a request allocates nothing: the main thread copies the record's
// fields into a free slot, a worker judges it and writes the answer into the
// slot, and the main thread sends the answer and frees the slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "answers.h"
#include "protocol.h"

namespace vetter {

struct Engine;

// A URL field is copied with room for at least this many bytes: the
// categoriser may write a resolved host name of up to 255 characters into it.
inline constexpr size_t kMinUrlBuffer = 256;
// Room for both texts of the longest record, each with a NUL added.
inline constexpr size_t kRequestTextSize = kMaxRecord + kMinUrlBuffer + 2;
// Room that most records' texts fit in. The short rooms of all slots lie
// together, so that requests' texts share a few pages (and their page-table
// entries) instead of each touching a page of its own; only a longer record
// touches its slot's full room.
inline constexpr size_t kShortTextSize = 512;

// A slot is written by the main thread and by one worker at a time, while
// its neighbours are another worker's: slots share no cache line, so that
// writing one never takes a line from under the worker reading the next.
struct alignas(64) Request {
  // Filled by the main thread.
  uint32_t id = 0;
  uint32_t addr = 0;
  int32_t url_len = 0;
  uint32_t state_bits = 0;     // g_state_bits when the request was read
  Engine* engine = nullptr;    // the engine current when it was read, or none;
                               // workers only read it
  char* url = nullptr;         // into text
  char* referrer = nullptr;    // into text
  char* text = nullptr;        // kRequestTextSize bytes of the slot table
  char* short_text = nullptr;  // kShortTextSize bytes, used when the texts fit
  int64_t read_ns = 0;         // when its record was read (stats.h's clock)
  // Filled by the worker.
  uint32_t result = 0;
  uint64_t categories = 0;
  uint32_t categorized = 0;      // the categorisation's return code, for the statistics
  Request* next_done = nullptr;  // the pool's list of answered requests
  AnswerText* more = nullptr;    // the long answer's part; null when not asked for
};

// Copies a well-formed record's header and texts into `r`; each text ends at
// its field's end or its first NUL.
void fill_request(Request& r, const char* record, uint32_t state_bits, Engine* engine);

}  // namespace vetter
