// Reading a file that holds a secret: its ownership and mode checked first.
#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdint>
#include <stdexcept>

#include "ban_file.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {

std::string read_private_file(const std::string& path, const char* what) {
  if (path.empty()) return {};
  // Never returns: each check below can rely on the earlier ones having passed. The message
  // carries the path and the reason, not the file's text.
  const auto refuse = [&path, what](const std::string& why) {
    throw std::invalid_argument(std::string(what) + " " + path + ": " + why);
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) refuse("cannot be read");
  if (!S_ISREG(st.st_mode)) refuse("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) refuse("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse("writable by its group or by others");
  if ((st.st_mode & S_IROTH) != 0) refuse("readable by others");
  bool found = false;
  std::string label = what;
  // Drops the article for the reader's label: "the fleet's password file" becomes "fleet's
  // password file". The messages of refuse keep it.
  if (label.rfind("the ", 0) == 0) label.erase(0, 4);
  std::string text = read_whole_file(path, label.c_str(), &found);
  if (!found) refuse("does not exist");
  // Takes off one line ending at most: "abc\r\n" gives "abc", but "abc\n\n" gives "abc\n". Other
  // white space stays part of the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string read_trusted_file(const std::string& path, const char* what, std::size_t most) {
  const auto refuse = [&path, what](const std::string& why) {
    throw std::invalid_argument(std::string(what) + " " + path + ": " + why);
  };
  check_owned_path(path, what);
  // Non-blocking, so that a FIFO put there is not waited on; the checks
  // are made again on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) refuse(std::string("cannot be read: ") + std::strerror(errno));
  std::string text;
  try {
    struct stat st;
    // Asks the descriptor, not the path, so the answers hold for the very file read below, even if
    // the path was replaced meanwhile.
    if (::fstat(fd, &st) != 0) refuse("cannot be read");
    if (!S_ISREG(st.st_mode)) refuse("not a regular file");
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) refuse("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse("writable by its group or by others");
    // Exactly `most` bytes still pass. The read is bounded as well, since the file can grow after
    // this check.
    if (static_cast<std::uint64_t>(st.st_size) > most) {
      refuse("larger than " + std::to_string(most) + " bytes");
    }
    if (!read_all(fd, text, most)) {
      if (errno == EFBIG) refuse("larger than " + std::to_string(most) + " bytes");
      refuse(std::string("cannot be read: ") + std::strerror(errno));
    }
  } catch (...) {
    ::close(fd);
    // A refusal inside the try also lands here, so the descriptor is closed once on each way out
    // and the caller gets the first error unchanged.
    throw;
  }
  ::close(fd);
  // Unlike read_private_file, keeps a final line feed.
  return text;
}

}  // namespace internal
}  // namespace vornik
