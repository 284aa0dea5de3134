// The daemon's side of the engine: start, verdict, categories, reload, release.
//
// The engine's service is shared by every worker and replaced by a reload.
// A worker holds an EngineLease for its whole verdict-and-categorisation span:
// the lease keeps the service it saw alive, so a reload never waits for the
// workers (a steady stream of requests cannot hold it off) and never frees a
// service a worker is still using; the last lease to go releases the old one.
#pragma once

#include <cstdint>
#include <memory>

#include "obrix.h"
#include "thread_annotations.h"

namespace vetter {

// One filter call at a time, and the whole of a reload. Taken before
// g_trace_lock; never held together with g_send_lk.
extern Mutex g_ob_lk;

// 1 when the engine's configuration failed at its last (re)start; main thread only.
extern int g_obrix_inits;

// A counted hold on the engine service current when it was taken (or on
// none). obrix_url takes it under g_ob_lk, so it never sees the moment inside
// a reload when the old service is gone and the new one not yet in place.
class EngineLease {
 public:
  void take() REQUIRES(g_ob_lk);
  OB_SERVICE* service() const { return service_.get(); }

 private:
  std::shared_ptr<OB_SERVICE> service_;
};

// 1 when an engine service exists afterwards (also when its configuration
// failed), 0 otherwise.
int obrix_init(const char* path);
// The verdict for one URL as a daemon result code; takes the lease. `url` is the worker's copy
// (room for at least 256 bytes: a reverse look-up may write a name into it);
// `message` has 1024 bytes.
uint32_t obrix_url(EngineLease& engine, char* url, const char* referrer, uint32_t addr,
                   char* message, int* message_type);
// The URL's 64-bit category bit set; may rewrite `url` (room for 256 bytes).
uint64_t obrix_categorize(const EngineLease& engine, char* url);
// Releases the engine (keep_state 0: for good).
void obrix_free(int keep_state);
// The SIGHUP reload; main thread only.
void control_load();

}  // namespace vetter
