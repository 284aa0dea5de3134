// Status mail over SMTP ("./obmail").
//
// One connection per mail, one command at a time, each reply awaited before
// the next command; the first unexpected reply or failed call ends the
// dialogue without another word (not even QUIT).
//
// The server is another program, so three things keep it from holding or
// steering the engine: every wait (connect, each send, each reply) ends after
// the time-out, so a silent server cannot hold its caller for ever; a
// reply is read into a fixed buffer with one bounded receive; and body lines
// that begin with "." go out with one more ".", so no body can end the DATA
// section early and have its remaining lines taken as commands.
//
// The caller's text must not steer the server either. SMTP knows only CRLF
// as a line end: a server un-stuffs dots on CRLF lines alone, and servers
// guarding against smuggled messages refuse a bare LF or CR. So every line
// end of the body (CRLF, LF or CR alone) goes out as CRLF before the dots are
// stuffed, and an address, name, subject or message id holding a CR or LF is
// refused before any connection: it would end its command or header line
// early and start one of the caller's choosing.
#include "obmail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "oblog.h"
#include "obrix.h"
#include "resolver.h"
#include "unique_fd.h"

namespace obrix {

const char kMailerHeader[] = "X-Mailer: VEZAR V1.0\r\n";

namespace {

constexpr char kUnit[] = "./obmail";
constexpr size_t kLineSize = 1024;   // a command or header line, line end included
constexpr size_t kReplySize = 1024;  // one reply
constexpr size_t kHostNameMax = 64;  // the local host name announced for a bare sender
constexpr size_t kSendSize = 4096;   // bytes gathered for one send

std::atomic<uint16_t> g_port{kMailPort};
std::atomic<int> g_timeout_ms{kMailTimeoutMs};

// Waits until `fd` is ready for `events`: 0, ETIMEDOUT, or poll's error. A
// ready error or hang-up counts as ready: the call that follows reports it.
int await_ready(int fd, short events) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n > 0) return 0;
    if (n == 0) {
      errno = ETIMEDOUT;
      return ETIMEDOUT;
    }
    if (errno != EINTR) return errno;
  }
}

// A dotted address is used as written; only a name goes to the resolver, so
// a server without a reverse name can still be reached by its address.
int server_address(const char* server, in_addr* addr) noexcept {
  if (server[0] >= '0' && server[0] <= '9' && std::strchr(server, '.') != nullptr &&
      ::inet_aton(server, addr) != 0) {
    return 0;
  }
  uint32_t found = 0;
  if (const int rc = ob_resolver().forward(server, &found); rc != 0) return rc;
  addr->s_addr = found;
  return 0;
}

// Connects the non-blocking `fd` within the time-out: 0 or the error number.
int connect_within(int fd, in_addr addr) noexcept {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(g_port.load());
  peer.sin_addr = addr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (const int rc = await_ready(fd, POLLOUT); rc != 0) return rc;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

std::string_view text_of(const char* p) { return p != nullptr ? p : ""; }

// A piece of a line: fixed text is kept whole, a field (absent: empty) is cut to fit.
struct Piece {
  Piece(std::string_view t, bool f = true) noexcept : text(t), field(f) {}
  Piece(const char* t) noexcept : Piece(text_of(t)) {}
  std::string_view text;
  bool field;
};
Piece fixed(std::string_view text) noexcept { return {text, false}; }

// Builds the pieces and the line end into `out`, cutting the fields in order
// so that the whole line fits the buffer.
std::string_view build_line(std::array<char, kLineSize>& out, std::initializer_list<Piece> pieces) {
  size_t fixed_size = 2;  // "\r\n"
  for (const Piece& p : pieces)
    if (!p.field) fixed_size += p.text.size();
  size_t room = kLineSize - 1 > fixed_size ? kLineSize - 1 - fixed_size : 0;
  size_t used = 0;
  for (const Piece& p : pieces) {
    size_t n = p.text.size();
    if (p.field) {
      n = std::min(n, room);
      room -= n;
    }
    n = std::min(n, kLineSize - 3 - used);  // fixed text too long for any line is cut last
    std::memcpy(out.data() + used, p.text.data(), n);
    used += n;
  }
  std::memcpy(out.data() + used, "\r\n", 2);
  return {out.data(), used + 2};
}

// Bytes bound for the server, gathered in a fixed buffer and sent when it
// fills or a reply is awaited: a command goes out in one send, and the header
// and a body of many short lines in a few.
class Outbox {
 public:
  explicit Outbox(int fd) noexcept : fd_(fd) {}
  // 0, or the result of the send that failed.
  int put(std::string_view text) noexcept {
    while (!text.empty()) {
      if (used_ == buffer_.size()) {
        if (const int rc = flush(); rc != 0) return rc;
      }
      const size_t n = std::min(text.size(), buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, text.data(), n);
      used_ += n;
      text.remove_prefix(n);
    }
    return 0;
  }
  int flush() noexcept {
    const size_t n = std::exchange(used_, 0);
    return send_bytes(fd_, buffer_.data(), n, 0);
  }

 private:
  int fd_;
  std::array<char, kSendSize> buffer_;
  size_t used_ = 0;
};

// The dialogue's moves on one connection; each returns 0 or the result that
// ends the dialogue.
class Dialogue {
 public:
  explicit Dialogue(int fd) noexcept : fd_(fd), out_(fd) {}

  int send(std::string_view text) noexcept { return out_.put(text); }
  int send(std::initializer_list<Piece> pieces) noexcept {
    std::array<char, kLineSize> line;
    return send(build_line(line, pieces));
  }
  // Sends what is gathered, then reads the reply to it.
  int expect(const char* code) noexcept {
    if (const int rc = out_.flush(); rc != 0) return rc;
    std::array<char, kReplySize> reply;
    return receive_reply(fd_, reply.data(), reply.size(), 0, code);
  }
  // "Label: value (name)": the display name only when there is one.
  int header(std::string_view label, const char* value, const char* name) noexcept {
    if (name == nullptr) return send({fixed(label), text_of(value)});
    return send({fixed(label), text_of(value), fixed(" ("), name, fixed(")")});
  }
  // The body's lines and the end of the data. Each line ends in CRLF, whether
  // the caller ended it with CRLF, LF or CR, or not at all (the last line);
  // so the lone "." that ends the data always follows a line end, and a body
  // that already ends its last line gets no blank line added. A line
  // beginning with "." gets another, which the server takes off again.
  int body(std::string_view text) noexcept {
    int rc = 0;
    while (rc == 0 && !text.empty()) {
      const std::string_view line = text.substr(0, text.find_first_of("\r\n"));
      if (line.starts_with('.')) rc = send(".");
      if (rc == 0) rc = send(line);
      if (rc == 0) rc = send("\r\n");
      text.remove_prefix(line.size());
      if (!text.empty()) text.remove_prefix(text.starts_with("\r\n") ? 2 : 1);
    }
    return rc == 0 ? send(".\r\n") : rc;
  }

 private:
  int fd_;
  Outbox out_;
};

int dialogue(const MailMessage& m) noexcept {
  // The connection, closed on every way out of the dialogue.
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.get() < 0) return errno;
  // The dialogue gathers what it sends and sends it whole before each wait
  // for a reply; holding back a small send until the server acknowledges the
  // one before (Nagle) would only wait out its delayed acknowledgement.
  const int one = 1;
  (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  in_addr addr{};
  if (const int rc = server_address(m.server, &addr); rc != 0) return rc;
  if (const int rc = connect_within(sock.get(), addr); rc != 0) return rc;
  Dialogue d(sock.get());
  if (const int rc = d.expect("220"); rc != 0) return rc;

  char host[kHostNameMax + 1] = "";
  (void)::gethostname(host, kHostNameMax);  // a longer name arrives cut, which is what is wanted
  host[kHostNameMax] = '\0';
  char date[128];
  // Without a date the header goes out empty rather than with whatever a
  // failed strftime left in the buffer.
  if (mail_date_text(std::time(nullptr), date, sizeof date) == 0) date[0] = '\0';
  const bool bare_sender = std::strchr(m.from, '@') == nullptr;

  // Each step: what to send, and the reply code to expect after it (null: none).
  auto step = [&d](int sent, const char* code) noexcept {
    if (sent != 0 || code == nullptr) return sent;
    return d.expect(code);
  };
  int rc = step(d.send("HELO VERadEvivod\r\n"), "250");
  if (rc == 0)
    rc = step(bare_sender ? d.send({fixed("MAIL FROM: <"), m.from, fixed("@"), host, fixed(">")})
                          : d.send({fixed("MAIL FROM: <"), m.from, fixed(">")}),
              "250");
  if (rc == 0) rc = step(d.send({fixed("RCPT TO: <"), m.to, fixed(">")}), "25");
  if (rc == 0 && m.cc != nullptr) rc = step(d.send({fixed("RCPT TO: <"), m.cc, fixed(">")}), "25");
  if (rc == 0) rc = step(d.send("DATA\r\n"), "354");
  if (rc == 0) rc = d.send({fixed("Date: "), date});
  if (rc == 0) rc = d.send(kMailerHeader);
  if (rc == 0 && m.message_id != nullptr) rc = d.send({fixed("Message-ID: "), m.message_id});
  if (rc == 0) rc = d.header("To: ", m.to, m.to_name);
  if (rc == 0 && m.cc != nullptr) rc = d.header("Cc: ", m.cc, m.cc_name);
  if (rc == 0) rc = d.header("From: ", m.from, m.from_name);
  if (rc == 0 && m.reply_to != nullptr) rc = d.header("Reply-To: ", m.reply_to, m.reply_to_name);
  if (rc == 0) rc = d.send({fixed("Subject: "), m.subject});
  if (rc == 0) rc = d.send("\r\n");
  if (rc == 0) rc = step(d.body(m.body), "250");
  if (rc == 0) rc = step(d.send("QUIT\r\n"), "221");
  return rc;
}

// Whether a field that goes into a command or header line holds a line end.
bool breaks_a_line(const MailMessage& m) noexcept {
  for (const char* field : {m.from, m.from_name, m.to, m.to_name, m.reply_to, m.reply_to_name, m.cc,
                            m.cc_name, m.message_id, m.subject}) {
    if (text_of(field).find_first_of("\r\n") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

int judge_reply(std::string_view reply, std::string_view expected) noexcept {
  while (!reply.empty()) {
    const size_t end = reply.find('\n');
    const std::string_view line = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    if (line.size() < 4 || line[3] != ' ') continue;
    if (line.starts_with(expected)) return 0;
    int code = 0;
    for (size_t i = 0; i < 3 && line[i] >= '0' && line[i] <= '9'; ++i)
      code = code * 10 + (line[i] - '0');
    return code > 0 ? -code : -1;  // "000" would otherwise read as success
  }
  return -1;
}

void set_mail_port(uint16_t port) noexcept { g_port = port; }
void set_mail_timeout_ms(int milliseconds) noexcept { g_timeout_ms = milliseconds; }

int last_system_error() noexcept { return errno; }

int send_bytes(int socket, const char* bytes, size_t length, int flags) noexcept {
  while (length > 0) {
    const ssize_t n = ::send(socket, bytes, length, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_system_error();
      if (const int rc = await_ready(socket, POLLOUT); rc != 0) return rc;
    }
  }
  return 0;
}

int receive_reply(int socket, char* buffer, size_t size, int flags, const char* expected) noexcept {
  if (size < 2) return -1;
  if (const int rc = await_ready(socket, POLLIN); rc != 0) return rc;
  ssize_t n;
  do n = ::recv(socket, buffer, size - 1, flags);
  while (n < 0 && errno == EINTR);
  if (n < 0) return last_system_error();
  buffer[n] = '\0';
  return judge_reply({buffer, static_cast<size_t>(n)}, text_of(expected));
}

size_t mail_date_text(time_t when, char* out, size_t size) noexcept {
  tm local{};
  if (::localtime_r(&when, &local) == nullptr || size == 0) return 0;
  const size_t n = std::strftime(out, size, "%a, %d %b %Y %H:%M:%S %Z", &local);
  if (n == 0) return 0;
  // Minutes west of Greenwich, daylight saving included.
  const long west = -local.tm_gmtoff / 60;
  const int hours = static_cast<int>(-west / 60);
  // The minutes carry no sign of their own: five and a half hours east is
  // 0530 (the sign is the hours').
  const int minutes = static_cast<int>(west < 0 ? -west % 60 : west % 60);
  const int written = std::snprintf(out + n, size - n, " %2.2d%2.2d", hours, minutes);
  if (written < 0 || static_cast<size_t>(written) >= size - n) return 0;
  return n + static_cast<size_t>(written);
}

int send_mail_message(const MailMessage* message) noexcept {
  if (message == nullptr || message->server == nullptr || message->from == nullptr ||
      message->to == nullptr || message->subject == nullptr || message->body == nullptr) {
    return EINVAL;
  }
  if (breaks_a_line(*message)) return OBERRINVALID;
  return dialogue(*message);
}

}  // namespace obrix

using namespace obrix;

int OB_SendMail(const char* to, const char* cc, const char* from, const char* server,
                const char* text) OB_NOEXCEPT {
  if (to == nullptr || from == nullptr || server == nullptr) return 1;
  log_unit_line(kUnit, "OB_SendMail");
  MailMessage m{};
  m.server = server;
  m.from = from;
  m.to = to;
  m.cc = cc;
  m.subject = "Obrix Status";
  m.body = text_of(text).data();
  // Refused before the log lines too, where the same line ends would forge
  // lines of the engine log. Not sent, so 0: a host that takes any non-zero
  // result for "sent" must not read a refusal as one.
  if (breaks_a_line(m)) {
    log_detail("Email refused: an address holds a line break.");
    return 0;
  }
  log_detail_text("Mail Server: ", server);
  log_detail_text("Sender: ", from);
  log_detail_text("Recipient: ", to);
  log_detail_text("Message: ", m.body);
  if (cc != nullptr) log_detail_text("Recipient: ", cc);
  if (send_mail_message(&m) != 0) return 0;
  log_detail("Email Message Sent.");
  return 1;
}
