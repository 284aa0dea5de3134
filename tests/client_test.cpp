// vetter-client against the real vetterd: the answer table and its failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

namespace {

// Runs the client binary through a shell against a daemon rooted in a temporary directory, and
// checks its exit status and merged output. SetUp() builds that directory with a configuration and
// a request file, which a test may overwrite before it calls client(). TearDown() removes the
// whole tree.
struct Outcome {
  int status;
  std::string out;  // stdout and stderr together
};

Outcome run(const std::string& command) {
  Outcome r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // -1 lies outside the range of exit codes, so neither a failed popen() nor a shell ended by a
  // signal can match an expected status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vetter_client_XXXXXX";
    // mkdtemp() fills in the X's in place, so the template has to be a writable array.
    root_ = mkdtemp(tmpl);
    // Parents come first, because mkdir() creates one level at a time.
    for (const char* d : {"/var", "/var/log", "/var/run"}) mkdir((root_ + d).c_str(), 0755);
    write("/d.conf", "url_trace_mask ERROR\n");
    write("/urls.txt",
          "# requests\nhttp://b.example/x\n\nhttp://a.example/ 10.0.0.1\n"
          "http://c.example/ 10.0.0.2 http://ref.example/\n");
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(root_ + name) << text;
  }
  Outcome client(const std::string& args) {
    return run("VETTERD_ROOT=" + root_ + " " VETTER_CLIENT_BIN " --daemon " VETTERD_BIN " " + args);
  }
  std::string root_;
};

TEST_F(Client, PrintsOneLinePerRequestInInputOrder) {
  Outcome r = client("--format tsv --window 2 " + root_ + "/d.conf " + root_ + "/urls.txt");
  EXPECT_EQ(r.status, 0) << r.out;
  // The comment and the blank line of urls.txt yield no row: three requests give three rows below
  // the header.
  EXPECT_EQ(r.out,
            "url\tresult\tcategories\tcodes\n"
            "http://b.example/x\tallow\t0x0000000000000000\t-\n"
            "http://a.example/\tallow\t0x0000000000000000\t-\n"
            "http://c.example/\tallow\t0x0000000000000000\t-\n");
}

TEST_F(Client, ADaemonThatFailsToStartIsReported) {
  // Opening the file again truncates it, so this replaces the configuration from SetUp().
  write("/d.conf", "url_trace_mask NOISE\n");
  Outcome r = client(root_ + "/d.conf " + root_ + "/urls.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("(vetterd) external process initialize err"), std::string::npos) << r.out;
}

TEST_F(Client, BadInputIsRefusedBeforeAnythingIsSent) {
  write("/bad.txt", "http://a.example/ 10.0.0.300\n");
  Outcome r = client(root_ + "/d.conf " + root_ + "/bad.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("line 1"), std::string::npos) << r.out;
}

TEST_F(Client, BenchPrintsItsFigures) {
  Outcome r = client("--bench --repeat 50 " + root_ + "/d.conf " + root_ + "/urls.txt");
  EXPECT_EQ(r.status, 0) << r.out;
  // Three requests repeated 50 times make 150 answers.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("answers received: +150\n"))) << r.out;
  EXPECT_NE(r.out.find("latency p99"), std::string::npos) << r.out;
}

}  // namespace
