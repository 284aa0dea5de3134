// The engine glue: the one place the daemon calls the engine.
#include "glue.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "config.h"
#include "protocol.h"
#include "trace.h"
#include "verdict.h"

namespace vetter {

Mutex g_ob_lk;
int g_obrix_inits = 0;

namespace {

// The current service (ObrixHandle). Swapped by the main thread, copied by
// workers; the copy is what keeps a service alive across a reload.
Mutex g_engine_lk;  // guards g_engine only; taken alone, for a pointer copy
std::shared_ptr<OB_SERVICE> g_engine GUARDED_BY(g_engine_lk);

void set_engine(std::shared_ptr<OB_SERVICE> engine) {
  std::shared_ptr<OB_SERVICE> old;
  {
    MutexLock lock(g_engine_lk);
    old = std::exchange(g_engine, std::move(engine));
  }
  // `old` goes here, or with the last worker's lease.
}

constexpr size_t kTextSize = 1024;

}  // namespace

void EngineLease::take() {
  MutexLock lock(g_engine_lk);
  service_ = g_engine;
}

int obrix_init(const char* path) {
  if (!g_obrixstat) return 0;
  trace(TR_DEBUG, "Obrix Initializing.\n");
  int version = 0, release = 0;
  OB_Version(&version, &release);
  trace(TR_DEBUG, "Obrix init: config file is %s\n", path);
  std::shared_ptr<OB_SERVICE> engine(OB_Init(), [](OB_SERVICE* s) { OB_FreeService(s); });
  if (!engine) {
    trace(TR_ERROR, "Obrix Init: FAILED");
    return 0;
  }
  char error[kTextSize] = "";
  int32_t r = OB_ProcessConfigFile(engine.get(), path, error, sizeof error);
  if (r < 0) {
    trace(TR_DEBUG, "Obrix: Error Message: %s r=%d\n", error, r);
    g_obrix_inits = 1;
  } else {
    g_obrix_inits = 0;
  }
  set_engine(std::move(engine));
  return 1;
}

uint32_t obrix_url(EngineLease& engine, char* url, const char* referrer, uint32_t addr,
                   char* message, int* message_type) {
  char block[kTextSize] = "URL forbidden";
  char log[kTextSize] = "";
  int32_t action = 0, delay = 0, type = 0;
  OB_RC rc;
  {
    MutexLock lock(g_ob_lk);
    engine.take();
    if (engine.service() == nullptr) {
      trace(TR_DEBUG, "Obrix: obrix_url: not initialized\n");
      return 0;
    }
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    trace(TR_DEBUG, "Obrix: obrix_url: url=%s ip=%s\n", url, ip);
    rc = OB_Filter_URL(engine.service(), nullptr, ip, url, &action, &delay, &type, block,
                       sizeof block, log, sizeof log);
  }
  trace(TR_DEBUG, "Obrix: action = %d r=%d\n", action, static_cast<int>(rc));
  trace(TR_DEBUG, "Obrix delay = %d\n", delay);
  trace(TR_DEBUG, "Obrix Message: %s\n", block);
  trace(TR_DEBUG, "Obrix Log: %s\n", log);

  const uint32_t result = result_of_verdict(action, rc, block);
  if (action == OB_ACTION_DENY) {
    trace(TR_DEBUG, "Obrix: OB_Check_URL: DENIED\n");
  } else if (action == OB_ACTION_DELAY) {
    trace(TR_DEBUG, "Obrix: OB_Check_URL: Delay url=%s\n", url);
  } else if (action == OB_ACTION_COACH) {
    trace(TR_DEBUG, "Obrix: OB_Check_URL: Coach url=%s refer=%s\n", url, referrer);
    (void)OB_Coach(url, referrer, &action);  // a coach verdict stands whatever it says
  }
  std::memcpy(message, block, kTextSize);
  *message_type = type;
  trace_flush();
  return result;
}

uint64_t obrix_categorize(const EngineLease& engine, char* url) {
  trace(TR_DEBUG, "Category Check Start\n");
  OB_TYPES* types = OB_AllocateTypes();
  if (types == nullptr) {
    trace(TR_ERROR, "Obrix: ObrixCategory Allocate Error\n");
    return 0;
  }
  char hit[kTextSize];
  OB_URLPARTS parts;
  std::memset(&parts, 0, sizeof parts);
  OB_RC rc = OB_CategorizeUrl(engine.service(), url, types, hit, sizeof hit, &parts);
  if (rc == OBFOUNDTRUNC) {
    trace(TR_DEBUG, "Obrix: OBFOUNDTRUNC\n");
    trace(TR_DEBUG, "HitUrl: %s\n", hit);
  } else if (rc == OBNOTFOUND) {
    trace(TR_DEBUG, "Obrix: OBNOTFOUND\n");
  }
  const uint64_t bits = OB_TypeToBit(types);
  if (OB_FreeTypes(types) != OBERROK) {
    trace(TR_ERROR, "OB_FreeTypes failed\n");
    return 0;
  }
  trace(TR_DEBUG, "Category_bit: %x\n", static_cast<uint32_t>(bits));
  return bits;
}

void obrix_free(int keep_state) {
  if (!g_obrixstat) return;
  if (keep_state == 0) g_obrixstat = 0;
  set_engine(nullptr);
}

void control_load() {
  trace(TR_DEBUG, "(vetterd) control load\n");
  MutexLock lock(g_ob_lk);
  obrix_free(1);
  obrix_init(g_obrixconfig.c_str());
}

}  // namespace vetter
