// vetter-client: stands in for the caching proxy that runs vetterd.
//
// It reads and checks all of its input first, starts vetterd on pipes with the
// daemon configuration as its only argument, sends one request per input line
// with a bounded number outstanding, and prints the answers in input order
// (or, with --bench, throughput and latency figures). Tests, the demo and the
// benchmarks drive the daemon through it, and an administrator can use it to
// try a configuration. The exit status says which side failed: 1 our input or
// usage, 2 the daemon's start, 3 the exchange or the daemon's exit.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "client_bench.h"
#include "client_exchange.h"
#include "client_input.h"
#include "client_options.h"
#include "client_output.h"
#include "daemon_child.h"

namespace vetter {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitNoStart = 2;
constexpr int kExitDaemon = 3;

// How long vetterd may take to end once its input is closed: releasing a large
// control list takes a moment, a sanitizer build's exit takes longer.
constexpr std::chrono::milliseconds kExitGrace{30'000};
// Bad input lines reported before the rest are only counted.
constexpr size_t kReportedBadLines = 20;

__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  std::fputs("vetter-client: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

bool load_input(const ClientOptions& options, RequestSet* set) {
  const InputDefaults defaults{options.client, options.client_addr, options.referrer};
  std::vector<std::string> errors;
  if (options.input == "-") {
    read_requests(std::cin, "standard input", defaults, set, &errors);
  } else {
    std::ifstream file(options.input);
    if (!file) {
      complain("cannot open %s: %s", options.input.c_str(), std::strerror(errno));
      return false;
    }
    read_requests(file, options.input, defaults, set, &errors);
  }
  for (size_t i = 0; i < errors.size() && i < kReportedBadLines; ++i) {
    complain("%s", errors[i].c_str());
  }
  if (errors.size() > kReportedBadLines) {
    complain("and %zu more bad lines", errors.size() - kReportedBadLines);
  }
  return errors.empty();
}

std::string status_text(const std::optional<int>& status) {
  return status ? "exit status " + std::to_string(*status)
                : "still running after " + std::to_string(kExitGrace.count() / 1000) + " s; killed";
}

// Starts vetterd and reads its start confirmation; reports any failure.
bool start_daemon(const ClientOptions& options, DaemonChild* child) {
  const std::string binary =
      options.daemon_path.empty() ? own_directory() + "/vetterd" : options.daemon_path;
  if (access(binary.c_str(), X_OK) != 0) {
    complain("cannot run %s: %s", binary.c_str(), std::strerror(errno));
    return false;
  }
  std::string text;
  if (!child->start(binary, {options.daemon_conf}, {}, &text)) {
    complain("cannot start %s: %s", binary.c_str(), text.c_str());
    return false;
  }
  if (child->read_confirmation(&text)) return true;
  child->close_input();
  const std::optional<int> status = child->wait_for(kExitGrace);
  complain("vetterd failed to start (%s): %s", status_text(status).c_str(), text.c_str());
  return false;
}

void report_unanswered(const RequestSet& set, const ExchangeResult& result, uint64_t total) {
  complain("%s", result.problem.c_str());
  if (!result.write_error.empty()) {
    complain("writing to vetterd failed: %s", result.write_error.c_str());
  }
  const uint64_t missing = total - result.answered;
  if (missing == 0) return;
  complain("%llu of %llu requests got no answer, the first of them:",
           static_cast<unsigned long long>(missing), static_cast<unsigned long long>(total));
  for (uint64_t seq : result.first_unanswered) {
    const ClientRequest& r = set.request(static_cast<size_t>(seq % set.size()));
    complain("  line %zu: %s", r.line, r.url.c_str());
  }
}

// After the exchange: reports what went wrong, waits for vetterd, and decides
// the exit status.
int finish(const RequestSet& set, DaemonChild& child, const ExchangeResult& result,
           uint64_t total) {
  std::fflush(stdout);  // the lines answered come before the complaint
  const bool complete = result.end == ExchangeEnd::complete;
  if (!complete) report_unanswered(set, result, total);
  child.close_input();
  // A daemon whose output outlived the drain's time-out has had its grace.
  const std::optional<int> status =
      child.wait_for(result.drain_timed_out ? std::chrono::milliseconds(0) : kExitGrace);
  if (!complete) {
    complain("vetterd %s", status_text(status).c_str());
    return kExitDaemon;
  }
  if (!status) {
    complain("vetterd did not end after its input ended (%s)", status_text(status).c_str());
    return kExitDaemon;
  }
  if (*status != 0) {
    complain("vetterd ended with exit status %d", *status);
    return kExitDaemon;
  }
  return kExitOk;
}

int exchange_and_print(const ClientOptions& options, const RequestSet& set, DaemonChild& child) {
  ExchangeSettings settings;
  settings.window = options.window;
  settings.total = set.size() * options.repeat;
  settings.drain_timeout_ms = kExitGrace.count();
  ExchangeResult result;
  if (options.bench) {
    BenchRecorder recorder;
    std::optional<ProgressLine> progress;
    if (isatty(STDERR_FILENO)) {
      progress.emplace(stderr, settings.total);
      settings.progress = [&progress](uint64_t sent, uint64_t answered) {
        progress->update(sent, answered);
      };
    }
    result = run_exchange(child, set, settings, recorder);
    if (progress) progress->clear();
    print_bench_report(stdout, options.format, result, recorder.latencies());
  } else {
    AnswerPrinter printer(stdout, options.format, set);
    printer.print_header();
    result = run_exchange(child, set, settings, printer);
  }
  return finish(set, child, result, settings.total);
}

int run(int argc, char** argv) {
  ClientOptions options;
  std::string error;
  switch (parse_options(argc, argv, &options, &error)) {
    case ParseOutcome::help:
      print_help(stdout);
      return std::fflush(stdout) == 0 ? kExitOk : kExitUsage;
    case ParseOutcome::usage_error:
      complain("%s", error.c_str());
      print_usage(stderr);
      return kExitUsage;
    case ParseOutcome::run:
      break;
  }
  RequestSet set;
  if (!load_input(options, &set)) return kExitUsage;
  // Ids are 32-bit and must not repeat within a run.
  if (set.size() > 0 && options.repeat > UINT32_MAX / set.size()) {
    complain("too many requests: at most %u in one run", UINT32_MAX);
    return kExitUsage;
  }
  DaemonChild child;
  if (!start_daemon(options, &child)) return kExitNoStart;
  int status = exchange_and_print(options, set, child);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    complain("writing the output failed: %s", std::strerror(errno));
    if (status == kExitOk) status = kExitUsage;
  }
  return status;
}

}  // namespace
}  // namespace vetter

int main(int argc, char** argv) {
  // A daemon that dies while we write must not take us with it: the write
  // fails with EPIPE instead, and we report which requests went unanswered.
  std::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  try {
    return vetter::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vetter-client: %s\n", e.what());
    return 1;
  }
}
