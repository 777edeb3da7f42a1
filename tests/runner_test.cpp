// The firewall commands' runner: no shell, output read whole, the time limit
// ends the command's whole process group.
#include "runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/fake_firewall.hpp"

// An application's own command runner of the same name as the library's
// global one; it must not take over the firewall commands.
int applications_exec_calls = 0;
std::string exec(std::string) {
  ++applications_exec_calls;
  return "Rule inserted\n";
}

namespace {

using vornik::internal::run_command;

using runner_test_manager = manager_test;

TEST_F(runner_test_manager, an_applications_own_exec_does_not_take_over_the_firewall_commands) {
  auto& m = make();
  EXPECT_TRUE(m.ban("192.0.2.1"));
  EXPECT_EQ(fw.commands(), std::vector<std::string>{deny_command("192.0.2.1")});
  EXPECT_EQ(applications_exec_calls, 0);
}

TEST(runner_test, output_is_read_whole_and_arguments_reach_the_program_as_they_are) {
  std::string numbers;
  for (int i = 1; i <= 5000; ++i) numbers += std::to_string(i) + "\n";
  const auto seq = run_command({"seq", "1", "5000"}, 10);
  EXPECT_EQ(seq.output, numbers);
  EXPECT_FALSE(seq.timed_out);
  // No shell reads the arguments: a semicolon or a $( ) is only text.
  const auto echo = run_command({"echo", "192.0.2.1;", "$(id)"}, 10);
  EXPECT_EQ(echo.output, "192.0.2.1; $(id)\n");
  EXPECT_EQ(run_command({"sh", "-c", "printf abc; exit 7"}, 10).output, "abc");
}

TEST(runner_test, errors_and_exit_status_are_kept_for_tools_that_tell_them_there) {
  using vornik::internal::run_command_keeping_errors;
  const auto r = run_command_keeping_errors({"sh", "-c", "printf out; printf err >&2; exit 3"}, 10);
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(r.errors, "err");
  EXPECT_EQ(r.exit_status, 3);
  // Both pipes are read at once: a tool that fills one while the other
  // waits does not stall. Each is kept to its first 64 KiB.
  std::string numbers;
  for (int i = 1; i <= 20000; ++i) numbers += std::to_string(i) + "\n";
  const std::string kept = numbers.substr(0, 65536) + "\n[fenlock: output cut at 65536 bytes; " +
                           std::to_string(numbers.size() - 65536) + " more not kept]\n";
  const auto both = run_command_keeping_errors({"sh", "-c", "seq 1 20000 >&2; seq 1 20000"}, 10);
  EXPECT_FALSE(both.timed_out);
  EXPECT_EQ(both.errors, kept);
  EXPECT_EQ(both.output, kept);
  EXPECT_EQ(both.exit_status, 0);
  EXPECT_EQ(run_command({"sh", "-c", "exit 4"}, 10).exit_status, 4);
  EXPECT_EQ(run_command({"sh", "-c", "kill -9 $$"}, 10).exit_status, -1);
}

TEST(runner_test, a_flood_of_output_is_kept_to_its_first_64_kib_and_the_command_still_ends) {
  // 10 MB, then the exit status: the runner reads to the end without
  // keeping it, so the tool is neither blocked nor ended early.
  const auto r = run_command({"sh", "-c", "head -c 10000000 /dev/zero | tr '\\0' x; exit 5"}, 20);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 5);
  EXPECT_EQ(r.output, std::string(65536, 'x') +
                          "\n[fenlock: output cut at 65536 bytes; 9934464 more not kept]\n");
  // Just at the cap nothing is cut.
  EXPECT_EQ(run_command({"sh", "-c", "head -c 65536 /dev/zero | tr '\\0' y"}, 20).output,
            std::string(65536, 'y'));
}

TEST(runner_test, command_past_its_limit_is_ended_with_its_children) {
  fake_firewall folder;
  const std::string pid_file = folder.path("child");
  const auto begun = std::chrono::steady_clock::now();
  // The child sleeps in the background of a shell that itself waits.
  const auto r =
      run_command({"sh", "-c", "echo started; sleep 600 & echo $! > " + pid_file + "; wait"}, 0.5);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.output, "started\n");
  EXPECT_GE(took, 0.5);
  EXPECT_LT(took, 3.0);
  const pid_t child = static_cast<pid_t>(std::stol(read_file(pid_file)));
  // The background child went with its group (it may take a moment to be
  // reaped by init).
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(runner_test, commands_start_with_sigpipe_at_its_default_whatever_the_application_ignores) {
  // Servers, Python and Node ignore SIGPIPE; a monitor started from them
  // that inherited it would never end once its reader is gone.
  struct sigaction ignore = {};
  struct sigaction pipe_was = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &pipe_was);
  const auto status = run_command({"grep", "^SigIgn:", "/proc/self/status"}, 10);
  ASSERT_EQ(status.output.rfind("SigIgn:\t", 0), 0u) << status.output;
  const unsigned long long ignored = std::stoull(status.output.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.output;
  // A started command writing into a pipe nobody reads ends by SIGPIPE.
  auto c = vornik::internal::start_command({"yes"});
  ::close(c.output);
  ::close(c.errors);
  int how = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 1000 && reaped == 0; ++i) {
    reaped = ::waitpid(c.pid, &how, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped == 0) ::kill(-c.pid, SIGKILL), ::waitpid(c.pid, &how, 0);
  EXPECT_EQ(reaped, c.pid);
  EXPECT_TRUE(WIFSIGNALED(how) && WTERMSIG(how) == SIGPIPE);
  ::sigaction(SIGPIPE, &pipe_was, nullptr);
}

TEST(runner_test, program_that_cannot_be_started_or_no_pipe_throws_the_runners_text) {
  const std::string text = "[ERROR] Cant pipe stream in execute command ";
  std::string error = "(nothing thrown)";
  try {
    run_command({"fenlock-no-such-program-here"}, 10);
  } catch (const std::string& e) {
    error = e;
  }
  EXPECT_EQ(error, text);
  error = "(nothing thrown)";
  {
    no_free_descriptors exhausted;
    try {
      run_command({"echo", "unreachable"}, 10);
    } catch (const std::string& e) {
      error = e;
    }
  }
  EXPECT_EQ(error, text);
  EXPECT_EQ(run_command({"echo", "again"}, 10).output, "again\n");  // nothing was left open
}

}  // namespace
