// The ban-list file: one line per ban, "IP-START\n", read line by line and
// replaced whole through a new file renamed over the old one.
#include "ban_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace vornik {
namespace {

// The string-to-long conversion with std::stol's rules and errors (white
// space skipped, an optional sign, digits up to the first other character),
// reading the text in place rather than from a copy.
long to_long(const char* text) {
  const int saved = errno;
  errno = 0;
  char* end;
  const long value = std::strtol(text, &end, 10);
  if (end == text) throw std::invalid_argument("stol");
  if (errno == ERANGE) throw std::out_of_range("stol");
  if (errno == 0) errno = saved;
  return value;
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

bool write_all(int fd, const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

namespace internal {

void read_ban_list(std::istream& in, std::vector<_ban>& list) {
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t sep = line.find('-');
    if (sep == std::string::npos) {
      list.push_back(_ban{line, to_long(line.c_str())});
    } else {
      list.push_back(_ban{line.substr(0, sep), to_long(line.c_str() + sep + 1)});
    }
  }
}

std::string format_ban_list(const std::vector<_ban>& list) {
  std::string text;
  text.reserve(list.size() * 32);
  for (const _ban& b : list) {
    text += b.ip;
    text += '-';
    text += std::to_string(b.start);
    text += '\n';
  }
  return text;
}

// Replaces the file at `path` with `text`: writes a new file beside it,
// syncs it and renames it over the old one, so that the path always holds
// either the old contents or the new. The new file keeps the old one's
// permission bits; a symbolic link at `path` stays one and its target is
// replaced. On failure the old file is left as it was.
bool replace_file(const std::string& path, const std::string& text) {
  static std::atomic<unsigned> counter{0};
  const std::string target = resolve_links(path);
  if (target.empty()) return false;
  struct stat old;
  const bool had_old = ::stat(target.c_str(), &old) == 0;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = (!had_old || ::fchmod(fd, old.st_mode & 07777) == 0) && write_all(fd, text) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable; the list is already whole either way.
  const int dir = ::open(directory_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace internal
}  // namespace vornik
