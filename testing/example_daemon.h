// A test fixture that runs vetterd over the example configuration, laid out
// in a temporary VETTERD_ROOT of the test's own, and reads its answers.
// The including test target defines VETTERD_BIN.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_child.h"
#include "daemon_probe.h"
#include "example_root.h"

namespace vetter {

class ExampleDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A daemon that ends early fails a write instead of ending the test program.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.ok()) << "the example root could not be made";
  }

  // Starts vetterd over the root, with `env` besides VETTERD_ROOT, and reads
  // its start-up confirmation.
  void start(std::vector<std::string> env = {}) {
    env.push_back("VETTERD_ROOT=" + root_.path());
    std::string error;
    ASSERT_TRUE(child_.start(VETTERD_BIN, {root_.daemon_conf()}, env, &error)) << error;
    confirmed();
  }
  // Reads the confirmation of a daemon just started; answers follow it.
  void confirmed() {
    std::string text;
    ASSERT_TRUE(child_.read_confirmation(&text)) << text;
    reader_.emplace(child_.output_fd());
  }

  ExampleRoot root_;
  DaemonChild child_;
  std::optional<AnswerReader> reader_;
};

}  // namespace vetter
