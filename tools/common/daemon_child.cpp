// Starting vetterd on pipes and speaking its binary records.
#include "daemon_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

// Runs a child process on two pipes and frames the records exchanged with it. start() forks and
// keeps the write end of the child's stdin and the read end of its stdout. The start confirmation
// and the answers share that one output pipe, so read_confirmation() has to consume its bytes
// before the first answer is read. A positive pid_ means a child not yet reaped; wait() and
// wait_for() reset it to -1 and keep the result in status_ for later calls.
extern char** environ;

namespace vetter {

// Both text lengths count the closing NUL: a 10-byte URL with an empty referrer gives url_len 11,
// ref_len 1 and len = header + 12.
void append_request(std::vector<char>* out, uint32_t id, uint32_t addr, std::string_view url,
                    std::string_view referrer) {
  ur_req h{};
  h.url_len = static_cast<int32_t>(url.size() + 1);
  h.ref_len = static_cast<int32_t>(referrer.size() + 1);
  h.len = static_cast<int32_t>(sizeof h) + h.url_len + h.ref_len;
  h.id = id;
  h.addr = addr;
  const size_t at = out->size();
  // The zero fill supplies both NULs, since the copies below write only the text bytes. It may
  // move the buffer, so the record pointer is taken afterwards.
  out->resize(at + static_cast<size_t>(h.len), '\0');
  char* record = out->data() + at;
  std::memcpy(record, &h, sizeof h);
  std::memcpy(record + sizeof h, url.data(), url.size());
  std::memcpy(record + sizeof h + h.url_len, referrer.data(), referrer.size());
}

std::vector<char> encode_request(uint32_t id, uint32_t addr, std::string_view url,
                                 std::string_view referrer) {
  std::vector<char> out;
  append_request(&out, id, addr, url, referrer);
  return out;
}

// Checks the lengths as soon as their words have arrived, so a bad record is reported without
// waiting for its text. On need_more `out` may already be partly overwritten, but `used` is set
// only for a complete answer.
AnswerRead read_long_answer(std::string_view bytes, LongAnswer* out, size_t* used) {
  constexpr size_t kWords = sizeof(ur_resp) + sizeof(ur_resp_more);
  if (bytes.size() < sizeof(ur_resp)) return AnswerRead::need_more;
  std::memcpy(&out->record, bytes.data(), sizeof out->record);
  const int32_t len = out->record.len;
  // The signed comparison comes first, so a negative length is rejected before the cast could turn
  // it into a huge one.
  if (len < static_cast<int32_t>(kWords) || static_cast<size_t>(len) > kMaxLongAnswer) {
    return AnswerRead::malformed;
  }
  if (bytes.size() < kWords) return AnswerRead::need_more;
  std::memcpy(&out->more, bytes.data() + sizeof(ur_resp), sizeof out->more);
  // The subtraction is unsigned and cannot wrap, because len is at least kWords here. A record of
  // kWords + 5 bytes must have text_len 5.
  if (out->more.text_len < 0 || static_cast<size_t>(out->more.text_len) != len - kWords) {
    return AnswerRead::malformed;
  }
  if (bytes.size() < static_cast<size_t>(len)) return AnswerRead::need_more;
  out->text.assign(bytes.data() + kWords, static_cast<size_t>(out->more.text_len));
  *used = static_cast<size_t>(len);
  return AnswerRead::answer;
}

bool set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<uint32_t> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a.s_addr;
}

// The source is left with -1 everywhere, so its destructor closes nothing and kills no child.
DaemonChild::DaemonChild(DaemonChild&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      to_child_(std::exchange(o.to_child_, -1)),
      from_child_(std::exchange(o.from_child_, -1)),
      status_(o.status_) {}

DaemonChild& DaemonChild::operator=(DaemonChild&& o) noexcept {
  // Without this check a self-move would kill the object's own child.
  if (this != &o) {
    this->~DaemonChild();
    pid_ = std::exchange(o.pid_, -1);
    to_child_ = std::exchange(o.to_child_, -1);
    from_child_ = std::exchange(o.from_child_, -1);
    status_ = o.status_;
  }
  return *this;
}

DaemonChild::~DaemonChild() {
  close_input();
  if (from_child_ >= 0) close(from_child_);
  from_child_ = -1;
  if (pid_ > 0) {
    int st = 0;
    // Zero means the child is still running. The blocking wait after the kill reaps it, so no
    // zombie is left.
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
}

bool DaemonChild::start(const std::string& binary, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, std::string* error) {
  int in[2], out[2];
  // Close-on-exec drops the child's spare pipe ends at execve. A child still holding the write end
  // of its own stdin would never see end of input.
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  // Build argv and envp before forking: the child only calls async-signal-safe functions.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return false;
  }
  if (pid == 0) {
    // Descriptors made by dup2 do not inherit close-on-exec, so 0 and 1 stay open in the new
    // program.
    dup2(in[0], 0);
    dup2(out[1], 1);
    // An ignored signal stays ignored across execve, so the default is restored in case the parent
    // ignores SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. start() still returns true in the parent, which sees the
    // failure as end of output and exit status 127.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading from the child could never reach end of file.
  close(out[1]);
  pid_ = pid;
  to_child_ = in[1];
  from_child_ = out[0];
  return true;
}

namespace {
enum class ReadExact { done, ended, late };
// Reads `n` bytes, waiting for them no later than `deadline` when there is one.
ReadExact read_exact_by(int fd, void* buf, size_t n,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    if (deadline) {
      // Rounding up keeps a remainder of 0.4 ms from counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadExact::late;
      pollfd in{fd, POLLIN, 0};
      const int ready = poll(&in, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (ready < 0 && errno != EINTR) return ReadExact::ended;
      // A timeout or an interrupted poll goes back to recompute the time left, so signals cannot
      // extend the deadline.
      if (ready <= 0) continue;
    }
    const ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ReadExact::ended;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return ReadExact::done;
}

bool read_exact(int fd, void* buf, size_t n) {
  return read_exact_by(fd, buf, n, std::nullopt) == ReadExact::done;
}
}  // namespace

// The confirmation is a 32-bit count in host byte order: 0 means started, otherwise that many
// bytes of failure text follow. One deadline covers both reads.
bool DaemonChild::read_confirmation(std::string* text,
                                    std::optional<std::chrono::milliseconds> within) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (within) deadline = std::chrono::steady_clock::now() + *within;
  uint32_t n = 0;
  const ReadExact read = read_exact_by(from_child_, &n, sizeof n, deadline);
  if (read == ReadExact::late) {
    const auto seconds = std::chrono::duration<double>(*within).count();
    char said[96];
    std::snprintf(said, sizeof said, "the daemon did not confirm its start within %g s", seconds);
    *text = said;
    return false;
  }
  if (read != ReadExact::done) {
    *text = "the daemon ended before confirming its start";
    return false;
  }
  if (n == 0) return true;
  if (n > 65536) {
    *text = "the daemon sent an implausible start confirmation";
    return false;
  }
  std::string t(n, '\0');
  if (read_exact_by(from_child_, t.data(), n, deadline) != ReadExact::done)
    t = "the daemon's failure text was cut short";
  *text = std::move(t);
  return false;
}

// Continues after partial writes. EAGAIN counts as failure, so the descriptor must still be
// blocking.
bool DaemonChild::write_all(const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t w = write(to_child_, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

bool DaemonChild::read_answer(ur_resp* answer) {
  return read_exact(from_child_, answer, sizeof *answer);
}

void DaemonChild::close_input() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

namespace {
// A child killed by SIGKILL (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
}  // namespace

int DaemonChild::wait() {
  if (pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return status_ = -1;
  return status_ = decode_status(st);
}

// A pidfd becomes readable when the child ends, so the wait needs no polling
// loop; kernels without pidfd_open fall back to checking every 10 ms.
std::optional<int> DaemonChild::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  std::optional<int> result;
  while (true) {
    int st = 0;
    // Checked before the timeout, so even a zero timeout collects a child that has already ended.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      result = status_ = r < 0 ? -1 : decode_status(st);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Leaves `result` empty and pid_ set, so the child can still be signalled and waited for.
    if (left.count() <= 0) break;
    int ms = static_cast<int>(std::min<int64_t>(left.count(), pidfd >= 0 ? 60'000 : 10));
    pollfd p{pidfd, POLLIN, 0};
    // Without a pidfd, poll gets no descriptors and is just a sleep of at most 10 ms.
    poll(&p, pidfd >= 0 ? 1 : 0, ms);
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

int DaemonChild::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  if (const std::optional<int> status = wait_for(grace)) return *status;
  // wait_for() gave up without reaping, so pid_ still belongs to this child and cannot have been
  // reused.
  kill(pid_, SIGKILL);
  return wait();
}

std::string own_directory() {
  char buf[PATH_MAX];
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace vetter
