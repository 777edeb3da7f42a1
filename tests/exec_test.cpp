// The command runner.
#include "fenlock/exec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_firewall.hpp"

namespace {

TEST(exec_test, returns_everything_printed_in_order_across_many_reads) {
  // 1000 characters on one line, then a second line: several 199-byte reads.
  const std::string line(1000, 'x');
  // The doubled backslashes reach the shell as \n for printf to expand, so 1000 + 1 + 7 = 1008
  // bytes come back.
  EXPECT_EQ(exec("printf '%s\\nsecond\\n' " + line), line + "\nsecond\n");
  std::string numbers;
  for (int i = 1; i <= 2000; ++i) numbers += std::to_string(i) + "\n";
  EXPECT_EQ(exec("seq 1 2000"), numbers);
}

TEST(exec_test, output_is_what_the_command_wrote_to_stdout_whatever_its_exit_status) {
  struct row {
    const char* command;
    const char* output;
  };
  // A missing command gives empty output too: the shell's complaint goes to stderr, which exec
  // does not return.
  const row rows[] = {
      {"true", ""},
      {"exit 3", ""},
      {"printf abc; exit 7", "abc"},
      {"echo to-stderr >&2", ""},
      {"fenlock-no-such-command-here", ""},
      {"printf 'no line feed'", "no line feed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.command);
    EXPECT_EQ(exec(r.command), r.output);
  }
}

TEST(exec_test, throws_its_text_when_no_pipe_can_be_opened) {
  // Stays in place if exec returns normally, so the comparison below fails with a readable text.
  std::string error = "(nothing thrown)";
  {
    // Scoped to this block so that descriptors are free again before the last exec, which needs a
    // pipe of its own.
    no_free_descriptors exhausted;
    try {
      exec("echo unreachable");
    } catch (const std::string& e) {
      error = e;
    }
  }
  EXPECT_EQ(error, "[ERROR] Cant pipe stream in execute command ");
  EXPECT_EQ(exec("echo again"), "again\n");  // nothing was left open
}

}  // namespace
