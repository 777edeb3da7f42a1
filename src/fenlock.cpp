#include "fenlock/fenlock.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "fenlock/exec.hpp"
#include "fenlock_internal.hpp"

namespace vornik {
namespace {

// Waits `seconds` in one-second sleeps, or less once `running` turns false:
// at least one sleep, and a cleared flag is noticed within about a second.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& running) {
  const std::time_t start = std::time(nullptr);
  do {
    ::sleep(1);
  } while (std::difftime(std::time(nullptr), start) < seconds && running);
}

bool is_ipv4(const std::string& ip) {
  in_addr addr;
  return ::inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

bool is_ipv6(const std::string& ip) {
  in6_addr addr;
  return ::inet_pton(AF_INET6, ip.c_str(), &addr) == 1;
}

// Runs "sudo ufw VERB from IP to any" and tells whether the tool answered with
// exactly one of `replies` and a line feed. For an IPv6 address the tool puts
// " (v6)" after its words; that form counts too.
bool run_ufw(const std::string& ip, const char* verb, std::initializer_list<const char*> replies) {
  const std::string command = internal::rule_command(verb, ip);
  if (command.empty()) return false;
  std::string output;
  try {
    output = exec(command);
  } catch (const std::string& error) {
    std::cout << error << std::endl;
    return false;
  }
  const bool v6 = is_ipv6(ip);
  for (const std::string reply : replies) {
    if (output == reply + "\n" || (v6 && output == reply + " (v6)\n")) return true;
  }
  return false;
}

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

// Such a text holds only hexadecimal digits, dots and colons, so it can stand
// in a shell command as it is. A NUL byte would hide the rest of the text from
// the conversion, so it is refused.
bool valid_ip(const std::string& ip) {
  return ip.find('\0') == std::string::npos && (is_ipv4(ip) || is_ipv6(ip));
}

std::string rule_command(const char* verb, const std::string& ip) {
  if (!valid_ip(ip)) return {};
  return std::string("sudo ufw ") + verb + " from " + ip + " to any";
}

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

fenlock::fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
                 const std::uint32_t& limit, const std::string& db_path)
    : ban_duration(std::int64_t{ban_minutes} * 60),
      fail_interval(window_minutes > std::numeric_limits<std::uint32_t>::max() / 60
                        ? std::numeric_limits<std::uint32_t>::max()
                        : window_minutes * 60),
      fail_limit(limit),
      db_path(db_path) {
  load_db();
  worker = std::async(std::launch::async, expiry_loop{this});
}

fenlock::~fenlock() {
  running = false;
  if (worker.valid()) worker.wait();
}

void fenlock::fail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  const auto record = failed.try_emplace(ip).first;
  _fail& f = record->second;
  if (f.count == 0) {
    f.count = 1;
    f.start = std::time(nullptr);
    return;
  }
  if (++f.count >= fail_limit) {
    ban(ip);
    failed.erase(record);
  }
}

bool fenlock::unfail(const std::string& ip) {
  std::lock_guard<std::mutex> lock(fail_mtx);
  return failed.erase(ip) > 0;
}

bool fenlock::ban(const std::string& ip) {
  if (!internal::valid_ip(ip)) return false;
  bool ok = ufw_ban(ip);
  std::lock_guard<std::mutex> lock(ban_mtx);
  banned.push_back(_ban{ip, static_cast<std::int64_t>(std::time(nullptr))});
  if (ok) ok = update_db();
  return ok;
}

bool fenlock::unban(std::size_t pos) {
  std::string ip;
  {
    std::lock_guard<std::mutex> lock(ban_mtx);
    ip = banned[pos].ip;
  }
  bool ok = ufw_unban(ip);
  std::lock_guard<std::mutex> lock(ban_mtx);
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(pos));
  if (ok) ok = update_db();
  return ok;
}

void fenlock::load_db() {
  std::ifstream in(db_path);
  if (in) internal::read_ban_list(in, banned);
}

bool fenlock::update_db() {
  return internal::replace_file(db_path, internal::format_ban_list(banned));
}

bool fenlock::ufw_ban(const std::string& ip) {
  return run_ufw(ip, "prepend deny", {"Rule added", "Rule inserted"});
}

bool fenlock::ufw_unban(const std::string& ip) {
  return run_ufw(ip, "delete deny", {"Rule deleted"});
}

void fenlock::sweep() {
  for (std::size_t pos = 0;;) {
    std::int64_t start;
    {
      std::lock_guard<std::mutex> lock(ban_mtx);
      if (pos >= banned.size()) break;
      start = banned[pos].start;
    }
    const double elapsed = std::difftime(std::time(nullptr), static_cast<std::time_t>(start));
    if (elapsed >= static_cast<double>(ban_duration)) {
      unban(pos);  // the next entry moves up into `pos`
    } else {
      ++pos;
    }
  }
  std::lock_guard<std::mutex> lock(fail_mtx);
  for (auto record = failed.begin(); record != failed.end();) {
    const double elapsed =
        std::difftime(std::time(nullptr), static_cast<std::time_t>(record->second.start));
    if (elapsed >= fail_interval) {
      record = failed.erase(record);
    } else {
      ++record;
    }
  }
}

void fenlock::expiry_loop::operator()() const {
  while (self->running) {
    sleep_if(60, self->running);
    self->sweep();
  }
}

}  // namespace vornik
