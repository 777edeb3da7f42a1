// Real journal files for the tests, written by systemd-journal-remote from
// export-format entries as journald would write them: the fields with an
// underscore are those journald sets and a sender cannot.
#ifndef FENLOCK_TESTS_SUPPORT_JOURNAL_FILES_HPP
#define FENLOCK_TESTS_SUPPORT_JOURNAL_FILES_HPP

#include <string>
#include <vector>

namespace fenlock_test {

inline constexpr const char* journal_remote = "/lib/systemd/systemd-journal-remote";

struct journal_entry {
  std::string unit;  // _SYSTEMD_UNIT
  std::string comm;  // _COMM
  std::string message;
};

// Appends `entries` to the journal file `file` (made when it is not there),
// their times after those of every earlier call; false when
// systemd-journal-remote fails.
bool write_journal(const std::string& file, const std::vector<journal_entry>& entries);

}  // namespace fenlock_test

#endif  // FENLOCK_TESTS_SUPPORT_JOURNAL_FILES_HPP
