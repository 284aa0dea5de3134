// The category server client against a scripted server on 127.0.0.1: naming
// the server (with a test resolver, so nothing queries DNS), the reply parser
// on its own, whole exchanges (replies in parts, cut replies, a server that
// hangs up), the connection's life across questions, refused URLs, questions
// from several threads at once, and the time limit of a question.
//
// The server runs in a thread of its own and answers from a script. Nothing
// waits on a clock but the questions that are meant to run out of time, and
// those are given a short time-out: otherwise the test and the server meet
// only through the socket.
#include "obcatserv.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "list_fixture.h"
#include "test_resolver.h"
#include "text.h"

namespace obrix {

namespace listtest {
namespace {

// ---- The scripted server -----------------------------------------------------

// What the server does with one question line.
struct Answer {
  std::vector<std::string> writes;  // written in turn, each once the client has read the one before
  bool hang_up = false;             // then the connection is closed
};

// One question line as the server read it, and the connection it came on
// (0 for the first accepted).
struct Question {
  std::string text;
  int connection;
  bool operator==(const Question&) const = default;
};

void PrintTo(const Question& q, std::ostream* os) {
  *os << "{\"" << q.text << "\", connection " << q.connection << "}";
}

using Responder = std::function<Answer(const std::string& question)>;

// Plays `answers` in order, one per question; hangs up once they run out.
Responder script(std::vector<Answer> answers) {
  auto next = std::make_shared<size_t>(0);
  return [answers = std::move(answers), next](const std::string&) {
    return *next < answers.size() ? answers[(*next)++] : Answer{{}, true};
  };
}

// Listens on 127.0.0.1 at a port of the system's choosing and answers every
// question line with what the responder says, on one connection at a time.
class ScriptedServer {
 public:
  explicit ScriptedServer(Responder responder) : responder_(std::move(responder)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 8) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  ~ScriptedServer() {
    stop();
    for (int fd : {listen_, peer_, stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  uint16_t port() const { return port_; }
  // The client's end of the connection: a reply written in several parts
  // then reaches the client as as many reads.
  void watch_client(int fd) { client_ = fd; }
  // Stops the server; returns the questions it was asked, in order.
  std::vector<Question> stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    return questions_;
  }

 private:
  void run() {
    std::string pending;
    for (;;) {
      pollfd fds[] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {peer_, POLLIN, 0}};
      if (::poll(fds, peer_ >= 0 ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (peer_ >= 0 && fds[2].revents != 0) {
        char buf[4096];
        const ssize_t n = ::recv(peer_, buf, sizeof buf, 0);
        if (n <= 0) {
          hang_up();
          continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t lf; peer_ >= 0 && (lf = pending.find('\n')) != std::string::npos;) {
          questions_.push_back({pending.substr(0, lf), connections_ - 1});
          pending.erase(0, lf + 1);
          play(responder_(questions_.back().text));
        }
      } else if ((fds[1].revents & POLLIN) != 0) {
        hang_up();
        peer_ = ::accept(listen_, nullptr, nullptr);
        ++connections_;
        pending.clear();
      }
    }
  }

  void play(const Answer& answer) {
    for (size_t i = 0; i < answer.writes.size(); ++i) {
      if (i > 0) wait_until_read();
      const std::string& part = answer.writes[i];
      if (::send(peer_, part.data(), part.size(), MSG_NOSIGNAL) != ssize_t(part.size())) break;
    }
    if (answer.hang_up) hang_up();
  }

  void hang_up() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  // Waits until everything written has reached the client's socket (all of
  // it acknowledged) and the client has taken it out (nothing left to read),
  // in that order, so the next write cannot join it in one read. A client
  // that hung up ends the wait too.
  void wait_until_read() {
    const int client = client_;
    if (client < 0) {
      ADD_FAILURE() << "a reply in parts needs watch_client()";
      return;
    }
    for (;;) {
      int unacknowledged = 0, unread = 0;
      if (::ioctl(peer_, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0) {
        if (::ioctl(client, FIONREAD, &unread) != 0 || unread == 0) return;
      }
      pollfd peer = {peer_, POLLRDHUP, 0};
      if (stopping_ || (::poll(&peer, 1, 0) == 1 && peer.revents != 0)) return;
      std::this_thread::yield();
    }
  }

  Responder responder_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> client_{-1};
  std::atomic<bool> stopping_{false};
  // The server thread's own until stop() has joined it.
  int peer_ = -1;
  int connections_ = 0;
  std::vector<Question> questions_;
  std::thread thread_;
};

constexpr char kUntouched[] = "untouched";

// The server settings of a service, read under its lock as the engine reads them.
struct ServerSettings {
  uint32_t addr;
  uint16_t port;
  int socket;
};
ServerSettings settings_of(OB_SERVICE* service) {
  TimedMutexLock guard(service->srv_lock);
  return {service->srv_addr, service->srv_port, service->srv_socket};
}

// What one question gave.
struct Result {
  OB_RC rc;
  uint64_t categories;
  std::string hit;
};

class CategoryServerTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    // Names: "catserv.test" is 127.0.0.1; every other name fails to resolve.
    resolver_.addresses["catserv.test"] = htonl(INADDR_LOOPBACK);
  }

  void use(uint16_t port) { ASSERT_EQ(OB_CategoryServer(service_, "127.0.0.1", port, 0), OBERROK); }
  // Connects as the first question would; returns the client's socket.
  int connect_now() {
    TimedMutexLock guard(service_->srv_lock);
    EXPECT_EQ(connect_category_server(service_), 0);
    return service_->srv_socket;
  }
  Result ask(const std::string& url) {
    OB_TYPES types;
    OB_InitTypeArea(&types);
    char hit[kHitTextSize];
    copy_truncated(hit, kUntouched);
    const OB_RC rc = ask_category_server(service_, &types, url.c_str(), hit);
    return {rc, OB_TypeToBit(&types), hit};
  }
  bool connected() const { return (service_->srv_flags & kServerConnected) != 0; }
  // A service of its own for each row: a connection never outlives its server.
  void renew_service() {
    ASSERT_EQ(OB_FreeService(service_), OBERROK);
    service_ = OB_Init();
    ASSERT_NE(service_, nullptr);
  }

  TestResolver resolver_;
};

// ---- Naming the server -------------------------------------------------------

TEST_F(CategoryServerTest, NamingTheServer) {
  struct Case {
    const char* host;
    OB_RC rc;
    int resolver_calls;
    const char* address;  // stored, dotted
    uint32_t flags;
  };
  const Case cases[] = {
      {"10.1.2.3", OBERROK, 0, "10.1.2.3", kServerConfigured},
      {"catserv.test", OBERROK, 1, "127.0.0.1", kServerConfigured},
      {"nowhere.test", OBERRDNS, 1, "0.0.0.0", 0},
      {nullptr, OBERRDNS, 0, "0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(none)");
    OB_SERVICE* service = OB_Init();
    resolver_.forward_calls = 0;
    EXPECT_EQ(OB_CategoryServer(service, c.host, 4000, 1), c.rc);
    EXPECT_EQ(resolver_.forward_calls, c.resolver_calls);
    EXPECT_EQ(settings_of(service).addr, inet_addr(c.address));
    EXPECT_EQ(settings_of(service).port, 4000);
    EXPECT_EQ(service->srv_flags, c.flags);
    EXPECT_EQ(settings_of(service).socket, -1) << "naming the server does not connect";
    EXPECT_EQ(OB_FreeService(service), OBERROK);
  }
}

TEST_F(CategoryServerTest, ANameThatDoesNotResolveKeepsTheServerThatWasNamed) {
  ASSERT_EQ(OB_CategoryServer(service_, "10.1.2.3", 4000, 0), OBERROK);
  EXPECT_EQ(OB_CategoryServer(service_, "nowhere.test", 4000, 0), OBERRDNS);
  EXPECT_EQ(settings_of(service_).addr, inet_addr("10.1.2.3"));
  EXPECT_EQ(service_->srv_flags, kServerConfigured);
}

TEST(CategoryServerHandle, BadServiceIsRefusedAndUntouched) {
  char fake[sizeof(OB_SERVICE)] = "OBTPnot a service";
  const std::string before(fake, sizeof fake);
  EXPECT_EQ(OB_CategoryServer(nullptr, "10.1.2.3", 1, 0), OBERRNULL);
  EXPECT_EQ(OB_CategoryServer(reinterpret_cast<OB_SERVICE*>(fake), "10.1.2.3", 1, 0),
            OBERRINVHANDLE);
  EXPECT_EQ(std::string(fake, sizeof fake), before);
}

TEST_F(CategoryServerTest, LogLines) {
  LogCapture log(dir_.path());
  ASSERT_EQ(OB_CategoryServer(service_, "10.1.2.3", 4000, 0), OBERROK);
  ASSERT_EQ(OB_CategoryServer(service_, "nowhere.test", 4000, 0), OBERRDNS);
  const std::string text = log.text();
  for (const char* line :
       {"./obcatserv, Ln# ", ", OB_CategoryServer\n", ", OB_CategoryServer returned:OBERROK\n",
        ", OB_CategoryServer returned:OBERRDNS\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
  }
}

// ---- The reply parser --------------------------------------------------------

TEST(CategoryServerReply, Parse) {
  struct Case {
    std::string reply;
    OB_RC rc;
    int32_t code;
    uint32_t categories;
    std::string hit;
  };
  const Case cases[] = {
      {"A 12 4 S1/P", OBERROK, 12, 0x4, "S1/P"},
      {"D 1022 0 -", OBERROK, 1022, 0, "-"},
      {"A 12 -1 S", OBERROK, 12, 0xFFFFFFFF, "S"},
      {"A 12 -2147483648 S", OBERROK, 12, 0x80000000, "S"},
      {"A 12 4294967295 S", OBERROK, 12, 0xFFFFFFFF, "S"},  // the same word, unsigned
      {"A 12 +4 S", OBERROK, 12, 0x4, "S"},
      {"A12 4 S", OBERROK, 12, 0x4, "S"},  // blanks between fields may be absent
      {"A\t12\r\v4\f  S1 more", OBERROK, 12, 0x4, "S1"},
      {"A 12 4", OBERROK, 12, 0x4, ""},  // no text: an empty one
      {"A 12 4 " + std::string(2000, 'h'), OBERROK, 12, 0x4, std::string(1023, 'h')},
      {std::string("A 12 4 S1\0S2", 12), OBERROK, 12, 0x4, "S1"},  // the line ends at a NUL
      {std::string("A 12\0 4 S", 9), OBERRINVALID, 0, 0, ""},
      {"", OBERRINVALID, 0, 0, ""},
      {"X 12 4 S1", OBERRINVALID, 0, 0, ""},
      {"a 12 4 S1", OBERRINVALID, 0, 0, ""},
      {" A 12 4 S1", OBERRINVALID, 0, 0, ""},
      {"A", OBERRINVALID, 0, 0, ""},
      {"A 12", OBERRINVALID, 0, 0, ""},
      {"D 1022 -", OBERRINVALID, 0, 0, ""},
      {"A x 4 S", OBERRINVALID, 0, 0, ""},
      {"A - 4 S", OBERRINVALID, 0, 0, ""},
      {"A 12x 4 S", OBERRINVALID, 0, 0, ""},
      {"A 2147483648 4 S", OBERRINVALID, 0, 0, ""},
      {"A 12 4294967296 S", OBERRINVALID, 0, 0, ""},
      {"A 12 -2147483649 S", OBERRINVALID, 0, 0, ""},
      {"A 12 99999999999999999999999999 S", OBERRINVALID, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("reply \"" + c.reply + "\"");
    ServerReply out;
    ASSERT_EQ(parse_server_reply(c.reply, &out), c.rc);
    if (c.rc != OBERROK) continue;
    EXPECT_EQ(out.letter, c.reply[0]);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.categories, c.categories);
    EXPECT_EQ(std::string(out.hit), c.hit);
  }
}

// ---- Whole exchanges ---------------------------------------------------------

// A reply of 3000 characters without a line feed whose category number
// straddles the 2559th character: only "4444" of it is before the cut.
std::string reply_cut_in_its_category_number() {
  std::string reply = "A 12";
  reply.append(2555 - reply.size(), ' ');
  reply += "44444444 ";
  reply.append(3000 - reply.size(), 'h');
  return reply;
}

TEST_F(CategoryServerTest, Replies) {
  struct Case {
    const char* name;
    Answer answer;
    OB_RC rc;
    uint64_t categories;
    std::string hit;
    bool same_connection;  // the next question is asked on the same connection
  };
  const Case cases[] = {
      {"found", {{"A 12 4 S1/P\n"}}, OBFOUND, kSex, "S1/P", true},
      {"not found", {{"D 1022 0 -\n"}}, OBNOTFOUND, 0, kUntouched, true},
      {"other codes come back as they are", {{"A 1000 4 S1\n"}}, OBERRIO, 0, kUntouched, true},
      {"letter neither A nor D", {{"X 12 4 S1\n"}}, OBERRINVALID, 0, kUntouched, true},
      {"code without category number", {{"D 1022\n"}}, OBERRINVALID, 0, kUntouched, true},
      {"bits 0 and 1 are no categories", {{"A 12 7 S1\n"}}, OBFOUND, kSex, "S1", true},
      {"a negative number sets bit 31",
       {{"A 12 -2147483644 S1\n"}},
       OBFOUND,
       cat(29) | kSex,
       "S1",
       true},
      {"hit text cut to 1023 characters",
       {{"A 12 4 " + std::string(1500, 'h') + "\n"}},
       OBFOUND,
       kSex,
       std::string(1023, 'h'),
       true},
      {"reply in three writes", {{"A 1", "2 4 S1", "/P\n"}}, OBFOUND, kSex, "S1/P", true},
      {"no line feed: the first 2559 characters, and the rest is not taken for the next "
       "answer",
       {{reply_cut_in_its_category_number()}},
       OBFOUND,
       4444,
       "",
       false},
      {"server hangs up without a reply", {{}, true}, OBERRCATSERVER, 0, kUntouched, false},
      {"server hangs up mid-reply", {{"A 12 4"}, true}, OBERRCATSERVER, 0, kUntouched, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    renew_service();
    ScriptedServer server(script({c.answer, {{"A 12 8 NEXT\n"}}}));
    use(server.port());
    server.watch_client(connect_now());

    const Result got = ask("http://Row.test/p?q=1");
    EXPECT_EQ(got.rc, c.rc);
    EXPECT_EQ(got.categories, c.categories);
    EXPECT_EQ(got.hit, c.hit);
    EXPECT_EQ(connected(), c.same_connection);

    const Result next = ask("next.test");
    EXPECT_EQ(next.rc, OBFOUND);
    EXPECT_EQ(next.hit, "NEXT");
    const std::vector<Question> expected = {{"http://Row.test/p?q=1", 0},
                                            {"next.test", c.same_connection ? 0 : 1}};
    EXPECT_EQ(server.stop(), expected);
  }
}

TEST_F(CategoryServerTest, ServerGoneBetweenQuestionsIsAnErrorThenANewConnection) {
  ScriptedServer server(script({{{"A 12 4 S1\n"}, true}, {{"A 12 4 S2\n"}}}));
  use(server.port());
  EXPECT_EQ(ask("one.test").rc, OBFOUND);
  EXPECT_EQ(ask("two.test").rc, OBERRCATSERVER);
  EXPECT_FALSE(connected());
  EXPECT_EQ(settings_of(service_).socket, -1);
  EXPECT_EQ(ask("three.test").hit, "S2");
  const std::vector<Question> expected = {{"one.test", 0}, {"three.test", 1}};
  EXPECT_EQ(server.stop(), expected);
}

TEST_F(CategoryServerTest, UrlsWithLineBreaksAreNeverSent) {
  ScriptedServer server(script({{{"A 12 4 S1\n"}}}));
  use(server.port());
  for (const char* url : {"http://a.test/\nhttp://b.test/", "http://a.test/\r", "\n"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ask(url).rc, OBERRINVALID);
    EXPECT_FALSE(connected()) << "nothing to send, so no connection either";
  }
  connect_now();
  EXPECT_EQ(ask("http://a.test/\r\nhttp://b.test/").rc, OBERRINVALID);
  EXPECT_TRUE(connected());
  EXPECT_EQ(ask("http://c.test/").hit, "S1");
  const std::vector<Question> expected = {{"http://c.test/", 0}};
  EXPECT_EQ(server.stop(), expected);
}

TEST_F(CategoryServerTest, ConnectSwitchesKeepAliveOn) {
  ScriptedServer server(script({}));
  use(server.port());
  const int fd = connect_now();
  EXPECT_TRUE(connected());
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
  EXPECT_NE(on, 0);
}

TEST_F(CategoryServerTest, UnreachableServerIsAnError) {
  // A bound socket that does not listen refuses connections.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  use(ntohs(addr.sin_port));
  EXPECT_EQ(ask("a.test").rc, OBERRCATSERVER);
  EXPECT_FALSE(connected());
  EXPECT_EQ(settings_of(service_).socket, -1);
  ::close(closed);
}

// ---- The time limit -----------------------------------------------------------

// Short enough that a test waits a moment, long enough that loopback answers
// in time on a busy machine.
constexpr int32_t kShortTimeoutMs = 200;

TEST_F(CategoryServerTest, AServerThatStopsAnsweringCostsOneTimeOutAndItsConnection) {
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"accepts the question and never answers", {}},
      {"answers half a line and stops", {{"A 12 4"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    renew_service();
    service_->srv_timeout_ms = kShortTimeoutMs;
    service_->srv_down_ms = 0;  // the next question is the probe that finds the server back
    ScriptedServer server(script({c.answer, {{"A 12 8 NEXT\n"}}}));
    use(server.port());
    const Result got = ask("http://10.1.2.3/");
    EXPECT_EQ(got.rc, OBERRCATSERVER);
    EXPECT_EQ(got.hit, kUntouched);
    EXPECT_FALSE(connected()) << "a late reply would answer the next question";
    EXPECT_EQ(settings_of(service_).socket, -1);
    EXPECT_EQ(ask("next.test").hit, "NEXT");
    const std::vector<Question> expected = {{"http://10.1.2.3/", 0}, {"next.test", 1}};
    EXPECT_EQ(server.stop(), expected);
  }
}

TEST_F(CategoryServerTest, AServerThatNeverTakesTheConnectionCostsOneTimeOut) {
  // A listener whose accept queue is full drops further connection requests,
  // so a connect to it waits; one queued connection fills a queue of zero.
  const int full = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  service_->srv_timeout_ms = kShortTimeoutMs;
  use(ntohs(addr.sin_port));
  EXPECT_EQ(ask("http://10.1.2.3/").rc, OBERRCATSERVER);
  EXPECT_FALSE(connected());
  EXPECT_EQ(settings_of(service_).socket, -1);
  ::close(queued);
  ::close(full);
}

TEST_F(CategoryServerTest, AQuestionWaitingBehindAStalledOneGivesUpAtItsOwnDeadline) {
  std::promise<void> first_asked;
  std::atomic<int> questions{0};
  std::optional<ScriptedServer> server;
  server.emplace([&](const std::string&) {
    if (questions++ == 0) first_asked.set_value();
    return Answer{};  // never answers
  });
  use(server->port());
  // The first question holds the connection until the server goes away.
  service_->srv_timeout_ms = 600'000;
  std::atomic<bool> first_over{false};
  std::thread first([&] {
    EXPECT_EQ(ask("http://10.0.0.1/").rc, OBERRCATSERVER);
    first_over = true;
  });
  first_asked.get_future().wait();
  service_->srv_timeout_ms = kShortTimeoutMs;
  EXPECT_EQ(ask("http://10.0.0.2/").rc, OBERRCATSERVER);
  EXPECT_FALSE(first_over.load())
      << "the second question was meant to give up while the first waited";
  server.reset();  // hangs up: the first question's read ends
  first.join();
  EXPECT_EQ(questions.load(), 1) << "the second question never had the connection";
}

TEST_F(CategoryServerTest, AfterATimeOutQuestionsFailAtOnceWithoutReachingTheServer) {
  service_->srv_timeout_ms = kShortTimeoutMs;
  // Silent to the first question, and would answer every later one.
  ScriptedServer server(script({{}, {{"A 12 8 LATER\n"}}, {{"A 12 8 LATER\n"}}}));
  use(server.port());
  EXPECT_EQ(ask("http://10.0.0.1/").rc, OBERRCATSERVER);
  for (const char* url : {"http://10.0.0.2/", "http://10.0.0.3/"}) {
    const Result got = ask(url);
    EXPECT_EQ(got.rc, OBERRCATSERVER) << url;
    EXPECT_EQ(got.hit, kUntouched) << url;
  }
  const std::vector<Question> expected = {{"http://10.0.0.1/", 0}};
  EXPECT_EQ(server.stop(), expected);
}

TEST_F(CategoryServerTest, QuestionsBeyondTheNumberWaitingAtOnceFailAtOnce) {
  ScriptedServer server([](const std::string&) { return Answer{{"A 12 4 OK\n"}}; });
  use(server.port());
  // The places of questions that wait on a server that hangs.
  std::vector<Breaker::Entry> waiting;
  for (int i = 0; i < kServerQuestionsAtOnce; ++i) {
    waiting.push_back(service_->srv_breaker.enter(Breaker::Clock::now()));
    ASSERT_EQ(waiting.back(), Breaker::Entry::kAsking);
  }
  EXPECT_EQ(ask("http://10.0.0.1/").rc, OBERRCATSERVER);
  service_->srv_breaker.leave(waiting.back(), false, Breaker::Clock::now(),
                              std::chrono::milliseconds(0));
  EXPECT_EQ(ask("http://10.0.0.2/").hit, "OK");
  const std::vector<Question> expected = {{"http://10.0.0.2/", 0}};
  EXPECT_EQ(server.stop(), expected);
}

TEST_F(CategoryServerTest, QuestionsFromSeveralThreadsGetTheirOwnAnswers) {
  ScriptedServer server(
      [](const std::string& question) { return Answer{{"A 12 4 " + question + "\n"}}; });
  use(server.port());
  constexpr int kThreads = 4, kQuestions = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int q = 0; q < kQuestions; ++q) {
        const std::string url = "t" + std::to_string(t) + ".test/" + std::to_string(q);
        const Result got = ask(url);
        if (got.rc != OBFOUND || got.hit != url) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const std::vector<Question> asked = server.stop();
  EXPECT_EQ(asked.size(), size_t{kThreads * kQuestions});
  for (const Question& q : asked) EXPECT_EQ(q.connection, 0) << q.text;
}

TEST(CategoryServerSend, SendsEverythingAndAClosedPeerIsAnErrorNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string text(1 << 20, 'u');  // more than the socket holds at once
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pair[1], buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  });
  EXPECT_EQ(send_question(pair[0], text.c_str()), 0);
  ::shutdown(pair[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(received, text);
  ::close(pair[1]);
  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  EXPECT_EQ(send_question(pair[0], "x"), -1);
  ::close(pair[0]);
}

}  // namespace
}  // namespace listtest

}  // namespace obrix
