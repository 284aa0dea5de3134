// One detached worker per request: copy the texts, get a verdict, answer.
#include "worker.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "framing.h"
#include "glue.h"
#include "io.h"
#include "locks.h"
#include "protocol.h"
#include "startup.h"
#include "trace.h"

namespace vetter {

Mutex g_send_lk;

namespace {

// The categoriser may write a resolved host name of up to 255 characters back
// into the URL buffer.
constexpr size_t kMinUrlBuffer = 256;

// A NUL-terminated copy of a text field that may lack its NUL; at least `min_size` bytes.
std::unique_ptr<char[]> copy_field(const char* field, size_t size, size_t min_size) {
  std::unique_ptr<char[]> copy(new (std::nothrow) char[std::max(size + 1, min_size)]);
  if (copy) {
    std::memcpy(copy.get(), field, size);
    copy[size] = '\0';
  }
  return copy;
}

const char* dotted(uint32_t addr, char (&out)[16]) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

void* url_thread(void* p) {
  std::unique_ptr<WorkerArg> arg(static_cast<WorkerArg*>(p));
  ur_req h;
  std::memcpy(&h, arg->request.get(), sizeof h);
  RecordFields fields = record_fields(arg->request.get());

  uint32_t result = UR_ALLOW;
  uint64_t categories = 0;
  auto url = copy_field(fields.url, fields.url_size, kMinUrlBuffer);
  auto ref = copy_field(fields.referrer, fields.ref_size, 1);
  if (!url || !ref) {
    trace(TR_ERROR, "(vetterd) url_thread malloc %s\n", strerror(errno));
    result = UR_DENY;
  } else {
    trace(TR_DEBUG, "(vetterd) get_sinfo bset=%x\n", arg->bset);
    if (arg->bset & BSET_URLF) {
      char ip[16];
      trace(TR_DEBUG, "(vetterd)url=%s rf=%s ip=%s urll=%d\n", url.get(), ref.get(),
            dotted(h.addr, ip), h.url_len);
      trace_flush();
      char message[1024];
      int message_type = 0;
      EngineLease engine;  // keeps the service of this verdict alive across a reload
      result = obrix_url(engine, url.get(), ref.get(), h.addr, message, &message_type);
      categories = obrix_categorize(engine, url.get());
    }
  }
  url.reset();
  ref.reset();
  write_answer(h.id, result, categories);
  return nullptr;
}

}  // namespace

void write_answer(uint32_t id, uint32_t result, uint64_t categories) {
  const ur_resp answer = {kRespSize, id, result, static_cast<uint32_t>(categories),
                          static_cast<uint32_t>(categories >> 32)};
  const auto* bytes = reinterpret_cast<const char*>(&answer);
  MutexLock lock(g_send_lk);
  size_t count = 0;
  writeable(1);
  while (count < sizeof answer) {
    ssize_t w = write(1, bytes + count, sizeof answer - count);
    if (w >= 0) {
      count += static_cast<size_t>(w);
    } else if (errno == EAGAIN) {
      writeable(1);
    } else if (errno != EINTR) {
      trace(TR_ERROR, "url_thread write err %s\n", strerror(errno));
      _exit(255);
    }
  }
  trace_dump(TR_URLSV, &answer, sizeof answer, "(vetterd) url_thread: completed\n");
}

void controlerr(const char* request) {
  ur_req h;
  std::memcpy(&h, request, sizeof h);
  write_answer(h.id, UR_CTLERR, 0);
}

void newthread(std::unique_ptr<WorkerArg> arg) {
  for (;;) {
    pthread_t thread;
    int rc = pthread_create(&thread, &g_thr_attr, url_thread, arg.get());
    if (rc == 0) {
      arg.release();  // the worker owns it now
      return;
    }
    if (rc != EAGAIN) {
      trace(TR_FATAL | TR_ERROR | TR_INFO, "FATAL ERR: pthread_craete: %s\n", strerror(rc));
      // Never leave the proxy waiting: refuse the request rather than drop it.
      ur_req h;
      std::memcpy(&h, arg->request.get(), sizeof h);
      write_answer(h.id, UR_DENY, 0);
      return;
    }
    sleep(5);
  }
}

}  // namespace vetter
