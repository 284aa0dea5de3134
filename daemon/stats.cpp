// The statistics file: its text, and the thread that writes it.
#include "stats.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "obrix.h"
#include "regular_file.h"
#include "result_names.h"
#include "trace.h"

using namespace obrix;

namespace vetter {

// The main thread counts into this and the writer thread reads it without a lock. Each value is
// whole, but a text made while requests are being answered may mix counts from slightly different
// moments.
DaemonStats g_stats;

// Read from the steady clock, so setting the system's time does not bend an answer's measured
// time. Only the difference between two readings means anything.
int64_t stats_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

constexpr int kStatsSignal = SIGUSR1;
constexpr struct timespec kInterval = {10, 0};

// The two-letter code of each category bit ("" for bits that are none), as
// the engine's table gives them.
using CategoryCodes = std::array<std::array<char, 3>, 64>;
// Each code has three bytes, two letters and a NUL. The array starts zeroed, so a bit whose entry
// is left unwritten reads as "", which stats_text takes as no category.
CategoryCodes category_codes() {
  CategoryCodes codes{};
  for (int bit = 0; bit < 64; ++bit) {
    (void)OB_CategoryCode(bit, codes[static_cast<size_t>(bit)].data(), 3);
  }
  return codes;
}

// The table is built on the first call and only read afterwards. stats_start makes that call
// before the writer thread exists.
const CategoryCodes& codes_of_categories() {
  static const CategoryCodes codes = category_codes();
  return codes;
}

// The attribute has the compiler check the arguments against the format, which matters here
// because counters need PRIu64 rather than a plain integer conversion.
void add(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add(std::string* out, const char* format, ...) {
  char line[512];  // the longest: a bucket, with a name of 64 characters
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length the whole line would have had, so a longer line is cut to the 511
  // characters that are in the buffer. A negative return, an encoding error, appends nothing.
  if (n > 0) out->append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

void family(std::string* out, const char* name, const char* type, const char* help) {
  add(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The inverse of result_slot: slot 5 is code 5, slot 33 is code 1000 + 33 - 32 = 1001, and the
// last slot, 64, stands for every code outside both ranges.
std::string result_label(size_t slot) {
  if (slot < 32) return result_name(static_cast<uint32_t>(slot));
  if (slot < kResultSlots - 1) return result_name(static_cast<uint32_t>(1000 + slot - 32));
  return "other";
}

// The daemon's own result codes, always written (zero or not); others once seen.
bool always_written(size_t slot) {
  for (uint32_t code : {UR_ALLOW, UR_DENY, UR_DENY_ALL, UR_CTLERR, UR_COACH, UR_DELAY}) {
    if (slot == result_slot(code)) return true;
  }
  return false;
}

// The file's path: "%p" in the key's value is the pid.
std::string stats_path(std::string_view path) {
  const std::string pid = std::to_string(getpid());
  std::string out;
  for (size_t at = 0; at < path.size(); ++at) {
    // At the last character compare sees only one character, so a lone "%" at the end is copied as
    // it is. With pid 42, "a%p.prom" becomes "a42.prom"; there is no escape for a literal "%p".
    if (path.compare(at, 2, "%p") == 0) {
      out += pid;
      ++at;
    } else {
      out += path[at];
    }
  }
  return out;
}

class StatsWriter {
 public:
  StatsWriter(std::string path, std::string labels, unsigned mode)
      : path_(std::move(path)),
        temporary_(path_ + ".tmp." + std::to_string(getpid())),
        labels_(std::move(labels)),
        mode_(mode) {}

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  // Stops the thread and removes the file: a collector would go on serving
  // a daemon that has ended, and a helper restarted makes a file of its own.
  void finish() {
    if (thread_.joinable()) {
      // The flag is set before the signal is sent: a writer woken first could find it still false,
      // write once more and sleep another interval while join waits. The signal is blocked in that
      // thread, so one sent while it is busy writing stays pending and ends its next wait at once.
      stopping_.store(true);
      pthread_kill(thread_.native_handle(), kStatsSignal);
      thread_.join();
    }
    // Removed only after the join, or a write still under way could rename a new file into place.
    // ENOENT is no error: a daemon that ends within the first interval may never have written one.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      trace(kTraceError, "(vetterd) statistics file %s not removed: %s\n", path_.c_str(),
            strerror(errno));
    }
  }

 private:
  void run() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kStatsSignal);
    for (;;) {
      // Returns the signal's number when asked to write now, or -1 with EAGAIN when the interval
      // has passed; both lead to a write. The first file therefore appears after ten seconds, or
      // sooner on a signal.
      const int taken = sigtimedwait(&wake, nullptr, &kInterval);
      if (stopping_.load()) return;
      // Another signal's handler interrupted the wait. Nothing is written, and the full interval
      // starts again.
      if (taken < 0 && errno == EINTR) continue;
      write();
    }
  }

  // The whole text goes to the temporary file, which then replaces the file.
  void write() {
    const std::string text = stats_text(g_stats, OB_ReverseLookupFailures(), labels_);
    const char* failed = nullptr;
    int error = 0;
    const int fd = ob_open_regular(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
      failed = "open";
      error = errno;
    } else if (fchmod(fd, mode_) != 0) {
      failed = "chmod";
      error = errno;
      close(fd);
      unlink(temporary_.c_str());
    } else {
      // A write may take only part of the text, so the next one goes on from `done`; one
      // interrupted by a signal is tried again.
      for (size_t done = 0; done < text.size() && failed == nullptr;) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
          failed = "write";
          error = errno;
        }
      }
      // The descriptor is closed on every path, but an earlier write error is kept as the one to
      // report. An error that shows only at close also prevents the rename, so the previous file
      // stays.
      if (close(fd) != 0 && failed == nullptr) {
        failed = "close";
        error = errno;
      }
      if (failed == nullptr && rename(temporary_.c_str(), path_.c_str()) != 0) {
        failed = "rename";
        error = errno;
      }
      if (failed != nullptr) unlink(temporary_.c_str());
    }
    // Said once, and again only after a write has succeeded since.
    if (failed != nullptr && !failing_) {
      trace(kTraceError, "(vetterd) statistics file %s not written (%s: %s)\n", path_.c_str(),
            failed, strerror(error));
    }
    failing_ = failed != nullptr;
  }

  // Members are initialised in the order declared here, and temporary_ is built from path_, so
  // path_ must stay first.
  const std::string path_;
  const std::string temporary_;
  const std::string labels_;
  const unsigned mode_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool failing_ = false;  // the writer thread's, then (after the join) the finishing thread's
};

// Null until stats_start, and again when its thread could not be started, which is how
// stats_finish knows there is nothing to do.
std::unique_ptr<StatsWriter> g_writer;  // main thread only

}  // namespace

std::string stats_text(const DaemonStats& stats, uint64_t reverse_failures,
                       const std::string& labels) {
  const char* l = labels.c_str();
  std::string out;
  out.reserve(8192);
  family(&out, "vetterd_requests_total", "counter", "Request records read.");
  add(&out, "vetterd_requests_total{%s} %" PRIu64 "\n", l, stats.requests.get());

  family(&out, "vetterd_answers_total", "counter", "Answers written, by result.");
  for (size_t slot = 0; slot < kResultSlots; ++slot) {
    const uint64_t n = stats.answers[slot].get();
    // Keeps the file short: of the 65 slots, those still at zero are left out unless they belong
    // to the daemon's own results.
    if (n == 0 && !always_written(slot)) continue;
    add(&out, "vetterd_answers_total{%s,result=\"%s\"} %" PRIu64 "\n", l,
        result_label(slot).c_str(), n);
  }

  family(&out, "vetterd_denials_total", "counter",
         "Denied requests (deny and deny-all) by category; a request counts under each of its "
         "categories.");
  const CategoryCodes& codes = codes_of_categories();
  for (size_t bit = 0; bit < codes.size(); ++bit) {
    if (codes[bit][0] == '\0') continue;
    add(&out, "vetterd_denials_total{%s,category=\"%s\"} %" PRIu64 "\n", l, codes[bit].data(),
        stats.denials[bit].get());
  }

  family(&out, "vetterd_category_server_failures_total", "counter",
         "Category-server questions that failed (no connection, a time-out, a broken reply).");
  add(&out, "vetterd_category_server_failures_total{%s} %" PRIu64 "\n", l,
      stats.server_failures.get());
  family(&out, "vetterd_dns_failures_total", "counter", "Reverse look-ups that found no name.");
  add(&out, "vetterd_dns_failures_total{%s} %" PRIu64 "\n", l, reverse_failures);

  family(&out, "vetterd_reloads_total", "counter", "Engine reloads, by outcome.");
  add(&out, "vetterd_reloads_total{%s,outcome=\"succeeded\"} %" PRIu64 "\n", l,
      stats.reloads_succeeded.get());
  add(&out, "vetterd_reloads_total{%s,outcome=\"failed\"} %" PRIu64 "\n", l,
      stats.reloads_failed.get());
  family(&out, "vetterd_last_reload_successful", "gauge",
         "Whether the last load of the engine (start-up or reload) succeeded (1) or failed (0).");
  add(&out, "vetterd_last_reload_successful{%s} %" PRIu64 "\n", l,
      stats.last_reload_successful.get());
  family(&out, "vetterd_last_reload_success_timestamp_seconds", "gauge",
         "When the engine was last loaded successfully, in seconds since the epoch.");
  add(&out, "vetterd_last_reload_success_timestamp_seconds{%s} %" PRIu64 "\n", l,
      stats.last_reload_success_seconds.get());

  family(&out, "vetterd_control_list_entries", "gauge",
         "URL entries of the control list in use; 0 while none is (a failed load).");
  add(&out, "vetterd_control_list_entries{%s} %" PRIu64 "\n", l, stats.list_entries.get());
  family(&out, "vetterd_control_list_serial", "gauge", "Serial of the control list in use.");
  add(&out, "vetterd_control_list_serial{%s} %" PRIu64 "\n", l, stats.list_serial.get());
  family(&out, "vetterd_control_list_date_seconds", "gauge",
         "Date of the control list in use, in seconds since the epoch; 0 when it has none.");
  add(&out, "vetterd_control_list_date_seconds{%s} %" PRIu64 "\n", l, stats.list_date.get());

  family(&out, "vetterd_answer_seconds", "histogram",
         "Time from reading a request to writing its answer.");
  // The counters hold each bucket's own answers, while the format wants each `le` to include all
  // smaller ones: stored counts 3, 2, 0 are written as 3, 5, 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kAnswerBuckets; ++i) {
    cumulative += stats.answer_buckets[i].get();
    add(&out, "vetterd_answer_seconds_bucket{%s,le=\"%s\"} %" PRIu64 "\n", l,
        i < std::size(kAnswerBounds) ? kAnswerBounds[i].le : "+Inf", cumulative);
  }
  const uint64_t ns = stats.answer_ns.get();
  // Seconds are written from integers, so no precision is lost. The fraction is padded to nine
  // digits: 2050000000 ns gives 2.050000000, where an unpadded 50000000 would read as 2.5.
  add(&out, "vetterd_answer_seconds_sum{%s} %" PRIu64 ".%09" PRIu64 "\n", l, ns / 1'000'000'000,
      ns % 1'000'000'000);
  // The running total serves as the count, so it equals the +Inf bucket even if answers are
  // counted while this text is made.
  add(&out, "vetterd_answer_seconds_count{%s} %" PRIu64 "\n", l, cumulative);
  return out;
}

// SIG_BLOCK adds to the thread's mask and leaves its other signals alone. Without it SIGUSR1's
// default action would end the process, and sigtimedwait needs the signal blocked to collect it
// reliably.
void block_stats_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kStatsSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool stats_start(const std::string& path, const std::string& name, unsigned mode) {
  (void)codes_of_categories();  // made before any thread reads it
  const std::string labels = "daemon=\"" + name + "\",pid=\"" + std::to_string(getpid()) + "\"";
  g_writer = std::make_unique<StatsWriter>(stats_path(path), labels, mode);
  // std::thread throws system_error when no thread can be made. The writer is then dropped, so a
  // later stats_finish does not try to remove a file that was never written.
  try {
    g_writer->start();
  } catch (const std::system_error& e) {
    trace(kTraceError, "(vetterd) statistics thread: %s\n", e.what());
    g_writer.reset();
    return false;
  }
  return true;
}

void stats_finish() {
  if (g_writer != nullptr) g_writer->finish();
}

}  // namespace vetter
