// The daemon's statistics: counters kept as requests are answered, and a
// thread of its own that writes them to a file for a metrics collector.
//
// Every record is framed, and every answer appended to the output, by the
// main thread (main.cpp), so each counter has that one writer: it is a
// relaxed atomic that the main thread loads and stores (no lock, no locked
// instruction) and the writer thread only loads. A worker hands back, with
// its verdict, the categorisation's return code, which tells the main thread
// of a failed category-server question. A failed reverse look-up is told by
// no return code; the engine counts those itself (OB_ReverseLookupFailures).
//
// An answer's time runs from the read that completed its record to the
// write that took the last byte of its answer. Each answer's read time waits
// in AnswerTimes beside the answers held for output until the output took it.
//
// The file (url_stats_file) is in the Prometheus text exposition format, as a
// collector reading a folder of such files takes it: HELP and TYPE lines,
// counters ending in _total, gauges for the list and the last load, one
// histogram, no timestamps. A collector merges the files of all the daemons
// of a host (a proxy runs several), so every series carries the daemon's
// name (url_stats_name) and pid: no two files hold the same series. It is
// written every 10 seconds and at once on SIGUSR1; each write goes to
// PATH.tmp.PID beside it, given its mode (url_stats_mode: a collector runs as
// another user, and a proxy's umask would keep it out) and renamed over PATH,
// so a reader sees one whole file or the next. The file is removed when the
// daemon ends at the end of its input; a daemon killed leaves it behind.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol.h"

namespace vetter {

// A counter with one writing thread: a load and a store, which cost what a
// plain increment does, and any thread may read it.
class Counter {
 public:
  void add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// The answer-time histogram's bucket bounds: the text of the `le` label and
// the bound in nanoseconds. An answer falls in the first bucket whose bound
// it does not exceed, or in the last (+Inf).
// A value with one writing thread that is set rather than counted.
class Gauge {
 public:
  void set(uint64_t v) { value_.store(v, std::memory_order_relaxed); }
  uint64_t get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

struct AnswerBound {
  const char* le;
  int64_t ns;
};
inline constexpr AnswerBound kAnswerBounds[] = {
    {"0.0001", 100'000},   {"0.00025", 250'000},   {"0.0005", 500'000},   {"0.001", 1'000'000},
    {"0.0025", 2'500'000}, {"0.005", 5'000'000},   {"0.01", 10'000'000},  {"0.025", 25'000'000},
    {"0.05", 50'000'000},  {"0.1", 100'000'000},   {"0.25", 250'000'000}, {"0.5", 500'000'000},
    {"1", 1'000'000'000},  {"2.5", 2'500'000'000}, {"5", 5'000'000'000},  {"10", 10'000'000'000},
};
inline constexpr size_t kAnswerBuckets = std::size(kAnswerBounds) + 1;

// Result codes are counted in slots: 0-31 and 1000-1031 (the daemon's codes
// and the engine's return codes it passes through) each have one, every
// other code shares the last.
inline constexpr size_t kResultSlots = 65;
inline constexpr size_t result_slot(uint32_t result) {
  if (result < 32) return result;
  if (result >= 1000 && result < 1032) return 32 + (result - 1000);
  return kResultSlots - 1;
}

struct DaemonStats {
  // Main thread only.
  void answered(uint32_t result, uint64_t categories) {
    answers[result_slot(result)].add();
    if (result != UR_DENY && result != UR_DENY_ALL) return;
    for (; categories != 0; categories &= categories - 1) {
      denials[static_cast<size_t>(std::countr_zero(categories))].add();
    }
  }
  void answer_time(int64_t ns) {
    size_t i = 0;
    while (i < std::size(kAnswerBounds) && ns > kAnswerBounds[i].ns) ++i;
    answer_buckets[i].add();
    answer_ns.add(static_cast<uint64_t>(ns > 0 ? ns : 0));
  }

  Counter requests;                           // records read (each is answered)
  std::array<Counter, kResultSlots> answers;  // by result_slot()
  std::array<Counter, 64> denials;            // deny and deny-all answers, by category bit
  Counter server_failures;                    // category-server questions that failed
  Counter reloads_succeeded;
  Counter reloads_failed;
  std::array<Counter, kAnswerBuckets> answer_buckets;  // not cumulative
  Counter answer_ns;
  // Set by each load, start-up's included (reload_report.h).
  Gauge list_entries;
  Gauge list_serial;
  Gauge list_date;  // seconds since the epoch
  Gauge last_reload_successful;
  Gauge last_reload_success_seconds;  // seconds since the epoch
};

extern DaemonStats g_stats;

// Now, in nanoseconds of the clock answer times are measured with.
int64_t stats_clock_ns();

// The read times of the answers held for output, oldest first (main thread).
class AnswerTimes {
 public:
  // `capacity`: at least as many answers as the output holds.
  explicit AnswerTimes(size_t capacity)
      : mask_(std::bit_ceil(capacity) - 1), read_ns_(new int64_t[mask_ + 1]) {}

  // An answer appended to the output, for a record read at `read_ns`.
  void append(int64_t read_ns) { read_ns_[appended_++ & mask_] = read_ns; }
  // The output still holds `held` answers (a partly written one counted):
  // the others were written by now.
  void written(size_t held) {
    if (appended_ - timed_ <= held) return;
    const int64_t now = stats_clock_ns();
    for (; appended_ - timed_ > held; ++timed_) {
      g_stats.answer_time(now - read_ns_[timed_ & mask_]);
    }
  }

 private:
  const uint64_t mask_;
  std::unique_ptr<int64_t[]> read_ns_;
  uint64_t appended_ = 0;
  uint64_t timed_ = 0;
};

// The file's text for `stats` and `reverse_failures` failed look-ups; every
// series carries the labels `labels` (`daemon="NAME",pid="PID"`).
std::string stats_text(const DaemonStats& stats, uint64_t reverse_failures,
                       const std::string& labels);

// Blocks SIGUSR1 (write the file now) in the calling thread, so that every
// thread started afterwards has it blocked and only the writer takes it.
// Called first in main: the main thread's wait mask is made from its mask.
void block_stats_signal();
// Starts the writer thread for url_stats_file `path` ("%p" becomes the pid),
// with the daemon's `name` and the file's `mode`. False, traced, when no
// thread could be started: the daemon runs without.
bool stats_start(const std::string& path, const std::string& name, unsigned mode);
// Stops the writer and removes the file; nothing when not started.
void stats_finish();

}  // namespace vetter
