// Speaks the whole mail dialogue with a scripted peer on 127.0.0.1 whose
// replies, and the mail's subject and body, come from the input.
//
// Input: one byte of switches (bit 0 a sender without "@", bit 1 a cc, bit 2
// display names, a reply-to and a message id), then pieces split at NUL
// bytes: the subject, the body, then the peer's replies in order, its
// greeting first. The peer reads the client's lines as a server would (one
// command a line, the data up to the lone ".") and answers each command with
// its next reply; when the script is spent, or a reply is empty, it closes
// its sending side. So the client is never left waiting: the dialogue must
// end without its time-out, whatever the replies.
//
// What the client sent must hold for any input: only CRLF lines, with no CR
// or LF inside one; only the dialogue's own commands outside the data; one
// data section, whose body, dots taken off again, is the input body's lines
// (any line end); nothing after QUIT. A subject holding a line end is refused
// before any connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "obmail.h"
#include "obrix.h"

using namespace obrix;

namespace {

constexpr size_t kMaxInput = 32 * 1024;  // all replies fit the socket buffers: no send blocks

void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The listening socket, made once for every run.
int listener() {
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    require(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::listen(s, 4) == 0 && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0);
    set_mail_port(ntohs(a.sin_port));
    // Far longer than any run takes: a run that meets it made the client wait.
    set_mail_timeout_ms(10'000);
    return s;
  }();
  return fd;
}

bool has_client(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Serves one connection as the script says and keeps all the client sent.
void serve(const std::vector<std::string_view>& replies, std::string* wire) {
  const int fd = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
  require(fd >= 0);
  size_t next = 0;
  bool sending = true;
  auto answer = [&] {
    if (!sending) return;
    if (next < replies.size() && !replies[next].empty()) {
      const std::string_view r = replies[next++];
      (void)::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    } else {
      ::shutdown(fd, SHUT_WR);
      sending = false;
    }
  };
  answer();
  std::string pending;
  bool in_data = false;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    wire->append(buffer, static_cast<size_t>(n));
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find("\r\n", start)) != std::string::npos; start = end + 2) {
      const std::string_view line(pending.data() + start, end - start);
      if (in_data) {
        if (line == ".") {
          in_data = false;
          answer();
        }
        continue;
      }
      answer();
      in_data = line == "DATA";
    }
    pending.erase(0, start);
  }
  // Reset rather than close, so no connection lingers in TIME_WAIT over
  // millions of runs.
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

// The peer's thread, started once (a new thread for each run would cost more
// than the dialogue itself). A run hands it a script, and takes back what the
// client sent once the client has closed.
class Peer {
 public:
  Peer() {
    std::thread([this] { run(); }).detach();
  }
  void start(const std::vector<std::string_view>* replies) {
    std::lock_guard lock(mutex_);
    replies_ = replies;
    wire_.clear();
    changed_.notify_all();
  }
  const std::string& finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return replies_ == nullptr; });
    return wire_;
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return replies_ != nullptr; });
      lock.unlock();  // the run waits in finish() and touches neither meanwhile
      serve(*replies_, &wire_);
      lock.lock();
      replies_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::vector<std::string_view>* replies_ = nullptr;
  std::string wire_;
};

std::vector<std::string_view> split(std::string_view text, std::string_view at) {
  std::vector<std::string_view> pieces;
  for (size_t end; (end = text.find(at)) != std::string_view::npos;
       text.remove_prefix(end + at.size()))
    pieces.push_back(text.substr(0, end));
  pieces.push_back(text);
  return pieces;
}

// The body's lines as its writer meant them: CRLF, LF and CR each end one.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const size_t end = body.find_first_of("\r\n");
    lines.push_back(body.substr(0, end));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + (body.substr(end).starts_with("\r\n") ? 2 : 1));
  }
  return lines;
}

void check_wire(const std::string& wire, std::string_view body, int rc) {
  std::vector<std::string_view> lines = split(wire, "\r\n");
  require(lines.back().empty());  // the last line ended too
  lines.pop_back();
  bool data_seen = false, data_ended = false, quit_seen = false;
  std::vector<std::string_view> sent_body;
  bool in_head = false;
  for (const std::string_view line : lines) {
    require(line.find_first_of("\r\n") == std::string_view::npos);  // no bare CR or LF
    require(!quit_seen);
    if (data_seen && !data_ended) {
      if (line == ".") {
        data_ended = true;
      } else if (in_head) {
        in_head = !line.empty();
      } else {
        sent_body.push_back(line.starts_with('.') ? line.substr(1) : line);
      }
      continue;
    }
    if (line == "DATA") {
      require(!data_seen);
      data_seen = in_head = true;
    } else if (line == "QUIT") {
      quit_seen = true;
    } else {
      require(!data_seen && (line.starts_with("HELO ") || line.starts_with("MAIL FROM: <") ||
                             line.starts_with("RCPT TO: <")));
    }
  }
  if (data_ended) require(!in_head && sent_body == body_lines(body));
  if (rc == 0) require(data_ended && quit_seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const uint8_t switches = data[0];
  const std::vector<std::string_view> pieces =
      split({reinterpret_cast<const char*>(data) + 1, size - 1}, std::string_view("\0", 1));
  const std::string subject(pieces[0]);
  const std::string body(pieces.size() > 1 ? pieces[1] : std::string_view());
  const std::vector<std::string_view> replies(pieces.begin() + std::min<size_t>(2, pieces.size()),
                                              pieces.end());

  MailMessage m{};
  m.server = "127.0.0.1";
  m.from = (switches & 1) != 0 ? "vetter" : "admin@example.org";
  m.to = "ops@example.org";
  if ((switches & 2) != 0) m.cc = "backup@example.org";
  if ((switches & 4) != 0) {
    m.from_name = "Obrix";
    m.to_name = "Ops";
    m.cc_name = "Backup";
    m.reply_to = "help@example.org";
    m.reply_to_name = "Help desk";
    m.message_id = "<1@example.org>";
  }
  m.subject = subject.c_str();
  m.body = body.c_str();

  const int fd = listener();
  if (subject.find_first_of("\r\n") != std::string::npos) {
    require(send_mail_message(&m) == OBERRINVALID);
    require(!has_client(fd));
    return 0;
  }
  // Never destroyed: its thread waits on it until the process ends.
  static Peer& peer = *new Peer;
  peer.start(&replies);
  const int rc = send_mail_message(&m);
  const std::string& wire = peer.finish();
  require(rc != ETIMEDOUT);
  check_wire(wire, body, rc);
  return 0;
}
