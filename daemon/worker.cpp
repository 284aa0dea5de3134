// A worker's part of a request, between the main thread's copy and its answer.
#include "worker.h"

#include <cstdio>

#include "glue.h"
#include "startup.h"
#include "trace.h"

namespace vetter {

namespace {

const char* dotted(uint32_t addr, char (&out)[16]) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

}  // namespace

void judge(Request& r) {
  trace(TR_DEBUG, "(vetterd) get_sinfo bset=%x\n", r.bset);
  if ((r.bset & BSET_URLF) == 0) return;  // allow, no categories
  if (trace_on(TR_DEBUG)) {
    char ip[16];
    trace(TR_DEBUG, "(vetterd)url=%s rf=%s ip=%s urll=%d\n", r.url, r.referrer, dotted(r.addr, ip),
          r.url_len);
  }
  trace_flush();
  const Verdict v = obrix_url(r.engine, r.url, r.referrer, r.addr, r.more);
  r.result = v.result;
  r.categories = v.categories;
  r.categorized = v.categorized;
}

}  // namespace vetter
