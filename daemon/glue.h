// The daemon's side of the engine: load, verdict with categories, release.
//
// An Engine is one loaded engine configuration. It is never changed while it
// serves, so workers judge with it concurrently and hold no lock: the engine
// lets its filter decision, categorisation and coach check run on several
// threads at once over a service nothing changes. A reload builds a new
// Engine on a thread of its own (reload.h) and the main thread swaps it in;
// each request carries the Engine that was current when it was read, and the
// main thread releases an old Engine once its last request is answered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "answers.h"
#include "obrix.h"

namespace vetter {

struct Engine {
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  OB_SERVICE* service = nullptr;  // owned; null when the engine could not be made
  bool failed = false;            // its configuration failed: requests are answered 5
  int in_flight = 0;              // main thread only: requests judged with it, not yet answered

  // What its load found, for the reload's report and the statistics.
  uint32_t list_entries = 0;  // the control list's URL entries; 0 without a list
  uint32_t list_serial = 0;
  uint32_t list_date = 0;  // seconds since the epoch; 0 when undated
  int64_t load_ms = 0;     // how long the load took
  std::string status;      // the engine's status text, when it failed
};

// Loads the engine configuration at `path` as start-up and a reload do, with
// the trace lines of each step, and names the category server of the daemon
// configuration (url_category_server) to the new engine. Null when the engine
// is switched off in the daemon configuration (url_obrixstate off). An Engine
// whose service is null when the engine could not be made; `failed_before` is
// then its failed flag, so a failed configuration stays failed until a load
// succeeds.
std::unique_ptr<Engine> obrix_load(const char* path, bool failed_before);

struct Verdict {
  uint32_t result;
  uint64_t categories;
  OB_RC categorized;  // the categorisation's return code (OBERRCATSERVER: the server failed)
};

// The verdict and the URL's 64-bit category set, from one filter decision
// and its own categorisation. `engine` may be null (not initialised: allow).
// `url` is the worker's copy with room for at least 256 bytes: a reverse
// look-up may write a name into it. `more` (null when only the record is
// answered) receives the delay, the coach check's outcome and the message of
// the same decision; it must come cleared (flags 0, length 0).
Verdict obrix_url(const Engine* engine, char* url, const char* referrer, uint32_t addr,
                  AnswerText* more = nullptr);

// Releases `engine` when the engine is on. The switch itself stays as the
// configuration set it: a reload given up may still be reading it, and the
// process ends after this anyway.
void obrix_free(std::unique_ptr<Engine> engine);

}  // namespace vetter
