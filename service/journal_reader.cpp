/*
 * Steps through new journal entries and hands the program and message of those that pass to a
 * handler. The constructor opens the journal and narrows it to the units, start() places the read
 * position, and each look() then advances from there, so start() comes before the first look().
 * The cursor is kept up to date as entries are passed, for the caller to save.
 */
#include "journal_reader.hpp"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vornik {
namespace service {

namespace {

bool among(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string reason(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

journal_reader::journal_reader(const std::string& directory, std::vector<std::string> u,
                               std::vector<std::string> p, entry_handler h)
    : units(std::move(u)), programs(std::move(p)), on_entry(std::move(h)) {
  const int r = directory.empty()
                    ? sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM)
                    : sd_journal_open_directory(&journal, directory.c_str(), 0);
  if (r < 0) {
    throw std::runtime_error("the journal" + (directory.empty() ? "" : " in " + directory) + ": " +
                             reason(r));
  }
  // Matches of one field are or-ed: an entry of any of the units.
  for (const std::string& unit : units) {
    const std::string match = "_SYSTEMD_UNIT=" + unit;
    sd_journal_add_match(journal, match.data(), match.size());
  }
  descriptor = sd_journal_get_fd(journal);
  if (descriptor < 0) {
    // No destructor runs when a constructor throws, so the journal is closed here.
    const int e = descriptor;
    sd_journal_close(journal);
    throw std::runtime_error("the journal cannot be watched: " + reason(e));
  }
}

journal_reader::~journal_reader() { sd_journal_close(journal); }

void journal_reader::error(const std::string& why) {
  if (counts_.last_error != why) ++counts_.errors;
  counts_.last_error = why;
}

void journal_reader::start(const std::string& cursor) {
  // A cursor the journal refuses falls through to the tail below.
  if (!cursor.empty() && sd_journal_seek_cursor(journal, cursor.c_str()) >= 0) {
    // The entry of the cursor, when it is still there, was read already.
    if (sd_journal_next(journal) > 0 && sd_journal_test_cursor(journal, cursor.c_str()) <= 0) {
      // This is another entry, not yet read: one step back makes the first next() in look() land
      // on it.
      sd_journal_previous(journal);
    }
    cursor_ = cursor;
    return;
  }
  sd_journal_seek_tail(journal);
  // At the tail the next entry is one written from now on; previous() puts
  // the journal on its last entry, which next() then passes.
  sd_journal_previous(journal);
}

bool journal_reader::field(const char* name, std::string_view& value) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return false;
  // For "_COMM=sshd" head is 6, which leaves "sshd".
  const std::size_t head = std::strlen(name) + 1;  // "NAME="
  if (length < head) return false;
  value = std::string_view(static_cast<const char*>(data) + head, length - head);
  return true;
}

void journal_reader::look(std::uint64_t most) {
  // Takes in the pending change events; without this the descriptor would stay readable.
  const int changed = sd_journal_process(journal);
  if (changed < 0) error("the journal: " + reason(changed));
  // Entries that are refused or have no message use up the limit too.
  for (std::uint64_t n = 0; n < most; ++n) {
    const int r = sd_journal_next(journal);
    if (r < 0) {
      error("the journal: " + reason(r));
      return;
    }
    if (r == 0) break;
    char* c = nullptr;
    if (sd_journal_get_cursor(journal, &c) >= 0) {
      // Moved on before the checks, so that refused entries are not read again after a restart.
      cursor_ = c;
      std::free(c);
    }
    std::string_view unit, comm, message;
    // An entry that lacks one of the two fields is refused as well.
    if (!field("_SYSTEMD_UNIT", unit) || !field("_COMM", comm) || !among(units, unit) ||
        !among(programs, comm)) {
      ++counts_.untrusted;
      continue;
    }
    if (!field("MESSAGE", message)) continue;
    ++counts_.entries;
    on_entry(comm, message);
  }
  counts_.last_error.clear();
}

}  // namespace service
}  // namespace vornik
