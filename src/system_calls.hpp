// The system calls the library's parts share: reading and writing whole
// texts through file descriptors and sockets, waits on a descriptor to a
// deadline, each call retried when a signal interrupts it; SIGPIPE blocked
// in a thread; the wall clock. Any thread; no state. Not installed.
#ifndef FENLOCK_SRC_SYSTEM_CALLS_HPP
#define FENLOCK_SRC_SYSTEM_CALLS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace vornik {
namespace internal {

// Writes all of `text` to `fd`. False when a write failed, errno telling why
// (ENOSPC for a write that took nothing); `written` is what reached the
// descriptor, all of it or a part.
bool write_all(int fd, const std::string& text, std::size_t& written);
bool write_all(int fd, const std::string& text);

// Appends what `fd` holds from where it stands to its end to `text`. False
// when a read failed, errno telling why, or once `text` holds more than
// `most` bytes (errno EFBIG).
bool read_all(int fd, std::string& text, std::size_t most);

using deadline_clock = std::chrono::steady_clock;

// The milliseconds left before `deadline`, rounded up, for poll(): 0 once
// it passed.
int ms_left(deadline_clock::time_point deadline);

// Waits until `fd` is ready for `events`, or `stop_fd` (unless -1) is
// readable, before `deadline`. True when `fd` is ready (an error or a
// hang-up included, for the next call on it to find); false when the time
// is over, `stop_fd` was written or poll failed.
bool wait_ready(int fd, short events, deadline_clock::time_point deadline, int stop_fd = -1);

// Sends all of `text` on the socket `fd` without raising SIGPIPE, a full
// non-blocking socket waited on as wait_ready() does. False when a send
// failed (errno says why), the time is over or `stop_fd` was written.
bool send_all(int fd, const std::string& text, deadline_clock::time_point deadline,
              int stop_fd = -1);

// Blocks SIGPIPE in the calling thread, so that its writes to a socket its
// peer closed fail with EPIPE instead of ending the process.
void block_sigpipe();

// The wall clock, in seconds since the epoch. Through time(), which the
// tests' clock replaces at link time.
inline std::int64_t wall_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_SYSTEM_CALLS_HPP
