/*
 * Reads a growing file with pread() at an offset of its own and feeds the bytes to a line
 * splitter, which calls the line handler. Once start() has placed the first offset, look() does
 * the work: it reads on a file that was renamed away, then the current one, and then compares the
 * device and inode at the path with those it holds. When they differ, the current file's state
 * moves to the rotated slot and the path is opened afresh. Both slots draw on one byte budget per
 * look.
 */
#include "file_follower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vornik {
namespace service {

namespace {

constexpr std::size_t head_size = 64;
constexpr double rotated_quiet_seconds = 2;
constexpr std::size_t chunk = 64 * 1024;

std::string reason(int e) { return std::strerror(e); }

}  // namespace

// The splitters are built from the member, as h is moved from by then, so on_line must stay
// declared before current and rotated.
file_follower::file_follower(std::string p, std::size_t most, line_splitter::line_handler h)
    : path_(std::move(p)),
      line_most(most),
      on_line(std::move(h)),
      current(most, on_line),
      rotated(most, on_line) {}

file_follower::~file_follower() {
  close(current);
  close(rotated);
}

// The splitter's counts go into the totals before it is replaced, or lines() and cut() would fall.
// A part still without its newline is dropped. Closing a closed slot adds zeros.
void file_follower::close(open_file& f) {
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
  lines_before += f.splitter.lines();
  cut_before += f.splitter.cut();
  f.splitter = line_splitter(line_most, on_line);
  f.head.clear();
  f.offset = 0;
}

// Counts a failure once while it repeats: a path missing for 100 looks adds 1, not 100.
void file_follower::error(const std::string& why) {
  if (counts_.last_error != why) ++counts_.errors;
  counts_.last_error = why;
}

// Expects a closed slot, since f.fd is overwritten; a failure leaves the slot as it was.
bool file_follower::open_at(open_file& f, bool at_end, std::uint64_t offset) {
  // Non-blocking, so that a FIFO put at the path never holds the thread;
  // only a regular file is then read.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error(errno == ENOENT ? "not there yet" : path_ + ": " + reason(errno));
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error(path_ + ": not a regular file");
    return false;
  }
  f.fd = fd;
  f.device = st.st_dev;
  f.inode = st.st_ino;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // With 200 bytes in the file, a saved 150 resumes at 150 and a saved 500 at 0.
  f.offset = at_end ? size : (offset <= size ? offset : 0);
  char head[head_size];
  const ssize_t n = ::pread(fd, head, head_size, 0);
  f.head.assign(head, n > 0 ? static_cast<std::size_t>(n) : 0);
  counts_.last_error.clear();
  return true;
}

void file_follower::start(const std::optional<file_position>& saved) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // current stays closed, so the look() that first finds a file reads it from its start,
    // whatever was saved.
    error(errno == ENOENT ? "not there yet" : path_ + ": " + reason(errno));
    return;
  }
  if (!saved) {
    open_at(current, true, 0);
  } else if (saved->device == st.st_dev && saved->inode == st.st_ino) {
    open_at(current, false, saved->offset);  // from its start if it is shorter now
  } else {
    open_at(current, false, 0);  // another file since: all of it is new
  }
}

bool file_follower::truncated(open_file& f) {
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return false;
  if (static_cast<std::uint64_t>(st.st_size) < f.offset) return true;
  // Cut and written again past the offset before this look: its first
  // bytes are no longer the ones seen.
  if (f.head.empty()) return false;
  char head[head_size];
  const ssize_t n = ::pread(f.fd, head, f.head.size(), 0);
  return n != static_cast<ssize_t>(f.head.size()) ||
         f.head.compare(0, f.head.size(), head, f.head.size()) != 0;
}

bool file_follower::read_on(open_file& f, std::uint64_t& budget) {
  if (truncated(f)) {
    ++counts_.truncations;
    f.offset = 0;
    // The held part belongs to bytes now gone; kept, it would be joined to the first new line.
    f.splitter.drop_held();
    f.head.clear();
  }
  char buffer[chunk];
  while (budget > 0) {
    const std::size_t want = budget < chunk ? static_cast<std::size_t>(budget) : chunk;
    const ssize_t n = ::pread(f.fd, buffer, want, static_cast<off_t>(f.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      error(path_ + ": " + reason(errno));
      return false;
    }
    if (n == 0) break;
    if (f.head.size() < head_size && f.offset < head_size) {
      const std::size_t take =
          std::min<std::size_t>(head_size - f.offset, static_cast<std::size_t>(n));
      // Only bytes that directly continue the head are added: with 10 known and the offset at 10,
      // a read of 100 adds 54.
      if (f.head.size() == f.offset) f.head.append(buffer, take);
    }
    f.offset += static_cast<std::uint64_t>(n);
    counts_.bytes += static_cast<std::uint64_t>(n);
    budget -= static_cast<std::uint64_t>(n);
    f.splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return true;
}

void file_follower::look(double now, std::uint64_t budget) {
  if (rotated.fd >= 0) {
    const std::uint64_t before = rotated.offset;
    read_on(rotated, budget);
    if (rotated.offset != before) rotated.quiet_since = now;
    // Last grown at 10.0, it is let go by the first look at 12.0 or later.
    if (now - rotated.quiet_since >= rotated_quiet_seconds) close(rotated);
  }
  if (current.fd < 0) {
    if (!open_at(current, false, 0)) return;  // made since: read from its start
  }
  if (!read_on(current, budget)) return;
  // Is the file at the path still this one?
  struct stat st {};
  const bool there = ::stat(path_.c_str(), &st) == 0;
  if (there && st.st_dev == current.device && st.st_ino == current.inode) return;
  // Renamed away or deleted: what its writer still adds is read from the
  // old file until it falls quiet, and the new file from its start.
  close(rotated);
  // The slot was just closed, so the swap leaves current closed and empty. The splitter moves
  // along with its held part, so that a line half written at the rename can still be completed.
  std::swap(rotated.fd, current.fd);
  std::swap(rotated.device, current.device);
  std::swap(rotated.inode, current.inode);
  std::swap(rotated.offset, current.offset);
  std::swap(rotated.head, current.head);
  std::swap(rotated.splitter, current.splitter);
  rotated.quiet_since = now;
  close(current);
  ++counts_.rotations;
  if (there && open_at(current, false, 0)) read_on(current, budget);
}

std::optional<file_position> file_follower::position() const {
  if (current.fd < 0) return std::nullopt;
  // Held bytes are subtracted so that a restart reads the unfinished line from its first byte:
  // read to 1000 with 30 held gives 970.
  return file_position{current.device, current.inode,
                       current.offset - current.splitter.held_bytes()};
}

std::uint64_t file_follower::lag() const {
  struct stat st {};
  if (current.fd < 0 || ::fstat(current.fd, &st) != 0) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size > current.offset ? size - current.offset : 0;
}

}  // namespace service
}  // namespace vornik
