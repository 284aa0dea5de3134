// The engine glue: the one place the daemon calls the engine.
#include "glue.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "config.h"
#include "protocol.h"
#include "trace.h"
#include "verdict.h"

namespace vetter {

namespace {

constexpr size_t kTextSize = 1024;
// The message's room: one byte beyond the long answer's field tells a
// message that is longer than the field.
constexpr size_t kMessageSize = kMaxAnswerText + 2;
constexpr char kDefaultBlock[] = "URL forbidden";

}  // namespace

Engine::~Engine() {
  if (service != nullptr) OB_FreeService(service);
}

std::unique_ptr<Engine> obrix_load(const char* path, bool failed_before) {
  if (!g_settings.engine_on) return nullptr;
  trace(kTraceDebug, "Obrix Initializing.\n");
  int version = 0, release = 0;
  OB_Version(&version, &release);
  trace(kTraceDebug, "Obrix init: config file is %s\n", path);
  const auto started = std::chrono::steady_clock::now();
  auto engine = std::make_unique<Engine>();
  engine->service = OB_Init();
  if (engine->service == nullptr) {
    trace(kTraceError, "Obrix Init: FAILED");
    engine->failed = failed_before;
    engine->status = "the engine could not be started (out of memory)";
    return engine;
  }
  char error[kTextSize] = "";
  const int32_t r = OB_ProcessConfigFile(engine->service, path, error, sizeof error);
  if (r < 0) trace(kTraceDebug, "Obrix: Error Message: %s r=%d\n", error, r);
  engine->failed = r < 0;
  if (engine->failed) engine->status = error;
  (void)OB_ControlListInfo(engine->service, &engine->list_entries, &engine->list_serial,
                           &engine->list_date);
  engine->load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  // Every load makes a new service, so each is told of the server anew. The
  // address is dotted: naming it looks nothing up and cannot fail.
  const CategoryServerSetting& server = g_settings.category_server;
  if (server.port != 0) {
    const OB_RC named = OB_CategoryServer(engine->service, server.address.c_str(), server.port, 0);
    trace(kTraceDebug, "Obrix: category server %s:%u r=%d\n", server.address.c_str(),
          static_cast<unsigned>(server.port), static_cast<int>(named));
  }
  return engine;
}

Verdict obrix_url(const Engine* engine, char* url, const char* referrer, uint32_t addr,
                  AnswerText* more) {
  if (engine == nullptr || engine->service == nullptr) {
    trace(kTraceDebug, "Obrix: obrix_url: not initialized\n");
    trace(kTraceDebug, "Category Check Start\n");
    trace(kTraceDebug, "Category_bit: %x\n", 0u);
    return {UR_ALLOW, 0, OBNOTFOUND};
  }
  const bool debug = trace_on(kTraceDebug);
  if (debug) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    trace(kTraceDebug, "Obrix: obrix_url: url=%s ip=%s\n", url, ip);
  }

  // Filled without clearing the rest of their room: this runs for every request.
  char block[kMessageSize];
  std::memcpy(block, kDefaultBlock, sizeof kDefaultBlock);
  char log[kTextSize];
  log[0] = '\0';
  char hit[kTextSize];
  int32_t action = 0, delay = 0, type = 0;
  OB_TYPES types;
  OB_InitTypeArea(&types);
  OB_RC categorized = OBNOTFOUND;
  uint32_t flags = 0;
  // The log text, the hit text and the message are only traced or sent in a
  // long answer: without the trace the log and hit texts are not made, and
  // without either the message is not built (the verdict's flags tell a
  // deny-all).
  const int32_t log_size = debug ? static_cast<int32_t>(sizeof log) : 1;
  const bool message_wanted = debug || more != nullptr;
  // The record's address goes to the engine as the number it is.
  const OB_RC rc = OB_Filter_URL_Address(
      engine->service, nullptr, addr, url, &action, &delay, &type, message_wanted ? block : nullptr,
      message_wanted ? static_cast<int32_t>(sizeof block) : 0, log, log_size, &types,
      debug ? hit : nullptr, debug ? static_cast<int>(sizeof hit) : 0, &categorized, &flags);
  if (debug) {
    trace(kTraceDebug, "Obrix: action = %d r=%d\n", action, static_cast<int>(rc));
    trace(kTraceDebug, "Obrix delay = %d\n", delay);
    trace(kTraceDebug, "Obrix Message: %s\n", block);
    trace(kTraceDebug, "Obrix Log: %s\n", log);
  }

  const uint32_t result = result_of_verdict(action, rc, flags);
  if (debug && action == OB_ACTION_DENY) {
    trace(kTraceDebug, "Obrix: OB_Check_URL: DENIED\n");
  } else if (debug && action == OB_ACTION_DELAY) {
    trace(kTraceDebug, "Obrix: OB_Check_URL: Delay url=%s\n", url);
  }
  if (action == OB_ACTION_COACH) {
    trace(kTraceDebug, "Obrix: OB_Check_URL: Coach url=%s refer=%s\n", url, referrer);
    // A coach verdict stands whatever the check says: the long answer tells
    // the proxy's helper whether this request is the one to warn.
    int32_t warn = OB_ACTION_ALLOW;
    (void)OB_Coach(url, referrer, &warn);
    if (more != nullptr && warn == OB_ACTION_COACH) more->flags = kAnswerWarns;
  }
  trace_flush();
  if (more != nullptr) {
    more->delay = action == OB_ACTION_DELAY ? delay : 0;
    more->type = type;
    if (action == OB_ACTION_DENY || action == OB_ACTION_COACH) {
      set_answer_text(more, block, sizeof block);
    }
  }

  // The categories come from the decision's own categorisation: after a
  // reverse look-up they are those of the name that replaced the address.
  const uint64_t bits = OB_TypeToBit(&types);
  if (debug) {
    trace(kTraceDebug, "Category Check Start\n");
    if (categorized == OBFOUNDTRUNC) {
      trace(kTraceDebug, "Obrix: OBFOUNDTRUNC\n");
      trace(kTraceDebug, "HitUrl: %s\n", hit);
    } else if (categorized == OBNOTFOUND) {
      trace(kTraceDebug, "Obrix: OBNOTFOUND\n");
    }
    trace(kTraceDebug, "Category_bit: %x\n", static_cast<uint32_t>(bits));
  }
  return {result, bits, categorized};
}

void obrix_free(std::unique_ptr<Engine> engine) {
  if (!g_settings.engine_on) return;
  engine.reset();
}

}  // namespace vetter
