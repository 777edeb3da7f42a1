// One log file followed by its path: what is appended is read and cut into
// lines, through rotation by rename (the old file read to its end first),
// by copytruncate, a file deleted and made again, and a file that does not
// exist yet. Only regular files are read. Used by the service's reader
// thread alone; it is told when to look (an inotify event on the file's
// directory, or a timer) and never blocks.
#ifndef FENLOCK_SERVICE_FILE_FOLLOWER_HPP
#define FENLOCK_SERVICE_FILE_FOLLOWER_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "line_splitter.hpp"

namespace vornik {
namespace service {

// Where reading a file stands: the file (its device and inode) and the
// offset of the first byte not yet handed on as part of a whole line.
struct file_position {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t offset = 0;
  bool operator==(const file_position& o) const {
    return device == o.device && inode == o.inode && offset == o.offset;
  }
};

struct follower_counts {
  std::uint64_t bytes = 0;
  std::uint64_t rotations = 0;  // a new file found at the path
  std::uint64_t truncations = 0;
  std::uint64_t errors = 0;  // a file that could not be opened or read, or is no regular file
  std::string last_error;    // empty while the file is read
};

class file_follower {
 public:
  // Lines of at most `line_most` bytes go to `on_line`.
  file_follower(std::string path, std::size_t line_most, line_splitter::line_handler on_line);
  ~file_follower();
  file_follower(const file_follower&) = delete;
  file_follower& operator=(const file_follower&) = delete;

  // Opens the file: at `saved` when it is still that file and at least that
  // long, at its start when the path holds another file now, and at its end
  // when nothing was saved (what was written before the first start is
  // history).
  void start(const std::optional<file_position>& saved);

  // Reads what is new, at most `most_bytes` in one call; `now` is the
  // monotonic second, for letting go of a rotated file that fell quiet.
  void look(double now, std::uint64_t most_bytes = 16u << 20);

  // The position to save: that of the file at the path.
  std::optional<file_position> position() const;
  const std::string& path() const { return path_; }
  const follower_counts& counts() const { return counts_; }
  std::uint64_t lines() const { return current.splitter.lines() + lines_before; }
  std::uint64_t cut() const { return current.splitter.cut() + cut_before; }
  // Bytes the file holds past what was read.
  std::uint64_t lag() const;

 private:
  struct open_file {
    explicit open_file(std::size_t most, const line_splitter::line_handler& h)
        : splitter(most, h) {}
    int fd = -1;
    std::uint64_t device = 0, inode = 0, offset = 0;
    std::string head;  // its first bytes, to know it truncated and written again
    line_splitter splitter;
    double quiet_since = 0;
  };
  bool open_at(open_file& f, bool at_end, std::uint64_t offset);
  // Reads `f` from its offset to its end or `budget`; false on an error.
  bool read_on(open_file& f, std::uint64_t& budget);
  bool truncated(open_file& f);
  void close(open_file& f);
  void error(const std::string& why);

  std::string path_;
  std::size_t line_most;
  line_splitter::line_handler on_line;
  open_file current;
  open_file rotated;  // the file the path held before, read on until it is quiet
  follower_counts counts_;
  std::uint64_t lines_before = 0, cut_before = 0;  // of files let go
};

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_FILE_FOLLOWER_HPP
