// vetter-client --bench: latencies per request, the closing figures, and a
// progress line for a person watching.
//
// Latencies go into a fixed log-linear histogram instead of a list of samples,
// so a run of any length costs the same memory and recording one is a few
// instructions; the price is percentiles rounded up by at most 1/64 (1.6%).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "client_exchange.h"
#include "client_options.h"

namespace vetter {

class LatencyHistogram {
 public:
  LatencyHistogram();
  void record(int64_t ns);
  uint64_t count() const { return count_; }
  int64_t max() const { return max_; }
  // A value at or above the p-quantile (0 < p <= 1) of the samples, by at most
  // 1/64 of it and never above max(); 0 when nothing was recorded.
  int64_t percentile(double p) const;

 private:
  std::vector<uint64_t> counts_;
  uint64_t count_ = 0;
  int64_t max_ = 0;
};

class BenchRecorder final : public AnswerSink {
 public:
  void on_answer(uint64_t, size_t, const ur_resp&, int64_t latency_ns) override {
    latencies_.record(latency_ns);
  }
  const LatencyHistogram& latencies() const { return latencies_; }

 private:
  LatencyHistogram latencies_;
};

void print_bench_report(std::FILE* out, OutputFormat format, const ExchangeResult& result,
                        const LatencyHistogram& latencies);

// One line on a terminal, rewritten in place, and wiped at the end so that
// it never mixes with the figures or the error messages that follow.
class ProgressLine {
 public:
  ProgressLine(std::FILE* terminal, uint64_t total) : out_(terminal), total_(total) {}
  void update(uint64_t sent, uint64_t answered);
  void clear();

 private:
  std::FILE* out_;
  uint64_t total_;
  int shown_ = 0;  // length of the line on screen
};

}  // namespace vetter
