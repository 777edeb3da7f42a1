// The runner of the firewall commands: posix_spawn into a process group of
// the command's own, a pipe read against a deadline, and the group's end.
#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "spare_descriptors.hpp"

extern char** environ;

namespace vornik {
namespace internal {
namespace {

using clock = std::chrono::steady_clock;

const char* const cannot_start = "[ERROR] Cant pipe stream in execute command ";

// Waits until `pid` has ended or `deadline` has passed; true when it was
// reaped, with its exit status in `exit_status` (-1 when a signal ended it).
// A pidfd tells the moment it ends; where the kernel has none, it looks
// every 2 ms.
bool reap_by(pid_t pid, clock::time_point deadline, int& exit_status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) {
      if (pidfd >= 0) ::close(pidfd);
      exit_status = r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

// Ends the command's process group: SIGTERM first, so that sudo passes it on
// to the command it runs, then SIGKILL. A process that even then does not end
// (a signal the runner may not send to it) is reaped by a thread of its own.
void end_group(pid_t pid) {
  int status;
  ::kill(-pid, SIGTERM);
  if (reap_by(pid, clock::now() + std::chrono::seconds(1), status)) return;
  ::kill(-pid, SIGKILL);
  if (reap_by(pid, clock::now() + std::chrono::seconds(1), status)) return;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// How a command is started: in a process group of its own, or in a session
// of its own (without the caller's terminal, so that sudo runs it on the
// descriptors given, not on a terminal of its own).
enum class detached { group, session };

// Starts `args` writing into `out`, and its errors into `errors` unless that
// is -1, reading `in` (or /dev/null when it is -1); the pid, or throws
// cannot_start. Either way the command leads a process group of its own.
pid_t start(const std::vector<std::string>& args, int out, int errors, int in = -1,
            detached how = detached::group) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  if (in >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (errors >= 0) ::posix_spawn_file_actions_adddup2(&actions, errors, 2);
  // The command starts with every signal unblocked and SIGPIPE at its
  // default: a program that ignores SIGPIPE (Python and Node do) would
  // otherwise pass that on through sudo, and a monitor whose reader is gone
  // would print into the closed pipe for ever instead of ending.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &pipe);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                 (how == detached::session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (error != 0) throw std::string(cannot_start);
  return pid;
}

// The mark that ends an output cut at `cap` bytes.
std::string cut_mark(std::size_t cap, std::size_t dropped) {
  return "\n[fenlock: output cut at " + std::to_string(cap) + " bytes; " + std::to_string(dropped) +
         " more not kept]\n";
}

// Runs `args` as run_command says, reading standard error into the result
// too when `keep_errors` is set, and keeping `output_most` bytes of the
// standard output.
command_result run(const std::vector<std::string>& args, double seconds, bool keep_errors,
                   std::size_t output_most = output_cap) {
  // Its pipes and the wait's descriptor, also while the process has none
  // left: the reserve's, given back once the command's are closed.
  const spare_descriptors room(keep_errors ? 5 : 3);
  int out[2], err[2] = {-1, -1};
  if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) throw std::string(cannot_start);
  if (keep_errors && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::string(cannot_start);
  }
  const auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  pid_t pid;
  try {
    pid = start(args, out[1], err[1]);
  } catch (...) {
    close_all();
    throw;
  }
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(seconds));
  command_result result;
  // The pipes still open: standard output, then standard error if kept.
  pollfd open[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.output, &result.errors};
  std::size_t cut[2] = {0, 0};  // bytes read past the cap, per pipe
  std::size_t* cut_of[2] = {&cut[0], &cut[1]};
  int count = keep_errors ? 2 : 1;
  char buffer[4096];
  while (count > 0) {
    // Rounded up: a command is never ended before its limit, the last
    // fraction of a millisecond included.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(open, static_cast<nfds_t>(count), static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline is checked above
    if (ready < 0) break;
    for (int i = count - 1; i >= 0; --i) {
      if (open[i].revents == 0) continue;
      const ssize_t n = ::read(open[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // Read on past the cap, so that the command never blocks on a full
        // pipe, but keep only the first bytes.
        const std::size_t cap = into[i] == &result.output ? output_most : output_cap;
        const std::size_t room = cap - std::min(cap, into[i]->size());
        const std::size_t kept = std::min(room, static_cast<std::size_t>(n));
        into[i]->append(buffer, kept);
        *cut_of[i] += static_cast<std::size_t>(n) - kept;
        continue;
      }
      // End of this pipe, or a read error: what came so far counts.
      ::close(open[i].fd);
      if (i == 0 && count == 2) {
        open[0] = open[1];
        into[0] = into[1];
        cut_of[0] = cut_of[1];
      }
      --count;
    }
  }
  for (int i = 0; i < count; ++i) ::close(open[i].fd);
  if (cut[0] > 0) result.output += cut_mark(output_most, cut[0]);
  if (cut[1] > 0) result.errors += cut_mark(output_cap, cut[1]);
  if (!result.timed_out && reap_by(pid, deadline, result.exit_status)) return result;
  result.timed_out = true;
  result.exit_status = -1;
  end_group(pid);
  return result;
}

}  // namespace

running_command start_command(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (args.empty() || ::pipe2(out, O_CLOEXEC) != 0) throw std::string(cannot_start);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::string(cannot_start);
  }
  running_command c;
  try {
    c.pid = start(args, out[1], err[1]);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw;
  }
  ::close(out[1]);
  ::close(err[1]);
  c.output = out[0];
  c.errors = err[0];
  return c;
}

running_command start_conversation(const std::vector<std::string>& args) {
  int ends[2];
  if (args.empty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::string(cannot_start);
  }
  running_command c;
  try {
    c.pid = start(args, ends[1], ends[1], ends[1], detached::session);
  } catch (...) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw;
  }
  ::close(ends[1]);
  c.output = ends[0];
  return c;
}

int end_command(running_command& c) {
  int status = -1;
  if (c.pid > 0 && !reap_by(c.pid, clock::now(), status)) {
    // Still running: its group is ended as a command past its time limit is.
    ::kill(c.pid, SIGTERM);
    if (!reap_by(c.pid, clock::now() + std::chrono::seconds(2), status)) {
      end_group(c.pid);
      status = -1;
    }
  }
  for (int* fd : {&c.output, &c.errors}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  c.pid = -1;
  return status;
}

command_result run_command(const std::vector<std::string>& args, double seconds) {
  return run(args, seconds, false);
}

command_result run_command_keeping_errors(const std::vector<std::string>& args, double seconds) {
  return run(args, seconds, true);
}

command_result run_command_reading(const std::vector<std::string>& args, double seconds,
                                   std::size_t most_output) {
  return run(args, seconds, true, most_output);
}

}  // namespace internal
}  // namespace vornik
