// The daemon's side of the engine: start, verdict, categories, reload, release.
//
// The engine library is not linked into the daemon yet: until it is, start-up
// goes on as when URL filtering is off, workers answer allow with no category
// bits, and reload and release do nothing.
#pragma once

#include <cstdint>

namespace vetter {

inline constexpr bool kEngineLinked = false;

// 1 when the engine's configuration failed at its last (re)start; main thread only.
extern int g_obrix_inits;

// 1 when an engine service exists afterwards, 0 otherwise.
int obrix_init(const char* path);
// The verdict for one URL as a daemon result code. `message` has 1024 bytes.
uint32_t obrix_url(const char* url, const char* referrer, uint32_t addr, char* message,
                   int* message_type);
// The URL's 64-bit category bit set; may rewrite `url` (room for 256 bytes).
uint64_t obrix_categorize(char* url);
void obrix_free(int keep_state);
// The SIGHUP reload; main thread only.
void control_load();

}  // namespace vetter
