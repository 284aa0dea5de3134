// A vetterd child process on two pipes, started and spoken to as a proxy does.
//
// Used by vetter-client, the daemon's end-to-end tests and the benchmarks, so
// there is one way to start the daemon, read its start confirmation and encode
// request records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace vetter {

// Encodes one request record: header, URL and referrer, each text ending in a NUL.
std::vector<char> encode_request(uint32_t id, uint32_t addr, std::string_view url,
                                 std::string_view referrer);
// The same, appended to `out`.
void append_request(std::vector<char>* out, uint32_t id, uint32_t addr, std::string_view url,
                    std::string_view referrer);

// One answer of a daemon started with --messages: the record, and what the
// long answer adds (zeros and no text in a short answer).
struct LongAnswer {
  ur_resp record{};
  ur_resp_more more{};
  std::string text;
};
enum class AnswerRead { answer, need_more, malformed };
// Reads the long answer at the start of `bytes` into `out`, its length into
// `used`. `malformed`: its lengths disagree, and nothing after it can be framed.
AnswerRead read_long_answer(std::string_view bytes, LongAnswer* out, size_t* used);

// Parses a dotted IPv4 address into network byte order; nullopt if it is not one.
std::optional<uint32_t> parse_ipv4(const std::string& text);

class DaemonChild {
 public:
  DaemonChild() = default;
  DaemonChild(DaemonChild&& other) noexcept;
  DaemonChild& operator=(DaemonChild&& other) noexcept;
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;
  ~DaemonChild();  // closes the pipes and reaps the child (killing it if still running)

  // Starts `binary` with `args` (not including argv[0]); `env` entries of the form
  // NAME=VALUE are added to the inherited environment. Returns false with a reason.
  bool start(const std::string& binary, const std::vector<std::string>& args,
             const std::vector<std::string>& env, std::string* error);

  // Reads the start confirmation. True when the daemon is up; otherwise `text`
  // receives the daemon's failure text (or a description of what went wrong).
  // With `within`, a daemon that has not confirmed by then has failed too
  // (it is left running: stop() or the destructor ends it).
  bool read_confirmation(std::string* text,
                         std::optional<std::chrono::milliseconds> within = std::nullopt);

  // Writes all of `data` to the child's stdin (blocking). False on error (e.g. EPIPE).
  bool write_all(const void* data, size_t size);
  // Reads exactly one answer record; false at end of output or on error.
  bool read_answer(ur_resp* answer);

  void close_input();
  // Waits for the child to end; returns its exit status, or 128+signal, or -1.
  int wait();
  // Like wait(), but gives up after `timeout`: nothing then, and the child is left
  // running (the destructor kills it). For callers that must never hang.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);

  // Ends the child: SIGTERM, then SIGKILL if it is still running after
  // `grace`. Returns its status as wait() does.
  int stop(std::chrono::milliseconds grace);

  pid_t pid() const { return pid_; }
  int input_fd() const { return to_child_; }
  int output_fd() const { return from_child_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int status_ = -1;
};

// Makes reads and writes on `fd` return at once instead of waiting (for the
// child's pipes, which a poll loop drives). False on failure.
bool set_nonblocking(int fd);

// The directory holding the running executable, for finding sibling programs.
std::string own_directory();

}  // namespace vetter
