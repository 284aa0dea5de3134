// Tests of the status mail client: the SMTP dialogue against scripted servers
// on 127.0.0.1 (each on a port the kernel chose), the Date header's zone
// offset, and delivery through a real SMTP server (python3-aiosmtpd) when the
// machine has one. Nothing here sleeps: servers and client meet through their
// sockets, and the real server is awaited through its own "listening" line.
#include "obmail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linereader.h"
#include "obrix.h"
#include "test_resolver.h"
#include "unique_fd.h"

namespace obrix {

namespace {

namespace fs = std::filesystem;

// A listening socket on 127.0.0.1, on a port the kernel chose.
class Listener {
 public:
  // Binds with sin_port left zero, which asks the kernel for a free port, then reads the choice
  // back with getsockname. A failure is only recorded through ADD_FAILURE, since a constructor
  // cannot use the ASSERT macros; the object then still exists, and its port may be 0.
  explicit Listener(int backlog = 4) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
      ADD_FAILURE() << "no listening socket: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  int fd() const { return fd_.get(); }
  uint16_t port() const { return port_; }
  // Whether a client is waiting to be accepted.
  bool has_client() const {
    // A listening socket polls readable once a finished connection waits in its queue. The zero
    // timeout makes this a plain look, and since nothing is accepted here, one early caller keeps
    // the answer true for later checks on the same Listener.
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// What a scripted server says: its greeting, and its reply to each command by
// verb ("." answers the end of the data). A verb without a reply gets none.
struct Script {
  std::string greeting = "220 test.local ready\r\n";
  // A test overrides single entries to change one answer. Replacing the whole map with an empty
  // one gives a server that stays mute after its greeting.
  std::map<std::string, std::string> replies = {
      {"HELO", "250 hello\r\n"}, {"MAIL", "250 ok\r\n"},  {"RCPT", "250 ok\r\n"},
      {"DATA", "354 go on\r\n"}, {".", "250 queued\r\n"}, {"QUIT", "221 bye\r\n"}};
};

// Serves one client on a thread as the script says, keeping everything the
// client sent (wire) and the data section as a server delivers it (dots
// un-stuffed), until the client closes.
class ScriptedServer {
 public:
  // The thread starts inside the initializer list and uses script_, listener_, wire_ and data_ at
  // once, so these must be constructed before it. The port is already bound and listening by then,
  // and a client may connect before accept is reached.
  explicit ScriptedServer(Script script = {})
      : script_(std::move(script)), thread_([this] { serve(); }) {}
  // Joins before the members go away. The thread ends only when a client has connected and closed
  // again, so a test that creates a server and never calls it would hang here.
  ~ScriptedServer() { finish(); }
  uint16_t port() const { return listener_.port(); }
  // Joining first makes the thread's writes visible and final, which is why wire_ and data_ need
  // no lock. Call it after send_mail_message has returned; before that, nobody may ever close the
  // connection being waited for.
  const std::string& wire() {
    finish();
    return wire_;
  }
  const std::string& data() {
    finish();
    return data_;
  }

 private:
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  void say(int fd, const std::string& text) {
    // MSG_NOSIGNAL keeps a client that has already hung up from killing the whole test process
    // with SIGPIPE. Empty text sends nothing, which is how a silent greeting is made.
    if (!text.empty()) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  void serve() {
    UniqueFd client(::accept(listener_.fd(), nullptr, nullptr));
    say(client.get(), script_.greeting);
    std::string pending;
    bool in_data = false;
    char buffer[4096];
    // Ends on 0, when the client closes, and on -1, which also covers a failed accept.
    for (ssize_t n; (n = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0;) {
      wire_.append(buffer, static_cast<size_t>(n));
      pending.append(buffer, static_cast<size_t>(n));
      // TCP keeps no message borders, so one receive may hold several lines or part of one.
      // Complete lines are taken off the front, and an unfinished rest stays in pending for the
      // next receive.
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (in_data && line != ".") {
          // Undoes dot-stuffing by dropping one leading dot: "..two" is stored as ".two". A line
          // that is exactly "." never gets here, because it ends the data.
          data_ += (line.starts_with(".") ? line.substr(1) : line) + "\r\n";
          continue;
        }
        // The first four characters name the command, so "MAIL FROM: <a>" looks up "MAIL". While
        // in_data is set, only the lone dot reaches this line, and it gets the reply listed under
        // ".".
        const std::string verb = in_data ? "." : line.substr(0, 4);
        in_data = false;
        auto reply = script_.replies.find(verb);
        if (reply == script_.replies.end()) continue;
        // Only a 354 reply opens the data section. After a refusal to DATA, further lines are
        // still read as commands.
        in_data = verb == "DATA" && reply->second.starts_with("354");
        say(client.get(), reply->second);
      }
    }
  }

  Script script_;
  Listener listener_;
  std::string wire_, data_;
  // Declared last so that it is initialized after everything serve() touches; moving it up would
  // let the thread run on members not yet constructed.
  std::thread thread_;
};

// The search resumes one character after each hit, so overlapping occurrences count separately.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string local_host_name() {
  // One byte more than gethostname may fill, and zeroed, so the name is terminated even if it had
  // to be cut.
  char host[65] = "";
  (void)::gethostname(host, 64);
  return host;
}

// Port and time-out are process-wide, so each test starts with a short time-out and TearDown puts
// both defaults back; a test may change either without affecting the next.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mail_timeout_ms(10'000);  // a broken case fails in seconds, not hangs
    // Name look-ups answered here: "mail.test" is 127.0.0.1, nothing else exists.
    resolver_.addresses["mail.test"] = htonl(INADDR_LOOPBACK);
  }
  void TearDown() override {
    set_mail_port(kMailPort);
    set_mail_timeout_ms(kMailTimeoutMs);
  }
  static MailMessage notice(const char* body = "all is well") {
    // Value-initialization nulls the fields not set below, and null means absent to the mailer.
    // The record only borrows its pointers, so a body passed in must outlive the send.
    MailMessage m{};
    m.server = "127.0.0.1";
    m.from = "admin@example.org";
    m.to = "ops@example.org";
    m.subject = "Obrix Status";
    m.body = body;
    return m;
  }
  static int send_to(ScriptedServer& server, const MailMessage& m) {
    set_mail_port(server.port());
    return send_mail_message(&m);
  }
  TestResolver resolver_;
};

TEST_F(MailTest, SpeaksTheWholeDialogueWithEveryField) {
  ScriptedServer server;
  MailMessage m = notice();
  m.from_name = "Obrix";
  m.to_name = "Ops";
  m.cc = "backup@example.org";
  m.cc_name = "Backup";
  m.reply_to = "help@example.org";
  m.reply_to_name = "Help desk";
  m.message_id = "<1@example.org>";
  ASSERT_EQ(send_to(server, m), 0);

  // A copy, because the date line is rewritten below.
  std::string wire = server.wire();
  // The Date line depends on the clock and zone, so its shape is checked here and then replaced by
  // fixed text, which lets the rest of the dialogue be compared byte for byte. The offset may
  // carry a minus but no plus, as mail_date_text writes it.
  const std::regex date(
      "\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} \\S+ "
      "-?\\d{4}\r\n");
  EXPECT_TRUE(std::regex_search(wire, date)) << wire;
  wire = std::regex_replace(wire, date, "\r\nDate: (now)\r\n");
  EXPECT_EQ(wire,
            "HELO VERadEvivod\r\n"
            "MAIL FROM: <admin@example.org>\r\n"
            "RCPT TO: <ops@example.org>\r\n"
            "RCPT TO: <backup@example.org>\r\n"
            "DATA\r\n"
            "Date: (now)\r\n"
            "X-Mailer: VEZAR V1.0\r\n"
            "Message-ID: <1@example.org>\r\n"
            "To: ops@example.org (Ops)\r\n"
            "Cc: backup@example.org (Backup)\r\n"
            "From: admin@example.org (Obrix)\r\n"
            "Reply-To: help@example.org (Help desk)\r\n"
            "Subject: Obrix Status\r\n"
            "\r\n"
            "all is well\r\n.\r\n"
            "QUIT\r\n");
}

TEST_F(MailTest, AnnouncesABareSenderWithTheLocalHostAndLeavesOutWhatIsAbsent) {
  ScriptedServer server;
  MailMessage m = notice();
  m.from = "vetter";
  ASSERT_EQ(send_to(server, m), 0);
  const std::string& wire = server.wire();
  // A sender without "@" gets the local host name in the envelope only; the From header checked
  // below keeps the bare "vetter".
  EXPECT_NE(wire.find("MAIL FROM: <vetter@" + local_host_name() + ">\r\n"), std::string::npos);
  EXPECT_EQ(count(wire, "RCPT TO:"), 1u);
  EXPECT_NE(wire.find("\r\nTo: ops@example.org\r\nFrom: vetter\r\nSubject: Obrix Status\r\n"),
            std::string::npos)
      << wire;
  for (const char* absent : {"Cc:", "Reply-To:", "Message-ID:"})
    EXPECT_EQ(wire.find(absent), std::string::npos) << absent;
}

TEST_F(MailTest, JudgesTheServersReplies) {
  struct Case {
    const char* what;
    const char* greeting;
    const char* rcpt_reply;
    int result;
    bool quit_sent;
  };
  // The last two rows guard the result's meaning. Negating the code of "000 ready" would give 0,
  // which callers read as sent, so a final line without a usable code must give -1. In the
  // multi-line row, "220-" lines are passed over and "220 ready" decides.
  const Case cases[] = {
      {"251 accepted for a recipient", "220 ready\r\n", "251 will forward\r\n", 0, true},
      {"refused recipient", "220 ready\r\n", "550 no such user\r\n", -550, false},
      {"multi-line greeting in one piece", "220-first\r\n220-second\r\n220 ready\r\n", "250 ok\r\n",
       0, true},
      {"greeting whose final line never comes", "220-first part\r\n", "250 ok\r\n", -1, false},
      {"refusing greeting", "554 go away\r\n", "250 ok\r\n", -554, false},
      {"final line without a number", "abc ready\r\n", "250 ok\r\n", -1, false},
      {"final line of zeros", "000 ready\r\n", "250 ok\r\n", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    script.greeting = c.greeting;
    script.replies["RCPT"] = c.rcpt_reply;
    ScriptedServer server(script);
    EXPECT_EQ(send_to(server, notice()), c.result);
    // A dialogue that breaks off closes the connection without QUIT. Had the client kept it open,
    // wire() would not return.
    EXPECT_EQ(server.wire().find("QUIT") != std::string::npos, c.quit_sent) << server.wire();
  }
}

TEST_F(MailTest, StuffsDotsSoTheBodyArrivesWholeAndInjectsNothing) {
  ScriptedServer server;
  // Each line that starts with a dot must gain one: "." travels as ".." and "..two dots" as
  // "...two dots". Without that, the second line would end the data, and the MAIL FROM line after
  // it would be taken as a command.
  const char body[] =
      ".starts with a dot\r\n"
      ".\r\n"
      "MAIL FROM: <intruder@example.org>\r\n"
      "..two dots\r\n"
      ".";
  ASSERT_EQ(send_to(server, notice(body)), 0);
  const std::string& wire = server.wire();
  EXPECT_NE(wire.find("\r\n\r\n..starts with a dot\r\n..\r\nMAIL FROM: <intruder@example.org>\r\n"
                      "...two dots\r\n..\r\n.\r\nQUIT\r\n"),
            std::string::npos)
      << wire;
  EXPECT_EQ(count(wire, "MAIL FROM:"), 2u);  // the sender's, and the body's line as data
  // The same body seen from the receiving side: after un-stuffing it equals the original, plus the
  // CRLF that closes its unterminated last line.
  EXPECT_TRUE(server.data().ends_with("Subject: Obrix Status\r\n\r\n" + std::string(body) + "\r\n"))
      << server.data();
}

TEST_F(MailTest, EndsEveryBodyLineWithCrlfBeforeStuffingDots) {
  struct Case {
    const char* what;
    std::string body;
    std::string sent;  // what follows the header's blank line, end of data included
  };
  // A CR and an LF directly after it form one line end; in the other order they are two, so
  // "a\n\rb" gains an empty line. A last line without an end receives one, while a body that
  // already ends in one gets no extra. An empty body sends just the closing dot.
  const Case cases[] = {
      {"bare LF", "a\nb", "a\r\nb\r\n.\r\n"},
      {"bare CR", "a\rb", "a\r\nb\r\n.\r\n"},
      {"CRLF stays one line end", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"LF then CR is two line ends", "a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
      {"CR then CRLF is two line ends", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"blank lines kept", "\n\na\n\n", "\r\n\r\na\r\n\r\n.\r\n"},
      {"final bare CR", "x\r", "x\r\n.\r\n"},
      {"empty body", "", ".\r\n"},
      {"dots after each kind of line end", ".\n.a\r..b\r\n.", "..\r\n..a\r\n...b\r\n..\r\n.\r\n"},
      {"dots inside or ending a line stay", "a.b\n x.\n", "a.b\r\n x.\r\n.\r\n"},
      {"long line, then a dot line", std::string(5000, 'x') + "\n.\n",
       std::string(5000, 'x') + "\r\n..\r\n.\r\n"},
  };
  std::string many_dots, many_dots_sent;  // thousands of short lines, over several sends
  // Alternating LF and CR keeps a dot between neighbouring line ends, so no CR and LF can merge
  // into one. The 6,000 bytes of body grow to 12,000 on the wire, so line-end and dot handling
  // must hold across the borders between pieces.
  for (int i = 0; i < 3000; ++i) {
    many_dots += i % 2 == 0 ? ".\n" : ".\r";
    many_dots_sent += "..\r\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    ASSERT_EQ(send_to(server, notice(c.body.c_str())), 0);
    const std::string& wire = server.wire();
    // Subject is the last header, so what follows this text is the body as sent. Comparing the
    // whole remainder also catches stray bytes between the closing dot and QUIT.
    const std::string head = "\r\nSubject: Obrix Status\r\n\r\n";
    const size_t at = wire.find(head);
    ASSERT_NE(at, std::string::npos) << wire;
    EXPECT_EQ(wire.substr(at + head.size()), c.sent + "QUIT\r\n");
  }
  ScriptedServer server;
  ASSERT_EQ(send_to(server, notice(many_dots.c_str())), 0);
  EXPECT_TRUE(server.wire().ends_with("\r\n\r\n" + many_dots_sent + ".\r\nQUIT\r\n"));
}

TEST_F(MailTest, RefusesALineEndInAnAddressNameSubjectOrIdBeforeConnecting) {
  set_mail_timeout_ms(50);  // a case that connects after all fails at once
  Listener nobody_calls;
  set_mail_port(nobody_calls.port());
  // Pointers to members let one loop put each bad value into each single-line field while the rest
  // of the message stays valid.
  const std::pair<const char * MailMessage::*, const char*> fields[] = {
      {&MailMessage::from, "from"},
      {&MailMessage::from_name, "from name"},
      {&MailMessage::to, "to"},
      {&MailMessage::to_name, "to name"},
      {&MailMessage::cc, "cc"},
      {&MailMessage::cc_name, "cc name"},
      {&MailMessage::reply_to, "reply-to"},
      {&MailMessage::reply_to_name, "reply-to name"},
      {&MailMessage::message_id, "message id"},
      {&MailMessage::subject, "subject"},
  };
  for (const auto& [field, name] : fields) {
    // The three values cover CRLF, a bare LF and a bare CR at the very end, since any one of them
    // could end a header or command line early.
    for (const char* value :
         {"ops@example.org\r\nRCPT TO: <more@example.org>", "x\nBcc: more@example.org", "x\r"}) {
      SCOPED_TRACE(std::string(name) + " = " + ::testing::PrintToString(std::string(value)));
      MailMessage m = notice();
      m.*field = value;
      EXPECT_EQ(send_mail_message(&m), OBERRINVALID);
      EXPECT_FALSE(nobody_calls.has_client());
    }
  }

  SCOPED_TRACE("the same message, clean, does call");
  // Proves that the checks above could have failed. The kernel completes the connection from the
  // listen queue without an accept, so connecting succeeds, and the wait for a greeting then runs
  // into the 50 ms limit.
  const MailMessage clean = notice();
  EXPECT_EQ(send_mail_message(&clean), ETIMEDOUT);
  EXPECT_TRUE(nobody_calls.has_client());
}

TEST_F(MailTest, CutsAFieldSoItsLineFitsTheBuffer) {
  ScriptedServer server;
  const std::string subject(3000, 's');
  MailMessage m = notice();
  m.subject = subject.c_str();
  ASSERT_EQ(send_to(server, m), 0);
  const std::string& wire = server.wire();
  const size_t start = wire.find("\r\nSubject: ") + 2;
  const size_t end = wire.find("\r\n", start) + 2;
  // The length counts the line from "Subject: " through its CRLF. With 9 bytes of label and 2 of
  // line end, 1012 of the 3000 characters survive, and the line end itself must not be cut.
  EXPECT_EQ(end - start, 1023u);
}

TEST_F(MailTest, GivesUpOnASilentServerAfterTheTimeOut) {
  set_mail_timeout_ms(50);
  {
    SCOPED_TRACE("server that never greets");
    // The empty greeting sends nothing, so the connection succeeds and the time-out strikes while
    // waiting for the first reply.
    ScriptedServer server(Script{"", {}});
    EXPECT_EQ(send_to(server, notice()), ETIMEDOUT);
  }
  {
    SCOPED_TRACE("server whose queue of connections is full");
    // On Linux a backlog of 0 still admits one finished connection. The fillers take that place,
    // and as nobody accepts, the mailer's own connect stays unanswered, which tests the connect
    // time-out apart from the reply time-out.
    Listener full(0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port());
    // Non-blocking, so that connect returns at once even for a filler the queue has no room for.
    // The array holds the sockets open until the block ends; closing them earlier could change
    // what the mailer meets.
    const UniqueFd fillers[] = {UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)),
                                UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0))};
    for (const UniqueFd& filler : fillers)
      (void)::connect(filler.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    set_mail_port(full.port());
    const MailMessage m = notice();
    EXPECT_EQ(send_mail_message(&m), ETIMEDOUT);
  }
}

TEST_F(MailTest, ReachesTheServerByAddressOrByName) {
  {
    SCOPED_TRACE("dotted address: no look-up at all");
    ScriptedServer server;
    EXPECT_EQ(send_to(server, notice()), 0);
    EXPECT_EQ(resolver_.forward_calls, 0);
  }
  {
    SCOPED_TRACE("name: through the resolver");
    ScriptedServer server;
    MailMessage m = notice();
    m.server = "mail.test";
    EXPECT_EQ(send_to(server, m), 0);
    EXPECT_EQ(resolver_.forward_calls, 1);
  }
  SCOPED_TRACE("unknown name: the resolver's code");
  MailMessage m = notice();
  m.server = "nowhere.test";
  // The look-up fails before any connection, so no server is needed, and the port left over from
  // the block above does not matter.
  EXPECT_EQ(send_mail_message(&m), HOST_NOT_FOUND);
}

TEST_F(MailTest, SendMailReportsSentFailedRefusedOrNothingToDo) {
  {
    ScriptedServer server;
    set_mail_port(server.port());
    EXPECT_EQ(OB_SendMail("ops@example.org", "backup@example.org", "admin@example.org", "127.0.0.1",
                          "restarted"),
              1);
    const std::string& wire = server.wire();
    EXPECT_NE(wire.find("RCPT TO: <backup@example.org>\r\n"), std::string::npos);
    EXPECT_NE(wire.find("Subject: Obrix Status\r\n\r\nrestarted\r\n.\r\n"), std::string::npos);
  }
  {
    Script script;
    script.replies["RCPT"] = "550 no such user\r\n";
    ScriptedServer server(script);
    set_mail_port(server.port());
    // OB_SendMail folds the detailed results into two values: the -550 behind this refusal comes
    // out as plain 0.
    EXPECT_EQ(OB_SendMail("ops@example.org", nullptr, "admin@example.org", "127.0.0.1", "x"), 0);
  }
  Listener nobody_calls;
  set_mail_port(nobody_calls.port());
  const char* a = "ops@example.org";
  const char* f = "admin@example.org";
  const char* s = "127.0.0.1";
  // A missing recipient, sender or server means there is nothing to do and counts as success,
  // returning 1. A broken address below returns 0 instead.
  EXPECT_EQ(OB_SendMail(nullptr, nullptr, f, s, "x"), 1);
  EXPECT_EQ(OB_SendMail(a, nullptr, nullptr, s, "x"), 1);
  EXPECT_EQ(OB_SendMail(a, nullptr, f, nullptr, "x"), 1);
  // An address that would end its line early: refused, so not sent.
  const char* broken = "ops@example.org\r\nDATA";
  EXPECT_EQ(OB_SendMail(broken, nullptr, f, s, "x"), 0);
  EXPECT_EQ(OB_SendMail(a, broken, f, s, "x"), 0);
  EXPECT_EQ(OB_SendMail(a, nullptr, broken, s, "x"), 0);
  // One check covers all six calls above, because a connection made by any of them would still be
  // waiting in the queue.
  EXPECT_FALSE(nobody_calls.has_client());
}

TEST(MailDate, CarriesTheZoneOffset) {
  struct Case {
    const char* tz;
    time_t when;
    const char* date;
  };
  constexpr time_t kWinter = 1736942400;  // 2025-01-15 12:00 UTC
  constexpr time_t kSummer = 1752580800;  // 2025-07-15 12:00 UTC
  // TZ strings count hours west of UTC, the reverse of the printed offset: "CET-1" is one hour
  // east and prints 0100, "EST5" prints -0500. The half-hour zones check the minutes on both sides
  // of UTC: 12:00 less 3:30 gives 08:30 and -0330. The two CET rows differ only in season and so
  // test the daylight-saving shift.
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", kWinter, "Wed, 15 Jan 2025 13:00:00 CET 0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kSummer, "Tue, 15 Jul 2025 14:00:00 CEST 0200"},
      {"EST5", kWinter, "Wed, 15 Jan 2025 07:00:00 EST -0500"},
      {"UTC0", kWinter, "Wed, 15 Jan 2025 12:00:00 UTC 0000"},
      {"IST-5:30", kWinter, "Wed, 15 Jan 2025 17:30:00 IST 0530"},
      {"NST3:30", kWinter, "Wed, 15 Jan 2025 08:30:00 NST -0330"},
  };
  const char* saved = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string old = saved != nullptr ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    char text[128];
    EXPECT_EQ(mail_date_text(c.when, text, sizeof text), std::strlen(c.date));
    EXPECT_STREQ(text, c.date);
  }
  // TZ belongs to the whole process, so later tests need it back. A variable that was not set is
  // removed again rather than left behind empty.
  if (saved != nullptr)
    ::setenv("TZ", old.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// python3-aiosmtpd's server with its Mailbox handler on 127.0.0.1, storing
// what it accepts in a maildir; stopped by its pid.
class RealSmtpServer {
 public:
  // The first Python that has the package: the system's own, where Debian
  // installs it, ahead of whatever "python3" the PATH finds first.
  static const char* python() {
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      const std::string probe =
          std::string(candidate) + " -c 'import aiosmtpd.main, aiosmtpd.handlers' >/dev/null 2>&1";
      // The shell's exit status is 0 only if the interpreter exists and both imports succeed, so a
      // missing python3 and a missing package are both passed over in the same way.
      if (std::system(probe.c_str()) == 0) return candidate;
    }
    return nullptr;
  }
  // Starts the server with its stderr on a pipe and blocks until the log says it is listening. A
  // failure shows only as ready() being false, so callers must check that before sending.
  RealSmtpServer(const char* python, const fs::path& maildir) {
    port_ = Listener().port();  // free a moment ago; the server's own line says if it got it
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string dir = maildir.string();
    // The entries borrow from listen and dir, which live until the constructor returns and so
    // outlast the spawn. The -n flag keeps aiosmtpd from trying to switch to another user, and
    // what follows -c is the handler class and its maildir.
    const char* argv[] = {python,         "-m",   "aiosmtpd",
                          "-n",           "-d",   "-l",
                          listen.c_str(), "-c",   "aiosmtpd.handlers.Mailbox",
                          dir.c_str(),    nullptr};
    int pipe_fds[2];
    // Close-on-exec keeps both original pipe ends out of the child; the copy made onto stderr
    // lacks that flag and stays open. On failure pid_ is still -1 and log_ null, so the destructor
    // has nothing to undo.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // After a failed spawn the content of pid_ is not defined, so it is reset; the read loop and
    // the destructor both rely on a positive value meaning a running child.
    if (posix_spawnp(&pid_, python, &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // Kept open until the end, so that later log lines have a reader.
    log_ = ::fdopen(pipe_fds[0], "r");
    // Once the parent has closed its own write end, a server that dies early, for instance because
    // the port was taken, brings end of file here instead of an endless wait. What it printed is
    // then in said_ for the failure message.
    for (char line[1024]; pid_ > 0 && ob_read_line(log_, line, kFgetsLines);) {
      said_ += line;
      if (std::strstr(line, "Server is listening") != nullptr) {
        ready_ = true;
        break;
      }
    }
  }
  ~RealSmtpServer() {
    // Waiting after the signal reaps the child and ensures it has stopped writing to the maildir
    // before the tests read it. The log is closed only after that.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (log_ != nullptr) std::fclose(log_);
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  FILE* log_ = nullptr;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string said_;
};

// The stored messages, line ends made plain.
std::vector<std::string> stored_messages(const fs::path& maildir) {
  std::vector<std::string> messages;
  // A maildir keeps newly delivered messages in "new", one file each. The directory is listed in
  // no particular order, so callers cannot match messages by position.
  for (const auto& entry : fs::directory_iterator(maildir / "new")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string message = text.str();
    std::erase(message, '\r');
    messages.push_back(std::move(message));
  }
  return messages;
}

TEST(MailRealServer, DeliversNoticesWithAndWithoutCc) {
  const char* python = RealSmtpServer::python();
  if (python == nullptr)
    GTEST_SKIP() << "python3 -m aiosmtpd is not available (Debian package python3-aiosmtpd)";
  const fs::path maildir =
      fs::temp_directory_path() / ("obmail_test_" + std::to_string(::getpid()));
  // Leftovers from an earlier run with the same id would upset the exact message count below.
  fs::remove_all(maildir);
  // Each notice has a body of its own, by which its stored message is found.
  struct Notice {
    const char* cc;
    const char* text;
    const char* rcpt;  // the recipients the server recorded
    const char* body;  // as stored, line ends made plain
  };
  // The stored text must show the line structure of the original. In the last row the bare CRs
  // become line ends, a lone dot stays a line, and "..three" keeps both its dots, so stuffing and
  // un-stuffing cancel out.
  const Notice notices[] = {
      {"backup@example.org", "line one\r\n.\r\nline three", "ops@example.org, backup@example.org",
       "line one\n.\nline three\n"},
      {nullptr, "all is well", "ops@example.org", "all is well\n"},
      {nullptr, "a\n.\nb", "ops@example.org", "a\n.\nb\n"},
      {nullptr, "one\rtwo\r\n\r.\r..three\nfour\r\n", "ops@example.org",
       "one\ntwo\n\n.\n..three\nfour\n"},
  };
  {
    // The inner block ends the server's life before the maildir is read, so no delivery can still
    // be under way.
    RealSmtpServer server(python, maildir);
    ASSERT_TRUE(server.ready()) << server.said();
    set_mail_port(server.port());
    for (const Notice& n : notices) {
      EXPECT_EQ(OB_SendMail("ops@example.org", n.cc, "admin@example.org", "127.0.0.1", n.text), 1)
          << n.text;
    }
    // This test does not use the MailTest fixture, so it must restore the process-wide port
    // itself.
    set_mail_port(kMailPort);
  }
  const std::vector<std::string> messages = stored_messages(maildir);
  // Removed before the assertions, so that a failing one leaves no files behind; the messages are
  // already in memory.
  fs::remove_all(maildir);
  ASSERT_EQ(messages.size(), std::size(notices));

  for (const Notice& n : notices) {
    SCOPED_TRACE(n.body);
    std::string head, body;
    for (const std::string& m : messages) {
      // The first empty line separates headers from body. Later ones belong to the body, as in the
      // last notice.
      const size_t blank = m.find("\n\n");
      if (blank != std::string::npos && m.substr(blank + 2) == n.body) {
        // The added newline in front and the one kept at the end let every header, the first and
        // last included, be searched as "\nName: value\n", which rules out partial matches.
        head = "\n" + m.substr(0, blank + 1);
        body = m.substr(blank + 2);
      }
    }
    // An empty body can stand for "not found" because none of the expected bodies is empty.
    if (body.empty()) {
      ADD_FAILURE() << "no message arrived with this body; they were:\n"
                    << ::testing::PrintToString(messages);
      continue;
    }
    EXPECT_NE(head.find("\nX-MailFrom: admin@example.org\n"), std::string::npos) << head;
    // The server's handler records the envelope recipients here, so this shows that the Cc address
    // was really given as a recipient and not just written into a header.
    EXPECT_NE(head.find(std::string("\nX-RcptTo: ") + n.rcpt + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\nTo: ops@example.org\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("\nCc: backup@example.org\n") != std::string::npos, n.cc != nullptr);
    EXPECT_NE(head.find("\nFrom: admin@example.org\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\nSubject: Obrix Status\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\nX-Mailer: VEZAR V1.0\n"), std::string::npos) << head;
  }
}

}  // namespace

}  // namespace obrix
