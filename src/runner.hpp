// The runner of the firewall commands: starts a program without a shell, in
// a process group of its own, reads its standard output and ends the whole
// group when the command outlives its time limit. Not installed.
#ifndef FENLOCK_SRC_RUNNER_HPP
#define FENLOCK_SRC_RUNNER_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace vornik {
namespace internal {

// What one command printed on standard output (and on standard error, when
// the runner keeps it), each kept to its first output_cap bytes and then a
// line that says how much more was read and not kept; its exit status (-1 when a signal or the time
// limit ended it), and whether it was ended for outliving its time limit (its output is then what
// it printed until then).
struct command_result {
  std::string output;
  std::string errors;
  int exit_status = -1;
  bool timed_out = false;
};

// The most of each of a command's outputs that is kept: 64 KiB.
constexpr std::size_t output_cap = 64 * 1024;

// Runs `args` (the program, found on PATH, and its arguments) with standard
// input from /dev/null and standard error passed through. Waits at most
// `seconds` for it to end; past that, sends SIGTERM to its process group,
// then SIGKILL a second later, and returns. Throws a std::string,
// "[ERROR] Cant pipe stream in execute command ", when the pipe cannot be
// opened or the program cannot be started. Safe on several threads at once.
command_result run_command(const std::vector<std::string>& args, double seconds);

// The same, but reads standard error into the result instead of passing it
// through: for tools that tell their errors only there.
command_result run_command_keeping_errors(const std::vector<std::string>& args, double seconds);

// The same, keeping up to `most_output` bytes of standard output: for a
// listing longer than output_cap.
command_result run_command_reading(const std::vector<std::string>& args, double seconds,
                                   std::size_t most_output);

// A command left running, for a listener that reads its standard output as
// it comes: its process (the leader of a process group of its own) and the
// reading ends of its standard output and standard error.
struct running_command {
  int pid = -1;
  int output = -1;
  int errors = -1;
};

// Starts `args` as run_command does, but returns at once; throws as it does.
running_command start_command(const std::vector<std::string>& args);

// Starts `args` as run_command does, with its standard input, output and
// error all one end of a Unix stream socket, in a session of its own (no
// terminal: sudo under use_pty would otherwise put the command on one of
// its own, which breaks long lines), and returns at once: `output`
// is the other end, to write requests to and read answers from (send with
// MSG_NOSIGNAL: a command that ended raises no SIGPIPE then); `errors` is
// -1. Throws as run_command does.
running_command start_conversation(const std::vector<std::string>& args);

// Ends `c` (SIGTERM, which sudo passes on to its command, then SIGKILL),
// reaps it and closes its pipes; its exit status, or -1.
int end_command(running_command& c);

// The time limit of every firewall command, in seconds: 30. Defined in a
// source file of its own so that a test binary can link its own.
double command_time_limit();

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_RUNNER_HPP
