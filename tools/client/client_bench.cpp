// The latency histogram and the figures of vetter-client --bench.
//
// Buckets: values below 128 ns have one bucket each; above, every power of two
// is split into 64 equal buckets, so a bucket is never wider than 1/64 of the
// values it holds. Reporting a bucket's upper end rounds up, never down.
#include "client_bench.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vetter {

namespace {

// Collects latencies in nanoseconds into fixed buckets and prints the closing figures in
// microseconds. bucket_of and upper_end are inverse mappings that share the constants below, so a
// change to one must be matched in the other. percentile walks the counts upwards until it reaches
// the wanted rank.
constexpr int kSubBits = 6;                   // 64 buckets per power of two
constexpr uint64_t kLinear = 2u << kSubBits;  // 128 values with a bucket each
constexpr int kTopBit = 62;                   // highest bit of a positive int64_t
// 128 + 56 * 64 = 3712 buckets, so the largest int64_t falls into the last one, 3711.
constexpr size_t kBuckets = kLinear + size_t{kTopBit - kSubBits} * (size_t{1} << kSubBits);

// The top bit picks the group and the six bits after it the bucket inside. For 1000, top is 9 and
// shift 3, so sub is 125 - 64 = 61 and the bucket 128 + 2 * 64 + 61 = 317. Negative times count as
// 0.
size_t bucket_of(int64_t ns) {
  const auto v = static_cast<uint64_t>(std::max<int64_t>(ns, 0));
  if (v < kLinear) return static_cast<size_t>(v);
  const int top = static_cast<int>(std::bit_width(v)) - 1;  // kSubBits + 1 .. kTopBit
  const int shift = top - kSubBits;
  const uint64_t sub = (v >> shift) - (1u << kSubBits);
  return kLinear + static_cast<size_t>(top - kSubBits - 1) * (1u << kSubBits) +
         static_cast<size_t>(sub);
}

// Takes the start of the next bucket less one. Bucket 317 gives k = 189, shift 3 and sub 61, so
// (64 + 61 + 1) * 8 - 1 = 1007.
int64_t upper_end(size_t bucket) {
  if (bucket < kLinear) return static_cast<int64_t>(bucket);
  const size_t k = bucket - kLinear;
  const int shift = static_cast<int>(k >> kSubBits) + 1;
  const uint64_t sub = k & ((1u << kSubBits) - 1);
  return static_cast<int64_t>((((1u << kSubBits) + sub + 1) << shift) - 1);
}

double to_us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Gives the 64-bit counts the exact type %llu expects, whatever uint64_t is on the platform.
unsigned long long as_ull(uint64_t n) { return n; }

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kBuckets, 0) {}

void LatencyHistogram::record(int64_t ns) {
  ++counts_[bucket_of(ns)];
  ++count_;
  max_ = std::max(max_, ns);
}

int64_t LatencyHistogram::percentile(double p) const {
  if (count_ == 0) return 0;
  // The rank counts from 1: of 10 samples, p 0.99 gives 10 and p 0.5 gives 5. The minimum of 1
  // stops a tiny p from matching an empty first bucket.
  const auto rank =
      std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(p * static_cast<double>(count_))));
  uint64_t seen = 0;
  for (size_t b = 0; b < counts_.size(); ++b) {
    seen += counts_[b];
    // Capping at max_ matters in the topmost bucket: a lone sample of 1000 reports 1000, not 1007.
    if (seen >= rank) return std::min(upper_end(b), max_);
  }
  return max_;
}

void print_bench_report(std::FILE* out, OutputFormat format, const ExchangeResult& result,
                        const LatencyHistogram& latencies) {
  const double seconds = result.elapsed_seconds;
  // The elapsed time stays 0 when no answer came, so the rate is then 0 rather than a division by
  // zero.
  const double per_second = seconds > 0 ? static_cast<double>(result.answered) / seconds : 0;
  const double p50 = to_us(latencies.percentile(0.50));
  const double p99 = to_us(latencies.percentile(0.99));
  const double max = to_us(latencies.max());
  switch (format) {
    case OutputFormat::text:
      std::fprintf(out, "requests sent:       %llu\n", as_ull(result.sent));
      std::fprintf(out, "answers received:    %llu\n", as_ull(result.answered));
      std::fprintf(out, "elapsed seconds:     %.6f\n", seconds);
      std::fprintf(out, "answers per second:  %.1f\n", per_second);
      std::fprintf(out, "latency p50 (us):    %.1f\n", p50);
      std::fprintf(out, "latency p99 (us):    %.1f\n", p99);
      std::fprintf(out, "latency max (us):    %.1f\n", max);
      return;
    case OutputFormat::tsv:
      std::fprintf(out,
                   "sent\tanswered\telapsed_s\tanswers_per_s\tp50_us\tp99_us\tmax_us\n"
                   "%llu\t%llu\t%.6f\t%.1f\t%.1f\t%.1f\t%.1f\n",
                   as_ull(result.sent), as_ull(result.answered), seconds, per_second, p50, p99,
                   max);
      return;
    case OutputFormat::json:
      std::fprintf(out,
                   "{\"sent\":%llu,\"answered\":%llu"
                   ",\"elapsed_s\":%.6f,\"answers_per_s\":%.1f"
                   ",\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f}\n",
                   as_ull(result.sent), as_ull(result.answered), seconds, per_second, p50, p99,
                   max);
      return;
  }
}

void ProgressLine::update(uint64_t sent, uint64_t answered) {
  clear();
  // Keeps the printed length for clear() to wipe; a failed print returns a negative number, which
  // clear() treats as nothing shown.
  shown_ = std::fprintf(out_, "vetter-client: %llu sent, %llu of %llu answered", as_ull(sent),
                        as_ull(answered), as_ull(total_));
  std::fflush(out_);
}

void ProgressLine::clear() {
  if (shown_ <= 0) return;
  // Overwrites the line with shown_ spaces, then returns the cursor to the first column.
  std::fprintf(out_, "\r%*s\r", shown_, "");
  std::fflush(out_);
  shown_ = 0;
}

}  // namespace vetter
