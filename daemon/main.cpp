// vetterd: the process entry and the main loop.
//
// The main thread alone reads stdin and writes stdout (see locks.h for the
// threads and locks). It reads large chunks, frames the records held and
// hands each to the worker pool, answers by itself what needs no engine, and
// writes every answer that is ready with as few writes as the output takes.
// It never waits for a verdict, and it never reads more than the daemon may
// hold: at most kMaxInFlight requests are judged or waiting for their answer
// to leave, and while that many are, stdin is left unread until answers have
// gone (the proxy's writes then wait; nothing is dropped).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "answers.h"
#include "config.h"
#include "framing.h"
#include "glue.h"
#include "io.h"
#include "paths.h"
#include "pool.h"
#include "protocol.h"
#include "reload.h"
#include "reload_report.h"
#include "startup.h"
#include "stats.h"
#include "trace.h"
#include "waker.h"
#include "worker.h"

namespace vetter {
namespace {

// Requests judged at once or waiting for their answer to leave.
constexpr size_t kMaxInFlight = 1024;
// How long the end of input waits for the last answers to be judged and read.
constexpr auto kDrainTime = std::chrono::seconds(10);
// Workers beyond the cores, for requests that wait on the network.
constexpr int kSpareWorkers = 32;
// Workers let run at once beyond the cores: the main thread takes its share
// of the cores, and a worker that is preempted or parks would leave a core
// idle. Measured on two cores: with none, mix50 ran at about 250,000 URL/s;
// with two, about 360,000.
constexpr int kExtraRunning = 2;

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

Framer g_framer;  // main thread only

class Daemon {
 public:
  explicit Daemon(std::unique_ptr<Engine> engine) : current_(std::move(engine)) {}

  bool start() {
    if (!waker_.ok()) return false;
    OB_SetWaitRoutine(&network_wait);
    g_pool = &pool_;
    return pool_.start(cores() + kSpareWorkers, &judge) > 0;
  }

  [[noreturn]] void run();

 private:
  static void network_wait(int waiting) { g_pool->network_wait(waiting != 0); }

  // Room for one more request: a slot for it and room among the answers
  // held for its answer and for those of every request in flight.
  bool can_take() const {
    return pool_.in_flight() < kMaxInFlight &&
           pool_.in_flight() + answers_.held() < answers_.capacity();
  }
  bool wants_input() const { return can_take() && g_framer.room() > 0; }

  void answer(uint32_t id, uint32_t result, uint64_t categories, int64_t read_ns,
              const AnswerText* more = nullptr);
  bool swap_engine();
  bool collect_answers();
  bool send_answers();
  bool take_records();
  bool take_records_held();
  void dispatch(const Frame& f);
  bool read_input();
  void wait(bool for_input, int timeout_ms = -1);
  void retire(std::unique_ptr<Engine> engine);
  void release(std::unique_ptr<Engine> engine);

  [[noreturn]] static void leave(int status);
  [[noreturn]] void end(int status);
  [[noreturn]] void fail_input();
  void drain();
  void release_engine();

  static inline WorkerPool* g_pool = nullptr;

  Waker waker_;
  WorkerPool pool_{kMaxInFlight, cores() + kExtraRunning, waker_};
  Reloader reloader_{waker_};
  AnswerBuffer answers_{2 * kMaxInFlight, g_long_answers};
  AnswerTimes answer_times_{2 * kMaxInFlight};  // beside answers_
  std::unique_ptr<Engine> current_;
  std::vector<std::unique_ptr<Engine>> retired_;  // replaced, with requests in flight
  bool input_ready_ = true;                       // try a read before waiting for one
  bool output_blocked_ = false;                   // the last write would have blocked
  int64_t read_ns_ = 0;                           // when the last read returned
};

// A replaced engine goes when its last request is answered.
void Daemon::retire(std::unique_ptr<Engine> engine) {
  if (engine == nullptr) return;
  if (engine->in_flight > 0) {
    retired_.push_back(std::move(engine));
  } else {
    release(std::move(engine));
  }
}

// An engine's tables go back to the system as they are freed; what it took
// from the heap (policies, users, sites: a few MB) stays in the allocator
// unless it is trimmed, and a storm of reloads would leave the daemon as
// large as its busiest moment. Once per engine, on the main thread, which
// holds no request while it does.
void Daemon::release(std::unique_ptr<Engine> engine) {
  engine.reset();
  (void)malloc_trim(0);
}

// Every answer goes out through here, and is counted.
void Daemon::answer(uint32_t id, uint32_t result, uint64_t categories, int64_t read_ns,
                    const AnswerText* more) {
  answers_.append(id, result, categories, more);
  answer_times_.append(read_ns);
  g_stats.answered(result, categories);
}

bool Daemon::swap_engine() {
  if (!reloader_.ready()) return false;
  std::unique_ptr<Engine> loaded = reloader_.take();
  report_load(loaded.get(), true);
  retire(std::exchange(current_, std::move(loaded)));
  return true;
}

bool Daemon::collect_answers() {
  Request* r = pool_.take_answered();
  if (r == nullptr) return false;
  while (r != nullptr) {
    Request* next = r->next_done;
    answer(r->id, r->result, r->categories, r->read_ns, r->more);
    if (r->categorized == OBERRCATSERVER) g_stats.server_failures.add();
    if (Engine* engine = r->engine;
        engine != nullptr && --engine->in_flight == 0 && engine != current_.get()) {
      const auto it = std::find_if(retired_.begin(), retired_.end(),
                                   [engine](const auto& e) { return e.get() == engine; });
      if (it != retired_.end()) {
        std::unique_ptr<Engine> gone = std::move(*it);
        retired_.erase(it);
        release(std::move(gone));
      }
    }
    pool_.release(r);
    r = next;
  }
  return true;
}

// False when nobody reads the answers any more (only seen while ending:
// before, SIGPIPE ends the process).
bool Daemon::send_answers() {
  if (answers_.empty() || output_blocked_) return true;
  const AnswerBuffer::Sent sent = answers_.send(1);
  answer_times_.written(answers_.held());
  switch (sent) {
    case AnswerBuffer::Sent::kAll:
      return true;
    case AnswerBuffer::Sent::kWouldBlock:
      output_blocked_ = true;
      return true;
    case AnswerBuffer::Sent::kClosed:
      return false;
  }
  return false;
}

void Daemon::dispatch(const Frame& f) {
  if (trace_on(kTraceDebug)) {
    const RecordFields fields = record_fields(f.record);
    ur_req h;
    std::memcpy(&h, f.record, sizeof h);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &h.addr, ip, sizeof ip);
    trace(kTraceDebug, "(vetterd)get_req: url=%.*s ipa=%s\n",
          static_cast<int>(strnlen(fields.url, fields.url_size)), fields.url, ip);
  }
  if (current_ != nullptr && current_->failed) {
    answer(f.id, UR_CTLERR, 0, read_ns_);
    return;
  }
  trace_dump(kTraceUrlService, f.record, f.len, "main: >> stdin\n");
  if ((g_state_bits & kStateFiltering) == 0) {
    // Nothing to judge: allow, no categories.
    trace(kTraceDebug, "(vetterd) get_sinfo bset=%x\n", g_state_bits);
    answer(f.id, UR_ALLOW, 0, read_ns_);
    return;
  }
  Request* r = pool_.acquire();
  fill_request(*r, f.record, g_state_bits, current_.get());
  r->read_ns = read_ns_;
  if (current_ != nullptr) ++current_->in_flight;
  pool_.submit(r);
}

// Takes and handles the records held, as long as there is room for them.
bool Daemon::take_records() {
  const bool took = take_records_held();
  pool_.publish();
  return took;
}

bool Daemon::take_records_held() {
  bool took = false;
  while (g_framer.ready() && can_take()) {
    const Frame f = g_framer.take();
    switch (f.kind) {
      case Frame::Kind::kNeedMore:
        return took;
      case Frame::Kind::kZeroLength:
        trace_dump(kTraceUrlService, g_framer.data(), static_cast<int>(g_framer.held()),
                   ">>> stdin:  fatal err\n");
        end(0);
      case Frame::Kind::kUnframeable:
        trace(kTraceError, "(vetterd) get_req: bad record length %d\n", f.len);
        trace_dump(kTraceError, g_framer.data(), static_cast<int>(g_framer.held()),
                   ">>> stdin:  fatal err\n");
        fail_input();
      case Frame::Kind::kOversized:
        trace(kTraceError, "(vetterd) get_req: record longer than %zu bytes dropped, id=%u\n",
              Framer::kSize, f.id);
        answer(f.id, UR_DENY, 0, read_ns_);
        break;
      case Frame::Kind::kMalformed:
        trace(kTraceError, "(vetterd) get_req: fields do not fit the record, len=%d id=%u\n", f.len,
              f.id);
        answer(f.id, UR_DENY, 0, read_ns_);
        break;
      case Frame::Kind::kRequest:
        dispatch(f);
        break;
    }
    g_stats.requests.add();
    took = true;
  }
  return took;
}

bool Daemon::read_input() {
  const ssize_t n = read(0, g_framer.space(), g_framer.room());
  if (n < 0) {
    if (errno == EAGAIN) {
      input_ready_ = false;
      return false;
    }
    if (errno == EINTR) return false;
    trace(kTraceDebug, "(vetterd) read < 0 : %s\n", strerror(errno));
    fail_input();
  }
  if (n == 0) {
    drain();
    release_engine();
    trace(kTraceDebug, "vetterd: normal termination\n");
    leave(0);
  }
  read_ns_ = stats_clock_ns();
  g_framer.commit(static_cast<size_t>(n));
  // A busy daemon may not wait for a long time: a reload asked for meanwhile
  // is taken here, and the trace time kept current.
  take_pending_reload();
  trace_set_time();
  return true;
}

// Waits for input (when `for_input`), a wake-up from a worker or the reload
// thread, the output to drain, or SIGHUP.
void Daemon::wait(bool for_input, int timeout_ms) {
  struct pollfd fds[3];
  nfds_t n = 0;
  fds[n++] = {waker_.fd(), POLLIN, 0};
  const nfds_t output = output_blocked_ ? n++ : 0;
  if (output != 0) fds[output] = {1, POLLOUT, 0};
  const nfds_t input = for_input ? n++ : 0;
  if (input != 0) fds[input] = {0, POLLIN, 0};

  waker_.prepare_wait();
  if (pool_.answers_due() || reloader_.ready()) {
    waker_.end_wait(false);
    return;
  }
  if (wait_events(fds, n, timeout_ms) <= 0) {
    waker_.end_wait(false);
    return;
  }
  waker_.end_wait((fds[0].revents & POLLIN) != 0);
  if (output != 0 && fds[output].revents != 0) output_blocked_ = false;
  if (input != 0 && fds[input].revents != 0) input_ready_ = true;
}

void Daemon::run() {
  for (;;) {
    bool busy = swap_engine();
    busy |= collect_answers();
    (void)send_answers();
    busy |= take_records();
    if (g_reload_requested.exchange(false)) {
      reloader_.request(current_ != nullptr && current_->failed);
    }
    // A load running is looked at again by the time it is given up.
    const int reload_left_ms = reloader_.check_limit();
    if (input_ready_ && wants_input()) busy |= read_input();
    if (!busy) wait(wants_input(), reload_left_ms);
  }
}

// Answers every request in flight before the daemon ends, as long as
// someone reads them, and for a bounded time: a proxy that closed our input
// and waits for the daemon to end without reading must not wait forever.
// Records taken in the same read as the stop, or as the record that ended
// the stream, are handed to the workers first. A reload still running is
// abandoned, not waited for: the process is about to end, and a load can
// take longer than the drain may.
void Daemon::drain() {
  signal(SIGPIPE, SIG_IGN);
  pool_.publish();
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  for (;;) {
    collect_answers();
    if (!send_answers()) break;
    if (pool_.in_flight() == 0 && answers_.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    wait(false, static_cast<int>(left.count()));
  }
  reloader_.abandon();
}

// The engine is released at the end of input (with URL filtering on) unless
// requests still use it: their answers could not be written, and the process
// is about to end anyway.
void Daemon::release_engine() {
  if ((g_state_bits & kStateFiltering) == 0) return;
  if (pool_.in_flight() > 0) (void)current_.release();
  obrix_free(std::move(current_));
}

// The statistics file goes when the daemon ends of itself.
[[noreturn]] void Daemon::leave(int status) {
  stats_finish();
  finish_daemon(status);
}

[[noreturn]] void Daemon::end(int status) {
  drain();
  leave(status);
}

// Ends the daemon as after a read error: the stream cannot go on.
[[noreturn]] void Daemon::fail_input() {
  drain();
  release_engine();
  leave(-1);
}

// Standard output never blocks the main thread: it would stop reading too.
void make_output_async() {
  const int flags = fcntl(1, F_GETFL);
  if (flags >= 0) (void)fcntl(1, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) {
  using namespace vetter;
  make_standard_fds_valid();
  block_stats_signal();  // before the reload signal's wait mask is made
  install_reload_signal();
  mkdir(fixed_path(kTraceDir).c_str(), 0755);
  // vetterd [--messages] CONF: a proxy's helper that shows the verdict's
  // message, delay and coach warning asks for the long answers.
  g_long_answers = argc == 3 && std::strcmp(argv[1], "--messages") == 0;
  if (argc != 2 && !g_long_answers) {
    send_start_confirmation(1, kConfirmNoArgument);
    finish_daemon(-1);
  }
  std::unique_ptr<Engine> engine;
  if (!start_daemon(argv[argc - 1], &engine)) {
    send_start_confirmation(1, kConfirmInitError);
    finish_daemon(-1);
  }
  report_load(engine.get(), false);
  if (!g_settings.stats_file.empty()) {
    (void)stats_start(g_settings.stats_file, g_settings.stats_name, g_settings.stats_mode);
  }
  // Made before the confirmation: a daemon that cannot start its workers
  // says so instead of taking requests it could never answer.
  static Daemon daemon(std::move(engine));
  if (!daemon.start()) {
    trace(kTraceError, "(vetterd) no worker could be started\n");
    send_start_confirmation(1, kConfirmInitError);
    finish_daemon(-1);
  }
  if (send_start_confirmation(1, nullptr) != 0) finish_daemon(-1);
  make_async_fd(0);
  make_output_async();
  daemon.run();
}
