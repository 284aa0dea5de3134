// Sending requests to a running vetterd and collecting its answers, as a proxy does.
//
// One thread polls both pipes: it writes requests while fewer than `window`
// are outstanding and reads answers whenever some are ready, so neither side
// can block the other however full the pipes get. Nothing waits without also
// watching the daemon's output, so a daemon that dies ends the exchange at
// once instead of hanging it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client_input.h"
#include "daemon_child.h"

namespace vetter {

// Receives each answer once, as it is read. `seq` is the request's place in the
// stream of requests sent (and its id on the wire); `request` is its index in
// the RequestSet; `latency_ns` runs from its write to the read of its answer.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual void on_answer(uint64_t seq, size_t request, const ur_resp& answer,
                         int64_t latency_ns) = 0;
};

struct ExchangeSettings {
  size_t window = 64;
  // Requests to send: the set's records in turn, starting again after the last.
  // At most UINT32_MAX, so that every request has an id of its own.
  uint64_t total = 0;
  // When set, called about four times a second with the requests sent and answered.
  std::function<void(uint64_t sent, uint64_t answered)> progress;
  // After the last answer the daemon's input is closed and its output read to
  // the end, for at most this long, so that an answer too many is seen.
  int64_t drain_timeout_ms = 30'000;
};

enum class ExchangeEnd {
  complete,      // every request got its answer
  output_ended,  // the daemon's output ended (or failed) first
  bad_answer,    // an answer with a wrong length, an id never sent, or a repeated id
};

struct ExchangeResult {
  ExchangeEnd end = ExchangeEnd::complete;
  std::string problem;      // what ended the exchange early, when it did
  std::string write_error;  // why writing to the daemon stopped, when it did
  uint64_t sent = 0;        // requests written in full
  uint64_t answered = 0;
  // The first few requests (by seq) left without an answer, in order.
  std::vector<uint64_t> first_unanswered;
  double elapsed_seconds = 0;  // from the first write to the last answer
  // The daemon's output was still open when the drain after the last answer
  // reached its time-out.
  bool drain_timed_out = false;
};

// Runs the exchange on a child whose start confirmation has been read. Both
// pipes are made non-blocking; after the last answer the child's input is
// closed. The caller waits for the child.
ExchangeResult run_exchange(DaemonChild& child, const RequestSet& set,
                            const ExchangeSettings& settings, AnswerSink& sink);

}  // namespace vetter
