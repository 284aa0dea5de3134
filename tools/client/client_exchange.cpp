// The send-and-collect loop of vetter-client: poll() on both pipes, one thread.
//
// Requests go out in batches: when the previous batch is fully written, as
// many requests as the window allows (up to about a pipe's worth of bytes) are
// copied into one buffer, each with its id written into the copy, and written
// with as few write() calls as the pipe allows. Answers are read many at a time. The ids are the
// requests' places in the stream, so an answer's id tells at once whether it was never sent, is
// outstanding, or was answered before. Outstanding requests live in a table
// sized once from the window, so the loop allocates nothing per request.
#include "client_exchange.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

namespace vetter {

namespace {

constexpr size_t kReportedUnanswered = 5;
constexpr int64_t kProgressIntervalNs = 250'000'000;
// A batch stops growing at about one pipe's worth, so that the time a request
// is stamped with stays close to the time it actually enters the pipe.
constexpr size_t kBatchBytes = 65536;
// Answers are small and come in bursts; read many per call.
constexpr size_t kReadBufferSize = 4096 * sizeof(ur_resp);

int64_t now_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Milliseconds from now until `deadline_ns`, rounded up, for poll(); 0 when past.
int ms_until(int64_t deadline_ns) {
  int64_t left = deadline_ns - now_ns();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
}

// Outstanding requests by id, with the time each was written: open addressing
// with linear probing in a table at least twice the window, so probes stay
// short, and deletion by shifting entries back, so no tombstones build up.
// Ids are consecutive numbers, so the low bits alone spread them evenly.
class InflightTable {
 public:
  explicit InflightTable(size_t max_entries) {
    size_t capacity = 16;
    while (capacity < 2 * max_entries) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  size_t size() const { return size_; }

  // `id` must not be in the table, and the table must hold fewer than max_entries.
  void insert(uint32_t id, int64_t sent_ns) {
    size_t i = id & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = {id, true, sent_ns};
    ++size_;
  }

  // Removes `id` and returns the time it was written; nothing when it is not here.
  std::optional<int64_t> take(uint32_t id) {
    size_t i = id & mask_;
    while (slots_[i].used && slots_[i].id != id) i = (i + 1) & mask_;
    if (!slots_[i].used) return std::nullopt;
    int64_t sent_ns = slots_[i].sent_ns;
    close_gap(i);
    --size_;
    return sent_ns;
  }

  std::vector<uint32_t> sorted_ids() const {
    std::vector<uint32_t> ids;
    for (const Slot& s : slots_) {
      if (s.used) ids.push_back(s.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  struct Slot {
    uint32_t id = 0;
    bool used = false;
    int64_t sent_ns = 0;
  };

  // Empties slot `gap`, moving back any later entry of the same probe run
  // whose home slot does not lie cyclically between the gap and itself.
  void close_gap(size_t gap) {
    for (size_t j = (gap + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      size_t home = slots_[j].id & mask_;
      bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
      if (stays) continue;
      slots_[gap] = slots_[j];
      gap = j;
    }
    slots_[gap].used = false;
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

enum class ReadStatus {
  more,   // answers taken; the output is still open
  ended,  // end of the daemon's output, or a read error (described in result)
  bad,    // a malformed, unknown or repeated answer (described in result)
};

class Exchange {
 public:
  Exchange(DaemonChild& child, const RequestSet& set, const ExchangeSettings& settings,
           AnswerSink& sink)
      : child_(child),
        set_(set),
        settings_(settings),
        sink_(sink),
        inflight_(settings.window),
        in_(kReadBufferSize) {}

  ExchangeResult run();

 private:
  bool send_and_receive();
  void drain_after_last_answer();
  void fill_batch();
  void write_batch();
  bool wait_for_pipes(int timeout_ms);
  ReadStatus read_answers();
  bool take_answer(const ur_resp& answer, int64_t now);
  void maybe_report_progress();
  uint64_t written_in_full() const;
  void list_unanswered();

  DaemonChild& child_;
  const RequestSet& set_;
  const ExchangeSettings& settings_;
  AnswerSink& sink_;
  InflightTable inflight_;
  ExchangeResult result_;

  std::vector<char> out_;     // the batch being written
  size_t out_pos_ = 0;        // bytes of out_ written
  uint64_t batch_first_ = 0;  // seq of the first request in out_
  uint64_t next_seq_ = 0;     // seq of the next request to put in a batch
  bool writing_ = true;       // false once a write failed

  std::vector<char> in_;  // answer bytes read and not yet taken
  size_t in_len_ = 0;

  int64_t first_write_ns_ = -1;
  int64_t last_answer_ns_ = -1;
  int64_t next_progress_ns_ = 0;
};

ExchangeResult Exchange::run() {
  if (!set_nonblocking(child_.input_fd()) || !set_nonblocking(child_.output_fd())) {
    result_.end = ExchangeEnd::output_ended;
    result_.problem = std::string("cannot set up the pipes: ") + std::strerror(errno);
  } else if (send_and_receive()) {
    drain_after_last_answer();
  }
  result_.sent = written_in_full();
  if (first_write_ns_ >= 0 && last_answer_ns_ >= first_write_ns_) {
    result_.elapsed_seconds = static_cast<double>(last_answer_ns_ - first_write_ns_) / 1e9;
  }
  list_unanswered();
  return result_;
}

// Until every request is answered; false when the exchange ended early.
bool Exchange::send_and_receive() {
  next_progress_ns_ = now_ns() + kProgressIntervalNs;
  while (result_.answered < settings_.total) {
    if (writing_ && out_pos_ == out_.size()) fill_batch();
    if (writing_ && out_pos_ < out_.size()) write_batch();
    int timeout_ms = settings_.progress ? ms_until(next_progress_ns_) : -1;
    if (wait_for_pipes(timeout_ms)) {
      ReadStatus status = read_answers();
      if (status == ReadStatus::bad) return false;
      if (status == ReadStatus::ended) {
        result_.end = ExchangeEnd::output_ended;
        return false;
      }
    }
    maybe_report_progress();
  }
  return true;
}

// Ends the daemon's input and reads its output to the end: anything more is an
// answer too many. Gives up quietly at the deadline; the caller's wait reports
// a daemon that does not end.
void Exchange::drain_after_last_answer() {
  child_.close_input();
  const int64_t deadline = now_ns() + settings_.drain_timeout_ms * int64_t{1'000'000};
  while (true) {
    pollfd p{child_.output_fd(), POLLIN, 0};
    int n = poll(&p, 1, ms_until(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) result_.drain_timed_out = true;
    if (n <= 0) return;
    ReadStatus status = read_answers();
    if (status == ReadStatus::bad) return;
    if (status == ReadStatus::ended) {
      // The end of the output (or a read error) after the last answer is the
      // normal end, unless part of one more answer came first.
      result_.problem.clear();
      if (in_len_ > 0) {
        result_.end = ExchangeEnd::bad_answer;
        result_.problem =
            "vetterd wrote " + std::to_string(in_len_) + " more bytes after the last answer";
      }
      return;
    }
  }
}

void Exchange::fill_batch() {
  out_.clear();
  out_pos_ = 0;
  batch_first_ = next_seq_;
  const int64_t now = now_ns();
  while (next_seq_ < settings_.total && inflight_.size() < settings_.window &&
         out_.size() < kBatchBytes) {
    std::string_view record = set_.record(static_cast<size_t>(next_seq_ % set_.size()));
    size_t at = out_.size();
    out_.insert(out_.end(), record.begin(), record.end());
    const auto id = static_cast<uint32_t>(next_seq_);
    std::memcpy(out_.data() + at + offsetof(ur_req, id), &id, sizeof id);
    inflight_.insert(id, now);
    ++next_seq_;
  }
  if (!out_.empty() && first_write_ns_ < 0) first_write_ns_ = now;
}

void Exchange::write_batch() {
  while (out_pos_ < out_.size()) {
    ssize_t w = write(child_.input_fd(), out_.data() + out_pos_, out_.size() - out_pos_);
    if (w > 0) {
      out_pos_ += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the pipe is full: poll() says when it has room
    } else {
      // Typically EPIPE: the daemon no longer reads. Its output tells the rest.
      writing_ = false;
      result_.write_error = w < 0 ? std::strerror(errno) : "write wrote nothing";
      return;
    }
  }
}

// Waits until the daemon's output has something (true) or the pipe to it has
// room or `timeout_ms` passes (false).
bool Exchange::wait_for_pipes(int timeout_ms) {
  pollfd fds[2] = {{child_.output_fd(), POLLIN, 0}, {child_.input_fd(), POLLOUT, 0}};
  const bool want_write = writing_ && out_pos_ < out_.size();
  int n = poll(fds, want_write ? 2 : 1, timeout_ms);
  if (n <= 0) return false;  // time-out, or EINTR: the caller loops
  return fds[0].revents != 0;
}

ReadStatus Exchange::read_answers() {
  ssize_t r = read(child_.output_fd(), in_.data() + in_len_, in_.size() - in_len_);
  if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return ReadStatus::more;
  }
  if (r < 0) {
    result_.problem = std::string("reading vetterd's output: ") + std::strerror(errno);
    return ReadStatus::ended;
  }
  if (r == 0) {
    result_.problem = "vetterd's output ended";
    if (in_len_ > 0) result_.problem += " in the middle of an answer";
    return ReadStatus::ended;
  }
  in_len_ += static_cast<size_t>(r);
  const int64_t now = now_ns();
  size_t pos = 0;
  for (; in_len_ - pos >= sizeof(ur_resp); pos += sizeof(ur_resp)) {
    ur_resp answer;
    std::memcpy(&answer, in_.data() + pos, sizeof answer);
    if (!take_answer(answer, now)) return ReadStatus::bad;
  }
  std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
  in_len_ -= pos;
  return ReadStatus::more;
}

bool Exchange::take_answer(const ur_resp& answer, int64_t now) {
  if (answer.len != kRespSize) {
    result_.end = ExchangeEnd::bad_answer;
    result_.problem = "vetterd wrote an answer whose length word is " + std::to_string(answer.len) +
                      ", not " + std::to_string(kRespSize);
    return false;
  }
  std::optional<int64_t> sent_ns = inflight_.take(answer.id);
  if (!sent_ns) {
    result_.end = ExchangeEnd::bad_answer;
    result_.problem =
        answer.id < next_seq_
            ? "vetterd answered id " + std::to_string(answer.id) + " a second time"
            : "vetterd answered id " + std::to_string(answer.id) + ", which was never sent";
    return false;
  }
  ++result_.answered;
  last_answer_ns_ = now;
  sink_.on_answer(answer.id, static_cast<size_t>(answer.id % set_.size()), answer, now - *sent_ns);
  return true;
}

void Exchange::maybe_report_progress() {
  if (!settings_.progress) return;
  const int64_t now = now_ns();
  if (now < next_progress_ns_) return;
  next_progress_ns_ = now + kProgressIntervalNs;
  settings_.progress(written_in_full(), result_.answered);
}

// Every request before the current batch, and those of the batch written to the end.
uint64_t Exchange::written_in_full() const {
  uint64_t sent = batch_first_;
  size_t end = 0;
  for (uint64_t seq = batch_first_; seq < next_seq_; ++seq) {
    end += set_.record(static_cast<size_t>(seq % set_.size())).size();
    if (end > out_pos_) break;
    ++sent;
  }
  return sent;
}

// Outstanding requests come first (their ids are all below next_seq_), then
// those never put in a batch.
void Exchange::list_unanswered() {
  for (uint32_t id : inflight_.sorted_ids()) {
    if (result_.first_unanswered.size() == kReportedUnanswered) return;
    result_.first_unanswered.push_back(id);
  }
  for (uint64_t seq = next_seq_; seq < settings_.total; ++seq) {
    if (result_.first_unanswered.size() == kReportedUnanswered) return;
    result_.first_unanswered.push_back(seq);
  }
}

}  // namespace

ExchangeResult run_exchange(DaemonChild& child, const RequestSet& set,
                            const ExchangeSettings& settings, AnswerSink& sink) {
  Exchange exchange(child, set, settings, sink);
  return exchange.run();
}

}  // namespace vetter
