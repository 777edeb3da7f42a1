// The systemd journal read through sd-journal for one watch: the entries of
// its units, each believed only when the fields journald itself sets (its
// unit, _SYSTEMD_UNIT, and its process's name, _COMM; a sender cannot set
// them) say it came from one of the watch's units and programs, so that a
// local user's `logger -t sshd` bans nobody. Resumed at its cursor after a
// restart. Used by the service's reader thread alone.
#ifndef FENLOCK_SERVICE_JOURNAL_READER_HPP
#define FENLOCK_SERVICE_JOURNAL_READER_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct sd_journal;

namespace vornik {
namespace service {

struct journal_counts {
  std::uint64_t entries = 0;    // read and believed
  std::uint64_t untrusted = 0;  // read, and not of the watch's units and programs
  std::uint64_t errors = 0;
  std::string last_error;
};

class journal_reader {
 public:
  // `program` is the entry's _COMM, `message` its MESSAGE.
  using entry_handler = std::function<void(std::string_view program, std::string_view message)>;

  // The journal in `directory`, or the system's when it is empty. Throws
  // std::runtime_error when it cannot be opened.
  journal_reader(const std::string& directory, std::vector<std::string> units,
                 std::vector<std::string> programs, entry_handler on_entry);
  ~journal_reader();
  journal_reader(const journal_reader&) = delete;
  journal_reader& operator=(const journal_reader&) = delete;

  // After the entry of `cursor`, or at the journal's end when it is empty
  // (what was written before the first start is history).
  void start(const std::string& cursor);

  // The descriptor that polls readable when the journal changed.
  int fd() const { return descriptor; }

  // Reads the entries written since, at most `most` in one call.
  void look(std::uint64_t most = 100000);

  // The cursor of the last entry read (empty before the first).
  const std::string& cursor() const { return cursor_; }
  const journal_counts& counts() const { return counts_; }

 private:
  void error(const std::string& why);
  bool field(const char* name, std::string_view& value);

  sd_journal* journal = nullptr;
  int descriptor = -1;
  std::vector<std::string> units;
  std::vector<std::string> programs;
  entry_handler on_entry;
  std::string cursor_;
  journal_counts counts_;
};

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_JOURNAL_READER_HPP
