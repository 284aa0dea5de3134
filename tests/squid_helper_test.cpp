// vetter-squid as Squid runs it: lines on its standard input, replies on its
// standard output, with a stand-in daemon where the answers' order or a
// daemon's death must be exact, and with the real vetterd over the example
// configuration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "example_root.h"

namespace vetter {
namespace {

struct HelperRun {
  std::vector<std::string> replies;  // in the order written
  // Stays -1 when the command could not be started or did not exit normally; no test expects that
  // value, so such a run fails its status check.
  int status = -1;
};

std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs vetter-squid in `dir` with `args`, the lines of `input` on its
// standard input and VETTERD_ROOT set to `dir`.
HelperRun run_helper(const std::string& dir, const std::vector<std::string>& args,
                     const std::string& input) {
  // Input comes from a file because popen gives a pipe in one direction only. It also means the
  // test can't block on writing while the helper blocks on its own output.
  const std::string in_path = dir + "/squid-input.txt";
  // The temporary stream is closed at the end of this statement, so the whole input is on disk
  // before the command opens it.
  std::ofstream(in_path, std::ios::binary) << input;
  // The variable is set for the helper alone, not for the test process. If cd fails, && keeps the
  // helper from running and the status is not 0.
  std::string command = "cd " + shell_quoted(dir) + " && VETTERD_ROOT=" + shell_quoted(dir) + " " +
                        shell_quoted(VETTER_SQUID_BIN);
  for (const std::string& a : args) command += " " + shell_quoted(a);
  // The redirection empties squid-stderr.txt at each run, so the file holds the messages of the
  // latest run only.
  command += " < " + shell_quoted(in_path) + " 2>" + shell_quoted(dir + "/squid-stderr.txt");
  HelperRun run;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return run;
  std::string text;
  char buffer[65536];
  // Output is read to its end before pclose, which closes the pipe and waits; closing first could
  // cut the helper off while it still writes.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Only text ended by a newline becomes a reply. A reply cut off in the middle is dropped, so it
  // shows up as a missing one: "a\nb" gives just "a".
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    run.replies.push_back(text.substr(start, end - start));
  }
  return run;
}

// Works on a copy, so the caller's replies keep their arrival order. It is for checks where that
// order is not fixed, and it sorts as text: "10 ..." comes before "2 ...".
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A reply without its message="..." pair (which holds no quote here): the
// verdict alone.
std::string without_message(std::string reply) {
  // The searched text is 10 characters long, so the search for the closing quote starts at + 10,
  // just after the opening one. `0 OK tag=block message="Gambling" log="deny gb"` becomes `0 OK
  // tag=block log="deny gb"`.
  const size_t at = reply.find(" message=\"");
  if (at != std::string::npos) reply.erase(at, reply.find('"', at + 10) + 1 - at);
  return reply;
}

class SquidWithStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vetter_squid_XXXXXX";
    // mkdtemp fills in the X's in place, which is why the name is a writable array. A failure here
    // is fatal, so the test body does not run without a directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  HelperRun run(const std::string& input, std::vector<std::string> args = {}) {
    // The fixed options go in front, and the test's own follow. No none.conf is written by this
    // fixture; only its path is passed.
    args.insert(args.begin(), {"--config", dir_ + "/none.conf", "--daemon", FAKE_VETTERD_BIN});
    return run_helper(dir_, args, input);
  }
  std::string dir_;
};

// Channels 3 and 1 are held until channel 2 releases them, and the answers then come as 2, 1, 3,
// the reverse of the input. Pairing answers with requests by position would put the wrong channel
// on a verdict.
TEST_F(SquidWithStandIn, RepliesGoOutAsAnswersArriveWithTheirChannels) {
  const HelperRun r =
      run("3 10.0.0.1 http://a.example/hold/result/1/cats/100 -\n"
          "1 10.0.0.1 http://b.example/hold -\n"
          "2 10.0.0.1 http://c.example/release/result/6/cats/800/warn/say/Sure? -\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.replies, (std::vector<std::string>{
                           "2 OK tag=coach message=\"Sure?\" log=\"coach sp\"",
                           "1 ERR log=\"allow -\"",
                           "3 OK tag=block message=\"Gambling\" log=\"deny gb\"",
                       }));
}

// A delayed request is replied to once its delay is over, and holds up no
// other: the one asked for after it, and one answered meanwhile, go first.
TEST_F(SquidWithStandIn, ADelayedRequestIsHeldForItsDelayAlone) {
  // The steady clock can't jump when the system time is set, so the difference is real elapsed
  // time.
  const auto started = std::chrono::steady_clock::now();
  const HelperRun r =
      run("1 10.0.0.1 http://a.example/result/7/delay/1 -\n"
          "2 10.0.0.1 http://b.example/hold -\n"
          "3 10.0.0.1 http://c.example/release/result/6/cats/800 -\n");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0);
  // Channel 3 is a coach answer too, but its URL lacks the "warn" word used in the test above, and
  // it is let through with ERR instead of OK tag=coach.
  EXPECT_EQ(r.replies, (std::vector<std::string>{"3 ERR log=\"coach sp\"", "2 ERR log=\"allow -\"",
                                                 "1 ERR log=\"delay -\""}));
  // Only a lower bound is checked, so a slow machine can't fail it. The time includes start-up;
  // the reply order above shows that the others did not wait.
  EXPECT_GE(took, std::chrono::seconds(1));
  // Turned off, the delay passes at once.
  EXPECT_EQ(run("1 10.0.0.1 http://a.example/result/7/delay/600 -\n", {"--delay", "allow"}).replies,
            std::vector<std::string>{"1 ERR log=\"delay -\""});
}

// Request 0 is answered before the daemon ends, so it keeps its verdict. Request 2 has one of its
// two answers when the daemon dies, and must get a single BH, not an allow from the half that came
// in.
TEST_F(SquidWithStandIn, ADaemonThatDiesOrGarblesLeavesNoLineUnanswered) {
  const HelperRun r =
      run("0 10.0.0.1 http://a.example/ -\n"
          "1 10.0.0.1 http://b.example/hold -\n"
          "2 10.0.0.1 a.example:443/hold - b.example\n"  // its name is answered, not its target
          "3 10.0.0.1 http://c.example/die -\n");
  EXPECT_EQ(r.status, 3);
  // Fatal, because the lines below index the replies.
  ASSERT_EQ(r.replies.size(), 4u);
  EXPECT_EQ(r.replies[0], "0 ERR log=\"allow -\"");
  const std::string bh = " BH message=\"vetterd ended (exit status 3)\"";
  // The order in which the waiting requests are refused is left open, so these three are compared
  // sorted.
  EXPECT_EQ(sorted({r.replies[1], r.replies[2], r.replies[3]}),
            (std::vector<std::string>{"1" + bh, "2" + bh, "3" + bh}));

  // One malformed answer ends the service for all that waits: request 0 is only held, yet it is
  // refused with the same message as request 1, whose answer was garbled.
  const HelperRun g =
      run("0 10.0.0.1 http://a.example/hold -\n"
          "1 10.0.0.1 http://b.example/garble -\n");
  EXPECT_EQ(g.status, 3);
  const std::string garbled = " BH message=\"vetterd sent a malformed answer\"";
  EXPECT_EQ(sorted(g.replies), (std::vector<std::string>{"0" + garbled, "1" + garbled}));
}

// A CONNECT whose server name differs from its target is replied to once,
// when both its answers are in, whichever comes last. (The stand-in reads
// the target's words; the name, b.example, is answered allow at once.)
TEST_F(SquidWithStandIn, AConnectJudgedTwiceGetsOneReplyOnceBothAnswersAreIn) {
  // The name of request 1 is allowed at once while its target is held, so replying on the first
  // answer would give ERR. Request 2 releases the target's deny, and the deny wins over the allow.
  const HelperRun r =
      run("1 10.0.0.1 a.example:443/hold/result/1/cats/100 - b.example\n"
          "2 10.0.0.1 a.example:443/release - b.example\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.replies,
            (std::vector<std::string>{"1 OK tag=block message=\"Gambling\" log=\"deny gb\"",
                                      "2 ERR log=\"allow -\""}));
}

TEST_F(SquidWithStandIn, AMissingDaemonRefusesWhatIsWaiting) {
  const HelperRun r =
      run_helper(dir_, {"--config", dir_ + "/none.conf", "--daemon", dir_ + "/nothing"},
                 "0 10.0.0.1 http://a.example/ -\n1 10.0.0.1 http://b.example/ -\n");
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.replies.size(), 2u);
  // The first 35 characters end just after "did not start"; the reason that follows is not fixed
  // here.
  EXPECT_EQ(r.replies[0].substr(0, 35), "0 BH message=\"vetterd did not start");
  EXPECT_EQ(r.replies[1].substr(0, 5), "1 BH ");
}

// A child that hangs is given up on within the bound: at start-up, while a
// request waits on it, or when it will not end after input has ended. What
// waits gets BH, the helper ends once input has ended, and so does the child.
TEST_F(SquidWithStandIn, AChildThatHangsIsEndedAndWhatWaitsIsRefused) {
  // The "1 s" in both messages is the value given to --start-timeout and --answer-timeout in the
  // loop below, so they must change together.
  const std::string silent =
      " BH message=\"vetterd stopped answering (silent for 1 s while"
      " requests waited)\"";
  const std::string unconfirmed =
      " BH message=\"vetterd did not start: the daemon did not confirm its start within 1 s\"";
  // The first row hangs at start-up, chosen by the configuration's name since no such file is
  // written here; the others hang on a word in a URL, "hang" or "linger".
  struct Row {
    const char* name;
    const char* config;
    std::string input;
    int status;
    // Compared as it stands with the sorted replies, so a new row must list its own in text order.
    std::vector<std::string> replies;  // sorted
    const char* said;                  // on standard error
  } rows[] = {
      {"never confirms",
       "never-confirms.conf",
       "0 10.0.0.1 http://a.example/ -\n1 10.0.0.1 http://b.example/ -\n",
       2,
       {"0" + unconfirmed, "1" + unconfirmed},
       "did not confirm its start within 1 s"},
      {"confirms, then hangs",
       "none.conf",
       "0 10.0.0.1 http://a.example/ -\n1 10.0.0.1 http://b.example/hang -\n"
       "2 10.0.0.1 a.example:443 - c.example\n",
       3,
       {"0 ERR log=\"allow -\"", "1" + silent, "2" + silent},
       "2 requests refused"},
      {"answers, then stays",
       "none.conf",
       "0 10.0.0.1 http://a.example/linger -\n",
       0,
       {"0 ERR log=\"allow -\""},
       "vetterd did not exit; ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HelperRun r =
        run_helper(dir_,
                   {"--config", dir_ + "/" + row.config, "--daemon", FAKE_VETTERD_BIN,
                    "--start-timeout", "1", "--answer-timeout", "1"},
                   row.input);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(sorted(r.replies), row.replies);
    // Read inside the loop, as the next row's run overwrites it.
    const std::string said = read_file(dir_ + "/squid-stderr.txt");
    // In the second row the stuck requests are 1 and the CONNECT 2. The CONNECT has both a target
    // and a name to judge but counts as one request, hence "2 requests refused".
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
    const pid_t child = std::stoi(read_file(dir_ + "/fake_vetterd.pid"));
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended
    // but was not waited for still exists, so ESRCH means it is fully gone.
    EXPECT_TRUE(kill(child, 0) != 0 && errno == ESRCH) << "vetterd " << child << " still runs";
    // Removed so that the next row can't pass by reading this row's process id.
    std::filesystem::remove(dir_ + "/fake_vetterd.pid");
  }
}

TEST_F(SquidWithStandIn, UsageErrors) {
  // Options are missing, incomplete, unknown or out of range here. For the timeouts, 0 and 86401
  // are refused, while the test above runs with 1. The "rewrite" case lacks the --block-url that
  // the rewrite tests give.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"--config"},
                                             {"--config", "x", "--mode", "redirect"},
                                             {"--config", "x", "--mode", "rewrite"},
                                             {"--config", "x", "--block-host", "h:1"},
                                             {"--config", "x", "--coach", "maybe"},
                                             {"--config", "x", "--ipv6-client", "10.0.0"},
                                             {"--config", "x", "--start-timeout", "0"},
                                             {"--config", "x", "--answer-timeout", "soon"},
                                             {"--config", "x", "--answer-timeout", "86401"},
                                             {"--config", "x", "extra"}}) {
    // The input is empty, so the status can only come from the arguments, not from a request.
    EXPECT_EQ(run_helper(dir_, args, "").status, 1) << ::testing::PrintToString(args);
  }
  // Run once more after the loop so that the error file holds this message. "::1" is a valid
  // address, but the option takes only an IPv4 one.
  EXPECT_EQ(run_helper(dir_, {"--config", "x", "--ipv6-client", "::1"}, "").status, 1);
  const std::string said = read_file(dir_ + "/squid-stderr.txt");
  EXPECT_NE(said.find("--ipv6-client: \"::1\" is not an IPv4 address"), std::string::npos) << said;
}

// Uses the real daemon over a private copy of the example configuration. The fixture object is new
// for each test, so edits to its root don't reach another test.
class SquidWithVetterd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << "the example root could not be made";
    // Shortens the delay of category et from 10 to 1, so the tests that ask for movies.example.org
    // stay quick but still see a delay.
    root_.edit_engine_config("delay_time et 10", "delay_time et 1");
  }
  HelperRun run(const std::string& input, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--config", root_.daemon_conf()});
    return run_helper(root_.path(), args, input);
  }
  ExampleRoot root_;
};

TEST_F(SquidWithVetterd, AclModeOverTheExampleConfiguration) {
  const std::string long_url = "http://a.example/" + std::string(33000, 'x');
  const std::string long_referrer = "http://r.example/" + std::string(32000, 'y');
  const std::string input =
      "1 172.16.0.5 http://news.example.org/world/today.html -\n"
      "2 172.16.0.5 http://casino.example.net/poker/ http://news.example.org/a%20b -\n"
      "3 172.16.0.5 http://blocked.example.org/ -\n"
      "4 172.16.0.5 http://sports.example.com/results -\n"
      "5 172.16.0.5 http://movies.example.org/trailer -\n"
      "6 192.168.99.4 http://news.example.org/ -\n"
      "7 172.16.0.5 casino.example.net:443 -\n"
      "8 172.16.0.5 http://downloads.example.org/setup.exe -\n"
      "9\n"
      "10 172.16.0.5 http://a.example/" +
      std::string(70000, 'z') +
      " -\n"
      "11 172.16.0.5 " +
      long_url +
      " -\n"
      "12 172.16.0.5 http://news.example.org/ " +
      long_referrer + " -\n";
  const HelperRun r = run(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      sorted(r.replies),
      sorted({
          "1 ERR log=\"allow nw\"",
          // The configured message, %URL and %REASON filled in.
          "2 OK tag=block message=\"Gambling sites are not allowed: "
          "http://casino.example.net/poker/ "
          "(Gambling)\" log=\"deny gb\"",
          // The default message, with its categoryname.
          "3 OK tag=block message=\"Forbidden, this page is categorized as Local Blocklist.\" "
          "log=\"deny u0\"",
          "4 OK tag=coach message=\"Sports pages are for breaks. Continue to "
          "http://sports.example.com/results?\" log=\"coach sp\"",
          "5 ERR log=\"delay et\"",
          "6 OK tag=block message=\"All traffic is denied for this client\" log=\"deny-all nw\"",
          "7 OK tag=block message=\"Gambling sites are not allowed: casino.example.net:443 "
          "(Gambling)\" log=\"deny gb\"",
          "8 OK tag=block message=\"This File Type is Restricted.\" log=\"deny -\"",
          "9 BH message=\"expected: [CHANNEL] CLIENT URL [REFERRER [SNI]]\"",
          "10 BH message=\"request line longer than 65536 bytes\"",
          "11 BH message=\"URL of " + std::to_string(long_url.size()) +
              " bytes is too long for vetterd\"",
          "12 ERR log=\"allow nw\"",  // judged without its referrer
      }));
  // Looks at the unsorted replies: the delayed request 5 must come last, even after those that
  // were sent later.
  EXPECT_EQ(r.replies.back(), "5 ERR log=\"delay et\"") << "held for its delay";
}

TEST_F(SquidWithVetterd, OptionsAndRewriteMode) {
  // Rewrite mode has another field order: channel, URL, client/name, user, method, then key=value
  // pairs.
  const std::string lines =
      "4 http://sports.example.com/results 172.16.0.5/- - GET myip=127.0.0.1 myport=3128\n"
      "5 http://movies.example.org/trailer 172.16.0.5/- - GET myip=127.0.0.1 myport=3128\n"
      "6 casino.example.net:443 172.16.0.5/- - CONNECT myip=127.0.0.1 myport=3128\n"
      "7 http://news.example.org/ 172.16.0.5/- - GET myip=127.0.0.1 myport=3128\n";
  // %r is replaced by the reason and %u by the URL, both percent-encoded so they stay single query
  // values: "Sports (coached)" becomes Sports%20%28coached%29.
  const std::vector<std::string> base = {"--mode", "rewrite", "--block-url",
                                         "http://block.example/?r=%r&u=%u"};
  std::vector<std::string> with_options = base;
  with_options.insert(with_options.end(), {"--coach", "allow", "--delay", "block", "--block-host",
                                           "block.example:443"});
  // By default a coached page is rewritten to the block page, a delayed one passes after its wait,
  // and a denied CONNECT gets a 302 redirect.
  EXPECT_EQ(sorted(run(lines, base).replies),
            sorted({
                // The warning page in place of the page.
                "4 OK rewrite-url=\"http://block.example/?r=Sports%20%28coached%29"
                "&u=http%3A%2F%2Fsports.example.com%2Fresults\"",
                "5 ERR",
                "6 OK status=302 url=\"http://block.example/?r=Gambling"
                "&u=casino.example.net%3A443\"",
                "7 ERR",
            }));
  // The same lines with the options turned round: coach passes, delay is blocked, and the denied
  // CONNECT is sent to the --block-host address instead of being redirected.
  EXPECT_EQ(sorted(run(lines, with_options).replies),
            sorted({
                "4 ERR",
                "5 OK status=302 url=\"http://block.example/?r=Entertainment%20%28delayed%29"
                "&u=http%3A%2F%2Fmovies.example.org%2Ftrailer\"",
                "6 OK rewrite-url=\"block.example:443\"",
                "7 ERR",
            }));
}

TEST_F(SquidWithVetterd, EveryLineGetsExactlyOneReply) {
  std::string input;
  // The three sites give an allow, a deny and a coach verdict in turn. None is delayed, so the
  // thousand requests involve no waiting.
  const char* urls[] = {"http://news.example.org/", "http://casino.example.net/",
                        "http://sports.example.com/"};
  for (int i = 0; i < 1000; ++i) {
    input += std::to_string(i) + " 172.16.0.5 " + urls[i % 3] + "?" + std::to_string(i) + " -\n";
  }
  const HelperRun r = run(input);
  EXPECT_EQ(r.status, 0);
  std::vector<int> channels;
  // stoi stops at the space after the channel, so "17 OK tag=block ..." gives 17 and the verdict
  // does not matter.
  for (const std::string& reply : r.replies) channels.push_back(std::stoi(reply));
  std::sort(channels.begin(), channels.end());
  ASSERT_EQ(channels.size(), 1000u);
  // With exactly 1000 sorted channels, one answered twice and another left out would shift the
  // values: if 7 came twice and 8 not at all, index 8 would hold 7.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(channels[static_cast<size_t>(i)], i);
}

// No policy names an IPv6 address: such clients are refused, BH in acl mode
// and the block redirect in rewrite mode, unless --ipv6-client picks the
// policy. Squid's cache log gets one line for a burst of them.
TEST_F(SquidWithVetterd, ClientsWithoutAPolicyAddressAreRefusedUnlessMapped) {
  const std::string acl_lines =
      "1 ::1 http://news.example.org/ -\n"
      "2 2001:db8::7 http://news.example.org/ -\n"
      "3 - http://news.example.org/ -\n"
      "4 ::ffff:172.16.0.5 http://news.example.org/ -\n";
  const std::string no_policy =
      " came over IPv6 and no --ipv6-client names the IPv4 address whose policy it gets; refused";
  EXPECT_EQ(sorted(run(acl_lines).replies),
            sorted({
                "1 BH message=\"client ::1" + no_policy + "\"",
                "2 BH message=\"client 2001:db8::7" + no_policy + "\"",
                R"(3 BH message="client \"-\" is no IP address; refused")",
                "4 ERR log=\"allow nw\"",
            }));
  // Compared whole, not searched: three clients were refused, but only the first is written out.
  // It must be read before the next run empties the file.
  const std::string said = read_file(root_.path() + "/squid-stderr.txt");
  EXPECT_EQ(said, "vetter-squid: client ::1" + no_policy + "\n");

  // The quarantine range's policy: nothing at all.
  EXPECT_EQ(
      sorted(run(acl_lines, {"--ipv6-client", "192.168.99.4"}).replies),
      sorted({
          "1 OK tag=block message=\"All traffic is denied for this client\" log=\"deny-all nw\"",
          "2 OK tag=block message=\"All traffic is denied for this client\" log=\"deny-all nw\"",
          R"(3 BH message="client \"-\" is no IP address; refused")",
          "4 ERR log=\"allow nw\"",
      }));

  // A rewriter's refusal is a redirect, so the reason travels in the URL through %r, with ":" as
  // %3A and ";" as %3B.
  const HelperRun rewrite = run("1 http://news.example.org/ ::1/- - GET\n",
                                {"--mode", "rewrite", "--block-url", "http://block.example/?r=%r"});
  EXPECT_EQ(rewrite.replies,
            std::vector<std::string>{"1 OK status=302 url=\"http://block.example/"
                                     "?r=client%20%3A%3A1%20came%20over%20IPv6%20and%20no%20--ipv6-"
                                     "client%20names%20the%20IPv4%20address%20whose%20policy%20it%"
                                     "20gets%3B%20refused\""});
}

// A CONNECT with a server name is judged by its target and by the name at
// its port, and refused when either is; an address no list holds leaves it
// to the name, though the example configuration refuses address URLs, and
// without a name the address is judged alone.
TEST_F(SquidWithVetterd, AConnectIsJudgedByItsTargetAndItsServerName) {
  std::ofstream(root_.path() + "/etc/obrix/sites.txt", std::ios::app) << "203.0.113.7 gb\n";
  struct Row {
    const char* target;
    const char* sni;  // "-" for none
    const char* reply;
  };
  // The cases cover a deny from the target, from the name, from both and from neither. The last
  // row writes the same host in capitals and with a final dot, and must still match the list.
  const Row rows[] = {
      {"casino.example.net:443", "news.example.org", "OK tag=block log=\"deny gb\""},
      {"203.0.113.7:443", "news.example.org", "OK tag=block log=\"deny gb\""},
      {"unlisted.example.com:443", "casino.example.net", "OK tag=block log=\"deny gb\""},
      {"news.example.org:443", "casino.example.net", "OK tag=block log=\"deny gb\""},
      {"unlisted.example.com:443", "other.example.com", "ERR log=\"allow -\""},
      {"127.0.0.1:443", "unlisted.example.com", "ERR log=\"allow -\""},
      {"127.0.0.1:443", "news.example.org", "ERR log=\"allow nw\""},
      {"[::1]:443", "news.example.org", "ERR log=\"allow nw\""},
      {"127.0.0.1:443", "casino.example.net", "OK tag=block log=\"deny gb\""},
      {"127.0.0.1:443", "-", "OK tag=block log=\"deny -\""},
      {"Casino.Example.NET:443", "casino.example.net.", "OK tag=block log=\"deny gb\""},
  };
  std::string input;
  std::vector<std::string> expected;
  // The row's index is its channel, so a wrong reply in the output points to its row.
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string channel = std::to_string(i);
    input += channel + " 172.16.0.5 " + rows[i].target + " - " + rows[i].sni + " -\n";
    expected.push_back(channel + " " + rows[i].reply);
  }
  std::vector<std::string> verdicts = run(input).replies;
  // Messages differ with the URL and the configured texts; the rows state only the verdict and the
  // log.
  std::transform(verdicts.begin(), verdicts.end(), verdicts.begin(), without_message);
  EXPECT_EQ(sorted(verdicts), sorted(expected));

  // Squid asks a rewriter with the name only once the tunnel is under way,
  // and then ignores a redirect: without --block-host that is said.
  const std::string line =
      "1 127.0.0.1:443 172.16.0.5/- - CONNECT myip=127.0.0.1 sni=casino.example.net\n";
  const std::vector<std::string> rewrite = {"--mode", "rewrite", "--block-url",
                                            "http://block.example/?u=%u"};
  // The blocked URL is the server name with the target's port, casino.example.net:443, because it
  // is the name that was refused, not 127.0.0.1.
  EXPECT_EQ(run(line, rewrite).replies,
            std::vector<std::string>{
                "1 OK status=302 url=\"http://block.example/?u=casino.example.net%3A443\""});
  // The hint is looked for before the run with --block-host below overwrites the file.
  const std::string said = read_file(root_.path() + "/squid-stderr.txt");
  EXPECT_NE(said.find("give --block-host"), std::string::npos) << said;
  std::vector<std::string> with_host = rewrite;
  with_host.insert(with_host.end(), {"--block-host", "block.example:443"});
  EXPECT_EQ(run(line, with_host).replies,
            std::vector<std::string>{"1 OK rewrite-url=\"block.example:443\""});
}

}  // namespace
}  // namespace vetter
