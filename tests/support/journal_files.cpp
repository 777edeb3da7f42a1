/*
 * Turns entries into a real journal file by writing them as export text beside it, running
 * systemd-journal-remote on that text and deleting it.
 */
#include "support/journal_files.hpp"

#include <cstdlib>
#include <fstream>

namespace fenlock_test {

bool write_journal(const std::string& file, const std::vector<journal_entry>& entries) {
  // Shared by all calls, so times keep rising from one to the next.
  static unsigned long long clock = 0;
  const std::string input = file + ".export";
  {
    // The block closes the stream, so the text is complete before the command reads it.
    std::ofstream out(input);
    for (const journal_entry& e : entries) {
      ++clock;
      out << "__REALTIME_TIMESTAMP=" << 1798960000000000ull + clock
          << "\n__MONOTONIC_TIMESTAMP=" << clock
          << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_HOSTNAME=host\n_SYSTEMD_UNIT=" << e.unit
          << "\n_COMM=" << e.comm << "\n_UID=0\nSYSLOG_IDENTIFIER=sshd\nMESSAGE=" << e.message
          << "\n\n";
    }
  }
  const std::string run = std::string(journal_remote) + " --output='" + file +
                          "' --split-mode=none '" + input + "' 2>/dev/null";
  const bool ok = std::system(run.c_str()) == 0;
  std::remove(input.c_str());
  return ok;
}

}  // namespace fenlock_test
