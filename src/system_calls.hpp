// The system calls the library's parts share: reading and writing whole
// texts through file descriptors, each call retried when a signal
// interrupts it, and the wall clock. Any thread; no state. Not installed.
#ifndef FENLOCK_SRC_SYSTEM_CALLS_HPP
#define FENLOCK_SRC_SYSTEM_CALLS_HPP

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

// The wall clock, in seconds since the epoch. Through time(), which the
// tests' clock replaces at link time.
inline std::int64_t wall_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_SYSTEM_CALLS_HPP
