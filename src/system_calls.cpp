// Whole texts through file descriptors, retried on EINTR.
#include "system_calls.hpp"

#include <unistd.h>

#include <cerrno>

namespace vornik {
namespace internal {

bool write_all(int fd, const std::string& text, std::size_t& written) {
  written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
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
    if (text.size() > most) {
      errno = EFBIG;
      return false;
    }
  }
}

}  // namespace internal
}  // namespace vornik
