// The ban-list file: one line per ban, "IP-START\n", or "IP-START-SECONDS\n"
// for a ban of its own length, read line by line and replaced whole through
// a new file renamed over the old one.
#include "ban_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "spare_descriptors.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace {

// The string-to-long conversion with std::stol's rules and errors (white
// space skipped, an optional sign, digits up to the first other character),
// reading the text in place rather than from a copy; `end` is set past the
// digits.
long to_long(const char* text, const char*& end) {
  const int saved = errno;
  errno = 0;
  char* stop;
  const long value = std::strtol(text, &stop, 10);
  if (stop == text) throw std::invalid_argument("stol");
  if (errno == ERANGE) throw std::out_of_range("stol");
  if (errno == 0) errno = saved;
  end = stop;
  return value;
}

// The length after a start: "-SECONDS" or "-permanent"; `fallback` for
// anything else, which the reader ignores as older versions do.
std::int64_t length_after(const char* p, std::int64_t fallback) {
  if (*p != '-') return fallback;
  ++p;
  if (std::strcmp(p, "permanent") == 0 || std::strncmp(p, "permanent\r", 10) == 0)
    return until_lifted;
  if (*p < '0' || *p > '9') return fallback;
  std::int64_t seconds = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (seconds > (until_lifted - 1 - 9) / 10) return fallback;
    seconds = seconds * 10 + (*p - '0');
  }
  return seconds;
}

// Follows symbolic links from `path` to the name of the file they lead to,
// which need not exist yet. Returns an empty text for a link loop or a link
// that cannot be read.
std::string resolve_links(const std::string& path) {
  std::string name = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(name.c_str(), &target[0], target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = name.rfind('/');
    if (target[0] != '/' && slash != std::string::npos) target.insert(0, name, 0, slash + 1);
    name = target;
  }
  return {};
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace internal {
namespace {

// replace_file's work, the reserve of descriptors freed by the caller.
bool replace_file_with_room(const std::string& path, const std::string& text, std::string& error,
                            unsigned mode, int group);

}  // namespace

bool replace_and_reopen(const std::string& path, const std::string& text, int& fd,
                        std::string& error, unsigned mode, int group) {
  const spare_descriptors room(3);  // the new file, its folder's, and the one opened after
  if (!replace_file_with_room(path, text, error, mode, group)) return false;
  const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (opened < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (fd >= 0) ::close(fd);
  fd = opened;
  return true;
}

std::int64_t end_of(std::int64_t start, std::int64_t seconds) {
  if (seconds == until_lifted) return until_lifted;
  // A start so late that its end would overflow never ends either.
  if (seconds > 0 && start > until_lifted - 1 - seconds) return until_lifted - 1;
  return start + seconds;
}

void read_ban_list(std::istream& in, std::vector<_ban>& list, const std::string& name,
                   std::int64_t default_seconds) {
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::size_t sep = line.find('-');
    const char* digits = sep == std::string::npos ? line.c_str() : line.c_str() + sep + 1;
    long start;
    const char* after;
    try {
      start = to_long(digits, after);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument("stol: " + name + " line " + std::to_string(number) +
                                  ": no number after the address");
    } catch (const std::out_of_range&) {
      throw std::out_of_range("stol: " + name + " line " + std::to_string(number) +
                              ": the number is out of range");
    }
    // An end of 0 reads as none given (a start before the epoch); such a
    // ban lasts the default.
    std::int64_t end = end_of(start, length_after(after, default_seconds));
    if (end == 0) end = end_of(start, default_seconds);
    list.push_back(_ban{sep == std::string::npos ? line : line.substr(0, sep), start, end});
  }
}

namespace {

std::size_t digits(std::int64_t n) {
  std::size_t d = n < 0 ? 2 : 1;  // the sign, and the last digit
  for (; n <= -10 || n >= 10; n /= 10) ++d;
  return d;
}

}  // namespace

std::size_t ban_line_size(const _ban& b, std::int64_t default_seconds) {
  std::size_t size = b.ip.size() + 1 + digits(b.start) + 1;
  if (b.end == until_lifted) {
    size += 10;  // "-permanent"
  } else if (b.end != 0 && b.end != end_of(b.start, default_seconds)) {
    size += 1 + digits(b.end - b.start);
  }
  return size;
}

void append_ban_line(std::string& text, const _ban& b, std::int64_t default_seconds) {
  char number[24];
  text += b.ip;
  text += '-';
  text.append(number, std::to_chars(number, number + sizeof number, b.start).ptr);
  if (b.end == until_lifted) {
    text += "-permanent";
  } else if (b.end != 0 && b.end != end_of(b.start, default_seconds)) {
    text += '-';
    text.append(number, std::to_chars(number, number + sizeof number, b.end - b.start).ptr);
  }
  text += '\n';
}

std::string format_ban_list(const std::vector<_ban>& list, std::int64_t default_seconds) {
  std::string text;
  text.reserve(list.size() * 32);
  for (const _ban& b : list) append_ban_line(text, b, default_seconds);
  return text;
}

// Replaces the file at `path` with `text`: writes a new file beside it under
// a name no one can guess (mkstemp), syncs it and renames it over the old
// one, so that the path always holds either the old contents or the new. A
// new file gets `mode` and `group`; a rewrite keeps the old file's bits. A
// symbolic link at `path` stays one and its target is replaced. On failure
// the old file is left as it was.
bool replace_file(const std::string& path, const std::string& text, std::string& error,
                  unsigned mode, int group) {
  const spare_descriptors room(2);  // the new file, and its folder's
  return replace_file_with_room(path, text, error, mode, group);
}

namespace {

bool replace_file_with_room(const std::string& path, const std::string& text, std::string& error,
                            unsigned mode, int group) {
  const auto fail = [&error](const std::string& step, const std::string& name) {
    error = step + " " + name + ": " + std::strerror(errno);
    return false;
  };
  const std::string target = resolve_links(path);
  if (target.empty()) {
    errno = ELOOP;
    return fail("follow the links of", path);
  }
  struct stat old;
  const bool had_old = ::stat(target.c_str(), &old) == 0;

  std::string temp = target + ".tmp.XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return fail("create", temp);
  const auto undo = [&](const char* step, const std::string& name) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail(step, name);
  };
  const auto close_and_undo = [&](const char* step) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return undo(step, temp);
  };
  if (group != -1 && ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
    return close_and_undo("set the group of");
  }
  if (::fchmod(fd, had_old ? old.st_mode & 07777 : mode) != 0) {
    return close_and_undo("set the mode of");
  }
  if (!write_all(fd, text) || ::fsync(fd) != 0) return close_and_undo("write");
  if (::close(fd) != 0) return undo("write", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return undo("rename over", target);
  // Make the rename itself durable; the list is already whole either way.
  const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

std::string read_whole_file(const std::string& path, const char* what, bool* found) {
  if (found != nullptr) *found = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw std::system_error(errno, std::generic_category(),
                            std::string("cannot read the ") + what + " " + path);
  }
  std::string text;
  if (!read_all(fd, text, text.max_size())) {
    const int saved = errno;
    ::close(fd);
    throw std::system_error(saved, std::generic_category(),
                            std::string("cannot read the ") + what + " " + path);
  }
  ::close(fd);
  if (found != nullptr) *found = true;
  return text;
}

void check_ban_list_path(const std::string& path) { check_owned_path(path, "ban list"); }

void check_owned_path(const std::string& path, const char* what) {
  const auto refuse = [&path, what](const std::string& why) {
    throw std::invalid_argument(std::string(what) + " " + path + ": " + why);
  };
  const uid_t self = ::geteuid();
  const auto trusted = [self](uid_t owner) { return owner == 0 || owner == self; };
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !trusted(st.st_uid)) {
    refuse("a symbolic link owned by another user");
  }
  const std::string target = resolve_links(path);
  if (target.empty()) refuse("a symbolic link that leads nowhere");
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) refuse("not a regular file");
    if (!trusted(st.st_uid)) refuse("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse("writable by its group or by others");
  }
  const std::string folder = directory_of(target);
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      !((st.st_mode & S_ISVTX) != 0 && trusted(st.st_uid))) {
    refuse("its folder " + folder + " is writable by others and not sticky");
  }
}

}  // namespace internal
}  // namespace vornik
