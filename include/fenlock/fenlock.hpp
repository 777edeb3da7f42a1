// fenlock: bans network addresses at the host firewall after repeated failures.
//
// An application creates one vornik::fenlock and reports every failure of a
// peer address with fail(). When an address reaches the failure limit, the
// manager adds a deny rule for it through "sudo ufw", appends the ban to its
// ban list and rewrites the ban-list file. A background worker wakes about once
// a minute, deletes the rule of every ban whose duration is over and forgets
// failure windows that have run out.
#ifndef FENLOCK_FENLOCK_HPP
#define FENLOCK_FENLOCK_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vornik {

namespace internal {
class command_turn;
}

// One entry of the ban list: the banned address, exactly as the application
// gave it, and when its ban began (seconds since the epoch).
struct _ban {
  std::string ip;
  std::int64_t start;
};

// One record of the failure table: when the address's current window began
// (the time of its first failure) and how many failures the window holds.
struct _fail {
  std::int64_t start;
  std::uint32_t count = 0;
};

// A reply of the firewall tool that was not a success: the command line it
// answered, what the command printed on standard output (sudo and ufw write
// their own errors to standard error, which passes through to the process's),
// and when (seconds since the epoch). An empty command means there was none.
struct _reply {
  std::string command;
  std::string text;
  std::int64_t time = 0;
};

// What a manager has done since it was made, for monitoring: a ban that fails
// is otherwise silent.
struct _health {
  std::uint64_t bans = 0;          // bans made, by fail() or ban()
  std::uint64_t bans_failed = 0;   // of those, bans whose firewall command failed
  std::uint64_t lifts = 0;         // bans lifted and gone from the list
  std::uint64_t lifts_failed = 0;  // lift commands that failed; each is tried again
  _reply last_failure;             // the latest failed reply, if any
};

// A ban manager. All public members may be called from any number of threads
// at once; the object must outlive every call made on it.
//
// The ban-list file holds one line per ban, "ADDRESS-START\n", START being the
// ban's start in decimal seconds since the epoch. It is replaced whole, through
// a new file renamed over it, after every ban or lift whose firewall command
// succeeded, so a crash leaves either the old list or the new one.
//
// Firewall commands ("sudo -n ufw ...") run one at a time in the process,
// across every manager, in the order they were decided: ufw itself loses one
// of two changes made at the same moment. A v4-mapped IPv6 address
// (::ffff:a.b.c.d) is banned through its IPv4 address; a rule stays while any
// listed ban needs it.
class fenlock {
 public:
  // Starts a manager: bans last `ban_minutes`, a failure window lasts
  // `window_minutes` from its first failure, and the `limit`-th failure within
  // a window bans the address (limits 0 and 1 ban at the second failure).
  // `db_path` is the ban-list file, used as given; a relative path is relative
  // to the working directory. Loads the file (a missing or unreadable file is
  // an empty list; no firewall command runs for loaded entries) and starts the
  // expiry worker. Throws std::invalid_argument or std::out_of_range (message
  // "stol") for a line whose number cannot be read, and std::system_error when
  // no thread can be started; the file is left untouched either way.
  fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
          const std::uint32_t& limit, const std::string& db_path);

  // Stops the expiry worker and waits for it: at most about one second plus
  // one sweep, which may still lift expired bans. Writes nothing itself. No
  // other call may be running or made once it has begun.
  ~fenlock();

  fenlock(const fenlock&) = delete;
  fenlock& operator=(const fenlock&) = delete;

  // Counts one failure of `ip`, any text. When the count reaches the limit,
  // bans the address and forgets its record. Holds the failure lock while a
  // triggered ban's firewall command runs, so other fail() and unfail() calls
  // wait for it (0.15 to 0.5 s with ufw); calls that come during a ban have
  // the lock in the order they came, so a call waits for the bans of the
  // calls before it, never for a thread that bans again and again. Reports
  // nothing; a failed ban shows in health(). Thread-safe.
  void fail(const std::string& ip);

  // Forgets the failures counted for `ip`. Returns true if it had a record.
  // Thread-safe.
  bool unfail(const std::string& ip);

  // Bans `ip` now: runs the deny command, appends the ban to the list and
  // rewrites the file. Returns true when the firewall reported the rule added
  // (or in place already) and the file was rewritten. Waits for the command
  // that is running, if any. Returns false at once, with nothing changed,
  // when `ip` is not an IPv4 or IPv6 address. When the firewall command fails
  // the entry is still listed (and lifted in time) but the file is not
  // rewritten until the next successful ban or lift. Thread-safe; the
  // firewall command runs without the ban-list lock.
  bool ban(const std::string& ip);

  // True from the moment the manager decides to ban `ip` (the failure that
  // reaches the limit, or ban()), before the firewall command has finished,
  // until the last listed ban of that text is lifted; loaded bans and bans
  // whose command failed count. The text is compared as given. Never waits
  // for a firewall command, a file rewrite or the failure lock: one hash
  // lookup under a lock of its own. Thread-safe.
  bool is_banned(const std::string& ip) const;

  // A copy of the ban list, in its order: loaded entries first, then bans as
  // they were made. Waits for a file rewrite that is under way, never for a
  // firewall command. Thread-safe.
  std::vector<_ban> bans() const;

  // The counts since the manager was made and the last failed reply of the
  // firewall tool. Never waits for a command or a rewrite. Thread-safe.
  _health health() const;

 private:
  // The failure lock. Taken in no set order, as a std::mutex is, except
  // around a long hold (a ban's firewall command, announced by its holder):
  // the threads that come during it have the lock next, in the order they
  // came, and the others wait until they have. Without that, the thread that
  // banned takes the lock again before a woken waiter runs, and can keep the
  // others out for as long as it has addresses to ban. A thread that waits
  // more than a millisecond for the lock checks for a long hold, so one that
  // began after it came does not pass it by.
  // Lock order inside: held, then queue_mtx; nobody waits for held while
  // holding queue_mtx.
  class fair_mutex {
   public:
    void lock() {
      if (in_order.load(std::memory_order_acquire) || !held.try_lock()) {
        lock_slowly();
        return;
      }
      holder_ticket = false;
    }
    void unlock() {
      if (holder_ticket || holder_long) {
        unlock_in_turn();
        return;
      }
      held.unlock();
    }
    // By the holder, before a long hold.
    void hold_long();

   private:
    void lock_slowly();
    void unlock_in_turn();

    std::timed_mutex held;  // the lock itself
    std::mutex queue_mtx;   // guards next, serving and long_hold
    std::condition_variable turn;
    std::uint64_t next = 0;             // the next ticket, handed out during long holds
    std::uint64_t serving = 0;          // the ticket whose turn it is
    bool long_hold = false;             // the holder announced a long hold
    std::atomic<bool> in_order{false};  // long_hold, or tickets not yet served
    bool holder_ticket = false;         // guarded by held: the holder had a ticket
    bool holder_long = false;           // guarded by held
  };

  // The expiry worker's loop; holds only a pointer to its manager.
  struct expiry_loop {
    fenlock* self;
    void operator()() const;
  };

  // Lifts the ban at position `pos` of `banned`: runs the delete command
  // unless another listed or pending ban needs the same rule, then removes
  // the entry and rewrites the file. When the command fails, the entry stays
  // and `kept` is set. Returns true when the entry went and the file was
  // rewritten. Only the expiry worker calls it, so `pos` stays valid.
  bool unban(std::size_t pos, bool& kept);

  // Reads the file into `banned`. Runs before the worker starts; takes no lock.
  void load_db();

  // Replaces the file with the whole of `banned`. Requires `ban_mtx` held.
  // Returns false, leaving the previous file as it was, on any failure.
  bool update_db();

  // Run the firewall deny and delete commands for `ip` in `turn` of the
  // process's command queue; true when the tool reported the rule added (or
  // there already) or deleted (or gone already). They touch no member.
  // `reply` is set to the command line and what it printed.
  static bool ufw_ban(const std::string& ip, internal::command_turn& turn, _reply& reply);
  static bool ufw_unban(const std::string& ip, internal::command_turn& turn, _reply& reply);

  // Counts a ban or a lift in `healthy` (ban: true for a ban), and a failed
  // command's reply; takes health_mtx.
  void count(bool ban, bool ok, const _reply& reply);

  // One sweep of the expiry worker: lifts expired bans, then ends failure
  // windows that are over.
  void sweep();

  // Lock order: fail_mtx, then ban_mtx. No thread takes fail_mtx while it
  // holds ban_mtx. The firewall commands run one at a time in the process,
  // in the order their places in the queue were taken (firewall.hpp): a
  // thread may wait for its turn holding fail_mtx (fail), never holding
  // ban_mtx. Places are taken under ban_mtx, which never waits. listed_mtx
  // and health_mtx are leaves: taken last, held for a lookup or a copy.
  mutable std::mutex ban_mtx;     // guards banned, needed and every rewrite of the file
  fair_mutex fail_mtx;            // guards failed
  mutable std::mutex listed_mtx;  // guards listed
  mutable std::mutex health_mtx;  // guards healthy

  // Constant after construction.
  const std::int64_t ban_duration;    // seconds
  const std::uint32_t fail_interval;  // seconds
  const std::uint32_t fail_limit;
  const std::string db_path;

  // Guarded by ban_mtx once the worker has started.
  std::vector<_ban> banned;
  // For each address a rule names, how many listed bans and bans whose deny
  // command is still to finish need it.
  std::unordered_map<std::string, std::uint32_t> needed;

  // Guarded by listed_mtx: for each address text, how many listed bans and
  // bans whose deny command is still to finish it has; changed under ban_mtx.
  std::unordered_map<std::string, std::uint32_t> listed;

  // Guarded by health_mtx.
  _health healthy;

  // Guarded by fail_mtx.
  std::map<std::string, _fail> failed;

  // Set in the constructor, waited for in the destructor.
  std::future<void> worker;
  std::atomic<bool> running{true};
};

}  // namespace vornik

#endif  // FENLOCK_FENLOCK_HPP
