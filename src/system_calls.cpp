// The shared system calls: see system_calls.hpp.
#include "system_calls.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vornik {
namespace internal {

// Wraps descriptor reads, writes and waits so that interrupted calls and partial transfers are
// carried on to the end. send_all() sends until the socket is full, then lets wait_ready() poll,
// which takes its timeout from ms_left() anew each round. Failures come back as false. `written`
// tells how far the text got, also on failure.
bool write_all(int fd, const std::string& text, std::size_t& written) {
  written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is given for the caller to report.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& text) {
  std::size_t written;
  return write_all(fd, text, written);
}

bool read_all(int fd, std::string& text, std::size_t most) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after appending, so `text` may end past `most` by up to a buffer; what it held
    // before the call counts too.
    if (text.size() > most) {
      errno = EFBIG;
      return false;
    }
  }
}

int ms_left(deadline_clock::time_point deadline) {
  // Rounded up, so that 0.3 ms left gives 1 and 0 means the deadline has come.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - deadline_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool wait_ready(int fd, short events, deadline_clock::time_point deadline, int stop_fd) {
  for (;;) {
    const int ms = ms_left(deadline);
    if (ms == 0) return false;
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, stop_fd < 0 ? 1 : 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the deadline is checked above
    // The stop descriptor wins when both are ready. An error or hang-up on `fd` returns true, and
    // the caller's next call on it meets the error.
    if (n < 0 || (stop_fd >= 0 && (p[1].revents & POLLIN) != 0)) return false;
    return true;
  }
}

bool send_all(int fd, const std::string& text, deadline_clock::time_point deadline, int stop_fd) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Reached only when a send would block, so the deadline and `stop_fd` are looked at only
      // then.
      if (!wait_ready(fd, POLLOUT, deadline, stop_fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Changes the calling thread's mask alone; threads it starts later inherit it.
void block_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace internal
}  // namespace vornik
