// The category server client ("./obcatserv").
//
// A host names a remote server; the categoriser then asks it about URLs, one
// text line per question ("<url>\n") and one line per answer
// ("A 12 4 S1/P\n": letter, result code, category number, hit text). The TCP
// connection is opened on the first question and kept until a send or a read
// fails; the next question then connects anew.
//
// Several workers categorise on one service at once, so a question holds the
// service's srv_lock from connect to the end of the reply: exchanges never
// interleave on the socket, and the socket and connected flag change only
// under it.
//
// A question has one deadline, the service's time-out (5 seconds) from its
// start, and everything it waits for counts against it: the lock, while
// another question holds it; the connect; each send and each read. The
// socket is non-blocking and every wait is a poll bounded by what is left,
// so a server that accepts and never answers, or answers a byte at a time,
// costs one time-out and no more.
//
// A server that hangs would still hold every worker whose request needs it,
// one time-out each, and the requests that never need it would wait for a
// free worker behind them. So the service's breaker (breaker.h) lets only
// kServerQuestionsAtOnce questions wait at once and refuses the rest, and after a
// question times out refuses every question for kServerDownMs, then lets one
// through to see whether the server answers again. A refused question fails
// at once with OBERRCATSERVER, as one that timed out does. A question that runs out of time fails
// with OBERRCATSERVER and closes the connection (a late reply would
// otherwise be taken as the next question's answer). Questions waiting for
// the lock behind a stalled one fail at their own deadlines rather than each
// waiting out the one before it, so a server that stops answering delays a
// request by one time-out, not by one per request queued ahead of it.
//
// The server is another program, so nothing it sends is trusted: the reply is
// read into a fixed buffer and parsed by a bounded reader (no "%s" into a
// fixed field). Three things keep one bad exchange from spoiling the next:
// a URL holding a carriage return or line feed is never sent, since it would
// be two questions on the wire and every later answer would belong to the
// question before it; a reply cut at the buffer's size leaves the rest of its
// line unread, so that connection is dropped rather than have the rest taken
// as the next answer; and sends use MSG_NOSIGNAL, so a server that went away
// is an error and a reconnect, never a SIGPIPE that ends the daemon.
#include "obcatserv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "oblog.h"
#include "resolver.h"
#include "service.h"
#include "text.h"
#include "unique_fd.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obcatserv";

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_of(const OB_SERVICE& service) noexcept {
  return Clock::now() +
         std::chrono::milliseconds(service.srv_timeout_ms.load(std::memory_order_relaxed));
}

// Waits until `fd` is ready for `events` (or has an error to report):
// false once `deadline` has passed first.
bool wait_ready(int fd, short events, Clock::time_point deadline) noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Sends all of `text` with `flags` by `deadline`, retrying short and
// interrupted sends and waiting while the socket's buffer is full.
int send_all(int fd, std::string_view text, int flags, Clock::time_point deadline) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return -1;
      continue;
    }
    if (n <= 0) return -1;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Connects without waiting past `deadline`; the socket is left non-blocking.
int connect_until(OB_SERVICE* service, Clock::time_point deadline) noexcept
    REQUIRES(service->srv_lock) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP));
  if (sock.get() < 0) return -1;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(service->srv_port);
  server.sin_addr.s_addr = service->srv_addr;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    int error = 0;
    socklen_t size = sizeof error;
    if (!wait_ready(sock.get(), POLLOUT, deadline) ||
        ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return -1;
    }
  }
  const int on = 1;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  service->srv_socket = sock.release();
  service->srv_flags |= kServerConnected;
  return 0;
}

void drop_connection(OB_SERVICE& service) noexcept REQUIRES(service.srv_lock) {
  ::close(service.srv_socket);
  service.srv_socket = -1;
  service.srv_flags &= ~kServerConnected;
}

enum class ReplyEnd {
  kLineFeed,  // the reply is the line before its line feed
  kCut,       // the buffer filled without one: the reply is its first size - 1 characters
  kFailed,    // end of stream, a read error or the deadline before either
};

struct RawReply {
  ReplyEnd end;
  std::string_view text;  // into the caller's buffer
};

// Reads one reply by `deadline`, appending each read to what came before.
RawReply read_reply(int fd, std::array<char, kServerReplySize>& buffer,
                    Clock::time_point deadline) noexcept {
  size_t filled = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline)) return {ReplyEnd::kFailed, {}};
      continue;
    }
    if (n <= 0) return {ReplyEnd::kFailed, {}};
    const void* line_feed = std::memchr(buffer.data() + filled, '\n', static_cast<size_t>(n));
    filled += static_cast<size_t>(n);
    if (line_feed != nullptr) {
      return {ReplyEnd::kLineFeed,
              {buffer.data(),
               static_cast<size_t>(static_cast<const char*>(line_feed) - buffer.data())}};
    }
    if (filled == buffer.size()) return {ReplyEnd::kCut, {buffer.data(), buffer.size() - 1}};
  }
}

// One whole exchange under srv_lock, all of it by the question's deadline:
// wait for the lock, connect when needed, send the question, read the reply
// into `buffer`. A failed exchange leaves the connection closed, and so does
// a cut reply, whose unread rest would otherwise be taken for the next
// question's answer. A question that never got the lock leaves the
// connection to the one that holds it.
RawReply exchange(OB_SERVICE* service, std::string_view url, Clock::time_point deadline,
                  std::array<char, kServerReplySize>& buffer) noexcept {
  if (!service->srv_lock.lock_until(deadline)) return {ReplyEnd::kFailed, {}};
  TimedMutexLock guard(service->srv_lock, AdoptLock());
  if ((service->srv_flags & kServerConnected) == 0 && connect_until(service, deadline) != 0) {
    return {ReplyEnd::kFailed, {}};
  }
  const int fd = service->srv_socket;
  // MSG_MORE: the URL and its line feed leave in one segment, rather than the
  // line feed waiting for the server's delayed acknowledgement of the URL.
  if (send_all(fd, url, MSG_MORE, deadline) != 0 || send_all(fd, "\n", 0, deadline) != 0) {
    drop_connection(*service);
    return {ReplyEnd::kFailed, {}};
  }
  const RawReply reply = read_reply(fd, buffer, deadline);
  if (reply.end != ReplyEnd::kLineFeed) drop_connection(*service);
  return reply;
}

[[nodiscard]] OB_RC configure(OB_SERVICE* service, const char* host, uint16_t port) noexcept {
  uint32_t addr = 0;
  bool resolved = false;
  if (host != nullptr && host[0] >= '0' && host[0] <= '9') {
    addr = inet_addr(host);  // a dotted address is taken as written, without the resolver
    resolved = true;
  } else if (host != nullptr) {
    resolved = ob_resolver().forward(host, &addr) == 0;
  }
  TimedMutexLock guard(service->srv_lock);
  service->srv_port = port;  // kept even when the name does not resolve
  if (!resolved) return OBERRDNS;
  // An open connection stays in use until it fails; the next one goes here.
  service->srv_addr = addr;
  service->srv_flags |= kServerConfigured;
  return OBERROK;
}

}  // namespace

int connect_category_server(OB_SERVICE* service) {
  return connect_until(service, deadline_of(*service));
}

int send_question(int socket, const char* text) {
  return send_all(socket, text, 0, Clock::now() + std::chrono::milliseconds(kServerTimeoutMs));
}

OB_RC parse_server_reply(std::string_view reply, ServerReply* out) {
  *out = ServerReply{};
  reply = reply.substr(0, reply.find('\0'));  // the line is text: it ends at a NUL
  if (reply.empty()) return OBERRINVALID;
  out->letter = reply[0];
  if (out->letter != 'A' && out->letter != 'D') return OBERRINVALID;
  // The fields are read the way "%c %d %ld %s" would, but bounded: a number
  // is blanks, an optional sign and decimal digits; a word is blanks and the
  // characters up to the next blank.
  std::string_view fields = reply.substr(1);
  constexpr int64_t kMinInt32 = std::numeric_limits<int32_t>::min();
  int64_t code = 0;
  int64_t categories = 0;
  // The category number is meant as a signed 32-bit word; the same word
  // written unsigned is taken too. Anything wider is not a category word.
  if (next_number(fields, kMinInt32, std::numeric_limits<int32_t>::max(), code) !=
          NumberRead::kRead ||
      next_number(fields, kMinInt32, std::numeric_limits<uint32_t>::max(), categories) !=
          NumberRead::kRead) {
    return OBERRINVALID;
  }
  out->code = static_cast<int32_t>(code);
  out->categories = static_cast<uint32_t>(categories);  // a negative number's bit pattern
  copy_truncated(out->hit, next_word(fields));
  return OBERROK;
}

OB_RC ask_category_server(OB_SERVICE* service, OB_TYPES* types, const char* url, char* hit) {
  const std::string_view question(url);
  if (question.find_first_of("\r\n") != std::string_view::npos) return OBERRINVALID;
  BreakerPass pass(service->srv_breaker,
                   std::chrono::milliseconds(service->srv_down_ms.load(std::memory_order_relaxed)));
  if (!pass) return OBERRCATSERVER;
  std::array<char, kServerReplySize> buffer;
  const Clock::time_point deadline = deadline_of(*service);
  const RawReply raw = exchange(service, question, deadline, buffer);
  if (raw.end == ReplyEnd::kFailed) {
    // A refused connection or a reset fails at once and says nothing of the
    // server's health; a question still unanswered at its deadline does.
    if (Clock::now() >= deadline) pass.timed_out();
    return OBERRCATSERVER;
  }
  ServerReply reply;
  if (parse_server_reply(raw.text, &reply) != OBERROK) return OBERRINVALID;
  if (reply.code == static_cast<int32_t>(OBFOUND)) {
    OB_BitToType(types, reply.categories, 0);
    if (hit != nullptr) copy_truncated(hit, kHitTextSize, reply.hit);
  }
  return static_cast<OB_RC>(reply.code);
}

}  // namespace obrix

using namespace obrix;

OB_RC OB_CategoryServer(OB_SERVICE* service, const char* host, uint16_t port,
                        int /*flag: accepted, no effect*/) OB_NOEXCEPT {
  log_unit_line(kUnit, "OB_CategoryServer");
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = configure(service, host, port);
  return ob_returned(kUnit, "OB_CategoryServer", rc);
}
