// The journal: an append-only file beside the ban list that holds every
// decided ban before its command runs, and the list's changes since the list
// was last written whole. Not installed.
//
// One record per line:
//   table HASH                   the ban-list file was written whole; HASH is
//                                table_hash() of its text, in hex
//   decide ID DECIDED START IP   a ban decided, before its command runs
//                                (START 0: the moment the command runs)
//   decidefor ID DECIDED START SECONDS IP
//                                the same for a ban of its own length
//                                (SECONDS 0: until lifted)
//   done ID                      that ban is carried out and listed
//   + START IP                   an entry added to the list
//   +for START SECONDS IP        the same, of its own length
//   - START IP                   an entry removed from it
// The changes after the last "table" line apply to the ban-list file only
// when that line's hash is the file's: otherwise the file was written whole
// after them, and holds them already. A last line without its newline was
// cut by a crash and is not read.
#ifndef FENLOCK_SRC_JOURNAL_HPP
#define FENLOCK_SRC_JOURNAL_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "locks.hpp"

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// A decided ban as the journal keeps it until it is done.
struct decision {
  std::uint64_t id = 0;
  std::string ip;
  std::int64_t decided = 0;
  std::int64_t start = 0;
  std::int64_t seconds = 0;  // its length, or until_lifted
};

// What a journal's text says of the ban-list file whose hash is given.
struct journal_reading {
  std::vector<std::pair<char, _ban>> changes;  // '+' or '-', in order, to apply to the file
  std::vector<decision> pending;               // decided and not done, in order
  std::uint64_t last_id = 0;
  std::size_t unreadable = 0;  // lines skipped: cut, or not a record
  std::size_t duplicates = 0;  // decisions whose id an earlier one has; each is kept
};
// `default_seconds`: the length of a ban whose record gives none.
journal_reading read_journal(const std::string& text, std::uint64_t table,
                             std::int64_t default_seconds);

// The decisions of `pending` whose ban `banned` does not list: a decision
// that was carried out, with a crash before its "done" record, shows as a
// listed entry of its start (or, without one, from its second on) that no
// other decision took.
// `Bans` is a container of _ban.
template <class Bans>
std::vector<decision> not_listed(std::vector<decision> pending, const Bans& banned) {
  std::vector<decision> left;
  if (pending.empty()) return left;
  std::unordered_multimap<std::string, std::int64_t> listed;
  for (const _ban& b : banned) listed.emplace(b.ip, b.start);
  for (decision& d : pending) {
    bool found = false;
    const auto range = listed.equal_range(d.ip);
    for (auto it = range.first; it != range.second; ++it) {
      if (d.start != 0 ? it->second == d.start : it->second >= d.decided) {
        listed.erase(it);
        found = true;
        break;
      }
    }
    if (!found) left.push_back(std::move(d));
  }
  return left;
}

// The 64-bit FNV-1a hash of a ban-list file's text.
std::uint64_t table_hash(const std::string& text);

// The journal's file. Any number of threads may call it at once; its one
// lock, journal_mtx, guards the file and the decisions not yet done, and is
// never held while anything else is called. Each member that writes syncs
// the file before it returns, but new_table(), whose records need no sync;
// on failure it returns false and sets `error` to the step, the file and the
// system's text for errno.
class journal {
 public:
  // `default_seconds`: the length of a ban whose record need not give it.
  journal(std::string path, std::int64_t default_seconds)
      : path(std::move(path)), default_seconds(default_seconds) {}
  ~journal();
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  const std::string& file() const { return path; }

  // Takes what a start found: the hash of the file's text `table`, the
  // decisions not done and the last id used. Writes nothing: the first
  // write makes the file. `mode`: a new file's bits, `group` its group (-1:
  // the process's). The caller checks the path first.
  void set_up(std::uint64_t table, const std::vector<decision>& pending, std::uint64_t last_id,
              unsigned mode, int group);

  // Replaces the file with a "table" line and the decisions not done.
  bool replace(std::string& error);

  // Appends a "decide" record for each of `bans` and sets their ids. A
  // journal that could not be opened before is replaced by a whole one
  // first, here and in the members below.
  bool decide(std::vector<decision>& bans, std::string& error);

  // Appends `changes` (lines already in the journal's form) and a "done"
  // record for each of `done`.
  bool record(const std::string& changes, const std::vector<std::uint64_t>& done,
              std::string& error);

  // After the ban-list file was written whole with the text of hash
  // `table`: appends its "table" line and `done`'s records, or, once the
  // file has grown past a size worth keeping, replaces it with those and
  // the decisions not yet done.
  bool new_table(std::uint64_t table, const std::vector<std::uint64_t>& done, std::string& error);

 private:
  // append() syncs; write_out() does not.
  bool append(const std::string& text, std::string& error) REQUIRES(journal_mtx);
  bool write_out(const std::string& text, std::string& error) REQUIRES(journal_mtx);
  bool rewrite(std::string& error) REQUIRES(journal_mtx);

  std::string decide_line(const decision& d) const;

  const std::string path;
  const std::int64_t default_seconds;
  mutex journal_mtx;
  int fd GUARDED_BY(journal_mtx) = -1;
  std::size_t size GUARDED_BY(journal_mtx) = 0;                         // of the file, in bytes
  std::map<std::uint64_t, std::string> undone GUARDED_BY(journal_mtx);  // id -> its "decide" line
  std::uint64_t next_id GUARDED_BY(journal_mtx) = 1;
  std::uint64_t last_table GUARDED_BY(journal_mtx) =
      0;  // the hash of the file's text as last written whole
  unsigned mode GUARDED_BY(journal_mtx) = 0600;
  int group GUARDED_BY(journal_mtx) = -1;
};

// Appends the journal's form of a list change to `text`; an added ban's
// length is given when it is not `default_seconds`.
void append_change_line(std::string& text, char op, const _ban& ban, std::int64_t default_seconds);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_JOURNAL_HPP
