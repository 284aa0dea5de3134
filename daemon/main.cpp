// vetterd: the process entry and the main loop.
//
// The main thread reads stdin, frames records and hands each to a worker of
// its own (see locks.h for the threads and locks). It never waits for a
// verdict, so one slow lookup never holds up the requests behind it.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "framing.h"
#include "glue.h"
#include "io.h"
#include "paths.h"
#include "protocol.h"
#include "startup.h"
#include "trace.h"
#include "worker.h"

namespace vetter {
namespace {

Framer g_framer;  // rbuf and rl: main thread only

// Ends the daemon as after a read error: the stream cannot go on.
[[noreturn]] void fail_input() {
  if (st_bset & BSET_URLF) obrix_free(0);
  ur_finish(-1);
}

void dispatch(Frame& f) {
  if (g_obrix_inits) {
    controlerr(f.record.get());
    return;
  }
  auto arg = std::unique_ptr<WorkerArg>(new (std::nothrow) WorkerArg{st_bset, nullptr});
  if (!arg) {
    trace(TR_ERROR, "(vetterd) thread malloc %s\n", strerror(errno));
    ur_finish(-1);
  }
  trace_dump(TR_URLSV, f.record.get(), f.len, "main: >> stdin\n");
  arg->request = std::move(f.record);
  newthread(std::move(arg));
}

// Takes and handles every complete record held.
void take_records() {
  for (;;) {
    Frame f = g_framer.take();
    switch (f.kind) {
      case Frame::Kind::need_more:
      case Frame::Kind::no_memory:
        return;
      case Frame::Kind::zero_length:
        trace_dump(TR_URLSV, g_framer.data(), static_cast<int>(g_framer.held()),
                   ">>> stdin:  fatal err\n");
        ur_finish(0);
      case Frame::Kind::unframeable:
        trace(TR_ERROR, "(vetterd) get_req: bad record length %d\n", f.len);
        trace_dump(TR_ERROR, g_framer.data(), static_cast<int>(g_framer.held()),
                   ">>> stdin:  fatal err\n");
        fail_input();
      case Frame::Kind::oversized:
        trace(TR_ERROR, "(vetterd) get_req: record longer than %zu bytes dropped, id=%u\n",
              Framer::kSize, f.id);
        write_answer(f.id, UR_DENY, 0);
        break;
      case Frame::Kind::malformed:
        trace(TR_ERROR, "(vetterd) get_req: fields do not fit the record, len=%d id=%u\n", f.len,
              f.id);
        write_answer(f.id, UR_DENY, 0);
        break;
      case Frame::Kind::request: {
        RecordFields fields = record_fields(f.record.get());
        ur_req h;
        std::memcpy(&h, f.record.get(), sizeof h);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &h.addr, ip, sizeof ip);
        trace(TR_DEBUG, "(vetterd)get_req: url=%.*s ipa=%s\n",
              static_cast<int>(strnlen(fields.url, fields.url_size)), fields.url, ip);
        dispatch(f);
        break;
      }
    }
  }
}

[[noreturn]] void main_loop() {
  for (;;) {
    readable(0);
    if (g_reload_requested.exchange(false)) control_load();
    // A full buffer only happens when a record's copy could not be allocated:
    // a read of 0 bytes would look like end of input, so just try again.
    if (g_framer.room() > 0) {
      ssize_t n = read(0, g_framer.space(), g_framer.room());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        trace(TR_DEBUG, "(vetterd) read < 0 : %s\n", strerror(errno));
        fail_input();
      }
      if (n == 0) {
        if (st_bset & BSET_URLF) obrix_free(0);
        trace(TR_DEBUG, "vetterd: normal termination\n");
        ur_finish(0);
      }
      g_framer.commit(static_cast<size_t>(n));
    }
    if (g_framer.ready()) take_records();
  }
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) {
  using namespace vetter;
  install_reload_signal();
  mkdir(fixed_path(kTraceDir).c_str(), 0755);
  if (argc != 2) {
    process_send_confirm(1, kConfirmNoArgument);
    ur_finish(-1);
  }
  if (ur_init(argv[1]) < 0) {
    process_send_confirm(1, kConfirmInitError);
    ur_finish(-1);
  }
  if (process_send_confirm(1, nullptr) != 0) ur_finish(-1);
  make_async_fd(0);
  main_loop();
}
