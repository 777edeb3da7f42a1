// Repeat offenders: the offence history of addresses and prefixes, the
// length of each new ban, and the history's file beside the ban list. Not
// installed.
//
// The file, db_path + ".offences", one line per offence:
//   COUNT UNTIL KEY     KEY's COUNT-th offence, remembered until UNTIL
//                       (seconds since the epoch)
// KEY is the ban's address or network as the firewall names it. The last
// line of a key holds; lines are appended and synced as bans are decided,
// and the file is written whole again once it is mostly old lines. A last
// line without its newline was cut by a crash and is not read.
#ifndef FENLOCK_SRC_ESCALATION_HPP
#define FENLOCK_SRC_ESCALATION_HPP

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"
#include "keyed_hash.hpp"
#include "locks.hpp"

namespace vornik {
namespace internal {

// The length in seconds of a ban that is the `offence`-th of its address
// (1 for the first), `base` being ban_minutes in seconds, and `random` a
// number in [-1, 1] that scales the jitter; `until_lifted` from
// permanent_from on.
std::int64_t ban_length(const _escalation& settings, std::int64_t base, std::uint32_t offence,
                        double random);

// One key's offences remembered: how many, and until when.
struct offence_record {
  std::uint32_t count;
  std::int64_t until;
};

// The offences the history file's `text` ("COUNT UNTIL KEY" lines)
// remembers at `now`, by key: each key's last line holds, a key whose memory
// is over has none, and a last line cut by a crash is skipped. The start and
// the fenlock command's offline list read the file alike.
std::unordered_map<std::string, offence_record, text_hash> read_offence_history(
    const std::string& text, std::int64_t now);

// The offence history. Any number of threads may call it at once. Its two
// locks: file_mtx guards the file and is held through each write and sync
// of it; history_mtx guards the history and the lines not yet written, and
// is held only for table work, so that a decision never waits for the disk.
// file_mtx is taken first; neither is held while anything else is called.
class escalation {
 public:
  // Throws std::invalid_argument for a factor under 1 or a jitter outside
  // [0, 1).
  escalation(const _escalation& settings, std::int64_t base_seconds, std::string path);
  ~escalation();
  escalation(const escalation&) = delete;
  escalation& operator=(const escalation&) = delete;

  // Whether offences are counted: a factor over 1 or a permanent_from. Off,
  // nothing is kept, no file is read or written, and every ban's offence
  // is 0.
  bool counts() const { return counting; }

  // The longest ban this host's settings give, at any offence and jitter:
  // until_lifted where permanent_from is set.
  std::int64_t longest() const;

  // The memory of an offence after its ban ends, in seconds.
  std::int64_t memory_seconds() const { return memory; }

  // A ban decided: `key`'s next offence at `now`, and its ban's length.
  struct step {
    std::uint32_t offence;
    std::int64_t seconds;
  };
  step next(const std::string& key, std::int64_t now);

  // The same for a ban of a given length: another host's, or one made
  // until lifted.
  std::uint32_t next_of_length(const std::string& key, std::int64_t now, std::int64_t seconds);

  // The fleet's count of `key`: kept if higher than this host's, remembered
  // until `until`.
  void note_count(const std::string& key, std::uint32_t count, std::int64_t until);

  // `key`'s offences so far at `now`.
  std::uint32_t count(const std::string& key, std::int64_t now) const;

  // Forgets `key`'s offences (a lift by hand).
  void forget(const std::string& key);

  // Forgets the offences remembered no longer at `now`.
  void forget_expired(std::int64_t now);

  // The offences remembered at most: past it, those that end soonest are
  // forgotten first.
  static constexpr std::size_t most_offences = 100000;

  // How many offences were forgotten before their time to keep within it.
  std::uint64_t forgotten() const {
    mutex_lock lock(history_mtx);
    return forgotten_early;
  }

  // Checks the path as the ban list's is checked, and reads the file: the
  // offences still remembered at `now`. A missing file is an empty history.
  // `mode` and `group` (-1: the process's) are a new file's. Throws
  // std::invalid_argument for a path another user could meddle with and
  // std::system_error for a file that cannot be read.
  void load(std::int64_t now, unsigned mode, int group);

  // Appends the offences not yet written and syncs the file. False on
  // failure, with `error` set to the step, the file and errno's text; they
  // are kept for the next save.
  bool save(std::string& error);

 private:
  using record = offence_record;
  // Keeps `r` for `key` and queues its line.
  void keep(const std::string& key, record r) REQUIRES(history_mtx);
  // Forgets the tenth of the history that ends soonest.
  void trim() REQUIRES(history_mtx);
  bool rewrite(std::string& error) REQUIRES(file_mtx);

  const _escalation settings;
  const std::int64_t base;
  const std::int64_t memory;
  const bool counting;
  const std::string path;

  mutex file_mtx;
  int fd GUARDED_BY(file_mtx) = -1;
  std::size_t size GUARDED_BY(file_mtx) = 0;  // of the file, in bytes
  unsigned mode GUARDED_BY(file_mtx) = 0600;
  int group GUARDED_BY(file_mtx) = -1;

  mutable mutex history_mtx;
  std::unordered_map<std::string, record, text_hash> history GUARDED_BY(history_mtx);
  std::string unsaved GUARDED_BY(history_mtx);  // lines not yet in the file
  bool trimmed GUARDED_BY(history_mtx) =
      false;  // offences were forgotten: the file is written whole
  std::uint64_t forgotten_early GUARDED_BY(history_mtx) = 0;
  std::minstd_rand random GUARDED_BY(history_mtx);
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_ESCALATION_HPP
