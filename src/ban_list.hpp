// The ban list: the bans in force, in their order, their file and journal,
// and what the list knows of the rules they name. Not installed.
#ifndef FENLOCK_SRC_BAN_LIST_HPP
#define FENLOCK_SRC_BAN_LIST_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "fenlock/records.hpp"
#include "journal.hpp"

namespace vornik {
namespace internal {

// What a ban-list file and its journal hold, read without changing either:
// the file's bans with the journal's changes since applied, in order, and
// the decisions not carried out. The manager's start and the fenlock
// command's offline list read them alike.
struct stored_bans {
  std::vector<_ban> bans;
  std::vector<decision> pending;
  bool file_found = false;
  bool journal_found = false;
  bool changed = false;         // the journal held changes the file lacks
  std::uint64_t file_hash = 0;  // table_hash() of the file's text
  std::uint64_t last_id = 0;    // the journal's last decision id
  std::size_t skipped = 0;      // journal records unreadable, or of an id read already
};

// Reads `db_path` and `journal_path` as stored_bans says, a ban whose line
// gives no length lasting `default_seconds`. A missing file or journal is
// an empty one. Throws std::system_error, naming the path, for a file that
// cannot be read, and as read_ban_list() does for a line that cannot.
stored_bans read_stored_bans(const std::string& db_path, const std::string& journal_path,
                             std::int64_t default_seconds);

// The list in memory and on disk. Not thread-safe: its owner guards every
// call with one lock (the manager's ban_mtx), which is also held through
// each write of the file and of the list's records in the journal.
//
// On disk the list is the ban-list file and the changes the journal holds
// since the file was last written whole. While the file is small it is
// written whole after each change; a larger one only once the changes in
// the journal add up to its size, so that a change costs the same whatever
// the list's length.
class ban_list {
 public:
  // `mode` and `group` (-1: the process's): those of a new file.
  // `default_seconds`: the length of a ban whose line gives none.
  ban_list(std::string db_path, unsigned mode, int group, std::int64_t default_seconds)
      : db_path(std::move(db_path)), mode(mode), group(group), default_seconds(default_seconds) {}

  // Refuses a path another local user could meddle with, for the file and
  // for the journal, as check_ban_list_path() says; reads the file, applies
  // the journal's changes and starts the journal afresh. A missing file or
  // journal is an empty one. Returns the decided bans that are not done:
  // their commands may or may not have run. Throws std::system_error, naming
  // the path, for a file that cannot be read, and as read_ban_list() does
  // for a line that cannot. A journal that cannot be replaced is not thrown
  // for: the list is behind then (behind_list()).
  std::vector<decision> load_db(journal& log);

  // Puts the changes since the last save on disk, with a "done" record for
  // each of `done`: in the journal, or by writing the file whole. False on
  // any failure; the changes are then kept and saved with the next ones.
  bool save(journal& log, const std::vector<std::uint64_t>& done);

  // Keeps the "done" records of `done` for the next save: for a ban whose
  // command failed, which reaches the disk with the next successful one.
  void add_done(const std::vector<std::uint64_t>& done);

  // Puts the "done" records of `done` in the journal alone, with those kept
  // before: for a ban left to an operator's rule, which the file never
  // lists. False on failure, the records kept for the next save.
  bool save_done(journal& log, const std::vector<std::uint64_t>& done);

  // Writes the file whole if the journal holds changes it lacks, or the
  // last save failed; true when nothing is left to write.
  bool write_whole(journal& log);

  // Whether the file is short enough to be written whole at each change.
  bool file_is_small() const;

  // Whether the last save failed, and why (the failed step's text).
  bool behind_list() const { return behind; }

  // The journal's records that load_db() skipped: unreadable, or a
  // decision whose id an earlier one has (kept all the same).
  std::size_t skipped() const { return skipped_records; }
  const std::string& last_error() const { return error; }

  const std::deque<_ban>& entries() const { return banned; }
  bool left_to_operator(std::size_t pos) const { return operators_at[pos]; }

  // Appends a ban; `operators`: it is left to a rule not the library's.
  void append(_ban ban, bool operators);

  // Removes the entry at `pos`.
  void erase(std::size_t pos);

 private:
  std::string file_text() const;
  bool write_file(journal& log);

  const std::string db_path;
  std::size_t line_bytes(const _ban& b) const;

  const unsigned mode;
  const int group;
  const std::int64_t default_seconds;
  std::deque<_ban> banned;
  std::size_t skipped_records = 0;
  std::deque<bool> operators_at;            // for each entry of `banned`
  std::size_t file_bytes = 0;               // of the file's text for the list as it is
  std::size_t journal_bytes = 0;            // of the changes in the journal since the file
  std::string unsaved;                      // changes not yet on disk, in the journal's form
  std::vector<std::uint64_t> done_unsaved;  // "done" records not yet on disk
  bool behind = false;                      // the last save failed
  bool whole_needed = false;                // the file must be written whole
  std::string error;                        // why the last save failed
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_LIST_HPP
