// fenlock: bans network addresses at the host firewall after repeated failures.
//
// An application creates one vornik::fenlock and reports every failure of a
// peer address with fail(). When an address reaches the failure limit, the
// manager decides the ban at once and puts it in its journal; its firewall
// thread then adds a deny rule for it through "sudo ufw" (or an element of
// the library's nftables sets) and appends the ban to its ban list. A
// background worker wakes about once a minute, lifts every ban whose
// duration is over and forgets failure windows that have run out.
#ifndef FENLOCK_FENLOCK_HPP
#define FENLOCK_FENLOCK_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"

namespace vornik {

namespace internal {
class manager;
}

// A ban manager. All public members may be called from any number of threads
// at once; the object must outlive every call made on it.
//
// The ban-list file holds one line per ban, "ADDRESS-START\n", START being the
// ban's start in decimal seconds since the epoch, and for a ban of another
// length than ban_minutes "ADDRESS-START-SECONDS\n" or
// "ADDRESS-START-permanent\n". It is replaced whole, through
// a new file renamed over it, so a crash leaves either the old list or the new
// one: after every ban or lift whose firewall command succeeded while it is
// short, and once its changes in the journal add up to its size when it is
// long. The journal, db_path + ".journal", holds every decided ban, synced
// before its command runs; a start carries out those a crash or a stop left.
//
// Firewall commands run one at a time in the process, across every manager,
// in the order they were decided (on the nftables path the bans decided while
// a command runs go together into the next one, thousands of them in a few
// commands run side by side), 30 s at most each; past that
// a command is ended and counts as failed. A v4-mapped address (::ffff:a.b.c.d)
// is banned through its IPv4 address; a rule stays while any listed ban needs it.
class fenlock {
 public:
  // Bans last `ban_minutes`; a failure window lasts `window_minutes` from its
  // first failure; the `limit`-th failure within it bans (0 and 1 ban at the
  // second). `db_path` is the ban-list file, relative to the working folder
  // unless absolute. Loads the file (missing: an empty list; no command runs
  // for loaded entries) and starts the threads. No never-ban list and no
  // events. Throws std::invalid_argument for a path another local user could
  // meddle with (its text says why), std::invalid_argument or
  // std::out_of_range ("stol: FILE line N: ...") for a line whose number
  // cannot be read, std::system_error for a file that cannot be read or when
  // no thread can be started; the file is left untouched either way.
  fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
          const std::uint32_t& limit, const std::string& db_path);

  // The same with `settings` (settings.hpp). Also throws std::invalid_argument,
  // naming it, for a never-ban entry that is no address or network.
  explicit fenlock(const _settings& settings);

  // First carries out the bans already decided, one command each (0.3 s with
  // ufw, 30 s at most), for stop_seconds at most (10 s; the command running
  // then is waited for): the rest stay in the journal for the next start.
  // Then stops the worker: about a second more, plus one sweep, which may
  // still lift bans. No call may be running or made meanwhile.
  //
  // A manager belongs to the process that made it: in a child forked after
  // it was made, none of its threads run, so every call there is refused
  // (fail counts nothing, the rest answer false or empty) and its
  // destruction lets it go without a wait.
  ~fenlock();

  fenlock(const fenlock&) = delete;
  fenlock& operator=(const fenlock&) = delete;

  // Counts one failure of `ip`, an IPv4 or IPv6 address, and of its counted
  // prefix (settings.hpp), unless it is on the never-ban list or in a banned
  // prefix; at the limit forgets the record and decides the ban (is_banned
  // from then on), of the address or of the whole prefix, which the firewall
  // thread carries out. Any other text, and an address that is never a
  // peer's source, is not counted: health().fails_refused counts it. Never
  // waits for a command, a rewrite or another thread's ban: a few
  // microseconds of table work. Spellings of one address count together.
  void fail(const std::string& ip);

  // Forgets the failures counted for the address `ip` (not its prefix's);
  // true if it had a record.
  bool unfail(const std::string& ip);

  // Bans `ip` now and waits for its deny command and rewrite, after the
  // commands decided before. True when the rule was added (or was there through
  // a ban of the library's, or stored while ufw is disabled) and the file
  // rewritten. False when the rule was there and is not the library's (the ban
  // is left to it: listed, never deleted); and at once, changing nothing, for
  // a text that is no IPv4 or IPv6 address, for an address that is never a
  // peer's source (unspecified, broadcast, multicast, IPv4-compatible ::a.b.c.d)
  // or for one on the never-ban list. `ip` may also be a network of a counted
  // prefix length in CIDR form ("2001:db8:1:2::/64", no bits set past it),
  // refused the same way if it holds a never-ban address. A failed
  // or timed-out command leaves the entry listed (lifted in time) and the file
  // unwritten until the next successful ban or lift. Never takes the failure lock.
  bool ban(const std::string& ip);

  // The same, for a ban that lasts until lift() lifts it: the sweep never
  // does, and on the nftables path its element has no timeout. It counts as
  // an offence of `ip`, as ban() does.
  bool ban_until_lifted(const std::string& ip);

  // True from the decision to ban `ip` (before its command ends) until the last
  // listed ban of the text, compared as given, is lifted, and for an address
  // in a banned network; loaded and failed bans count, never-ban addresses
  // never do. One hash lookup under a reader lock, and while networks are
  // banned one per banned prefix length: never waits for a command, a
  // rewrite or the failure lock.
  bool is_banned(const std::string& ip) const;

  // Lifts every listed ban of `ip` now, after the bans of it decided before:
  // deletes the rule unless another listed ban needs it or it is not the
  // library's, removes the entries, rewrites the file and forgets the failures.
  // True when there was a ban and it is lifted; a failed delete keeps the
  // entries. An address in a banned network has no ban of its own: lift the
  // network ("2001:db8:1:2::/64"). Waits for the command ahead of it, never
  // for the sweep.
  bool lift(const std::string& ip);

  // A copy of the ban list: loaded entries first, then bans as their commands
  // finished. Waits for a rewrite under way, never for a command.
  std::vector<_ban> bans() const;

  // The counts so far, the last failed reply and the bans still to be carried
  // out. Never waits for a command or a rewrite.
  _health health() const;

  // health() in Prometheus's text exposition format: counters for the
  // failures, bans, lifts and drops, gauges for the listed and pending bans
  // and the states (the fleet's link among them), each metric named
  // "fenlock_...". For a textfile collector or a scrape. Never waits for a
  // command or a rewrite.
  std::string metrics() const;

  // Waits until every ban decided so far is carried out, `seconds` (real time)
  // at most; true when none is pending.
  bool wait_idle(double seconds) const;

 private:
  std::unique_ptr<internal::manager> self;  // the manager's parts (src/manager.hpp)
};

}  // namespace vornik

#endif  // FENLOCK_FENLOCK_HPP
