// fenlock: bans network addresses at the host firewall after repeated failures.
//
// An application creates one vornik::fenlock and reports every failure of a
// peer address with fail(). When an address reaches the failure limit, the
// manager decides the ban at once; its firewall thread then adds a deny rule
// for it through "sudo ufw", appends the ban to its ban list and rewrites the
// ban-list file. A background worker wakes about once a minute, deletes the
// rule of every ban whose duration is over and forgets failure windows that
// have run out.
#ifndef FENLOCK_FENLOCK_HPP
#define FENLOCK_FENLOCK_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fenlock/settings.hpp"

namespace vornik {

namespace internal {
class command_turn;
class networks;
}  // namespace internal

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
// `timed_out` is set when the command outlived the time limit and was ended.
struct _reply {
  std::string command;
  std::string text;
  std::int64_t time = 0;
  bool timed_out = false;
};

// What a manager has done since it was made, for monitoring: a ban that fails
// is otherwise silent.
struct _health {
  std::uint64_t bans = 0;                   // bans made, by fail() or ban()
  std::uint64_t bans_failed = 0;            // of those, bans whose firewall command failed
  std::uint64_t bans_left_to_operator = 0;  // of those, bans left to a rule not the library's
  std::uint64_t lifts = 0;                  // bans lifted and gone from the list
  std::uint64_t lifts_failed = 0;           // lift commands that failed; each is tried again
  _reply last_failure;                      // the latest failed reply, if any
  bool last_command_ok = true;              // the latest command succeeded (true before any)
  bool firewall_inactive = false;           // the latest command's reply said ufw is disabled
  std::uint64_t pending = 0;                // bans decided whose command has not finished
  double oldest_pending_seconds = 0;        // how long the oldest of those has waited
  std::uint64_t event_errors = 0;           // exceptions thrown by the event callback
  std::uint64_t setups = 0;                 // nftables: setup file applied with success
  std::uint64_t setups_failed = 0;          // nftables: setup file applications that failed
  bool fleet_up = false;                    // fleet: the link to Redis is up
  std::int64_t fleet_down_since = 0;        // fleet: when the link went down (0 while up)
  std::uint64_t fleet_bans_applied = 0;     // fleet: bans of other hosts applied here
  std::uint64_t fleet_dropped = 0;          // fleet: messages dropped, the queue being full
                                            // or the link going down with them in flight
  std::uint64_t fleet_refused = 0;          // fleet: malformed messages and keys refused
  std::uint64_t fleet_never_ban = 0;        // fleet: bans not applied: on the never-ban list
                                            // (each ban once)
};

// A ban manager. All public members may be called from any number of threads
// at once; the object must outlive every call made on it.
//
// The ban-list file holds one line per ban, "ADDRESS-START\n", START being the
// ban's start in decimal seconds since the epoch. It is replaced whole, through
// a new file renamed over it, after every ban or lift whose firewall command
// succeeded, so a crash leaves either the old list or the new one.
//
// Firewall commands ("sudo -n ufw ...", or "sudo -n /usr/sbin/nft ...") run
// one at a time in the process, across every manager, in the order they were
// decided (on the nftables path, the bans decided while a command runs go
// together into the next one): ufw itself loses one of two changes made at
// the same moment. Each may take 30 s at most; past
// that it is ended and counts as failed. A v4-mapped IPv6 address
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
  // firewall thread and the expiry worker. Throws std::invalid_argument or
  // std::out_of_range (message "stol") for a line whose number cannot be
  // read, and std::system_error when no thread can be started; the file is
  // left untouched either way.
  fenlock(const std::uint32_t& ban_minutes, const std::uint32_t& window_minutes,
          const std::uint32_t& limit, const std::string& db_path);

  // Starts a manager with `settings` (settings.hpp), as the four-argument
  // form does; that form is these settings with an empty never-ban list and
  // no events. Also throws std::invalid_argument, naming the entry, for a
  // never-ban entry that is no address or network.
  explicit fenlock(const _settings& settings);

  // First carries out every ban already decided, one firewall command each
  // (0.3 s with ufw, 30 s at most), then stops the expiry worker and waits
  // for it: at most about one second plus one sweep, which may still lift
  // expired bans. No other call may be running or made once it has begun.
  ~fenlock();

  fenlock(const fenlock&) = delete;
  fenlock& operator=(const fenlock&) = delete;

  // Counts one failure of `ip`, any text, unless it is on the never-ban
  // list. When the count reaches the limit, forgets the record and decides
  // the ban (the address is_banned from then on); the firewall thread
  // carries the ban out. Never waits for a firewall command, a file rewrite
  // or another thread's ban: a few microseconds of table work. Reports
  // nothing; a failed ban shows in health(). Thread-safe.
  void fail(const std::string& ip);

  // Forgets the failures counted for `ip`. Returns true if it had a record.
  // Never waits for a firewall command. Thread-safe.
  bool unfail(const std::string& ip);

  // Bans `ip` now and waits until the firewall thread has run its deny
  // command and rewritten the file, after the commands decided before it.
  // Returns true when the firewall reported the rule added (or in place
  // already through a ban of the library's, or stored while ufw is disabled)
  // and the file was rewritten; false when the rule was there already and is
  // not the library's (the ban is left to it: listed, never deleted). Returns
  // false at once, with nothing changed, when `ip` is not an IPv4 or IPv6
  // address or is on the never-ban list. When the firewall
  // command fails or outlives its time limit the entry is still listed (and
  // lifted in time) but the file is not rewritten until the next successful
  // ban or lift. Never takes the failure lock. Thread-safe.
  bool ban(const std::string& ip);

  // True from the moment the manager decides to ban `ip` (the failure that
  // reaches the limit, or ban()), before the firewall command has finished,
  // until the last listed ban of that text is lifted; loaded bans and bans
  // whose command failed count; an address on the never-ban list never
  // does. The text is compared as given. Never waits
  // for a firewall command, a file rewrite or the failure lock: one hash
  // lookup under a reader lock. Thread-safe.
  bool is_banned(const std::string& ip) const;

  // Lifts every listed ban of `ip` now, after the bans of it decided before:
  // deletes the rule unless another listed ban needs it or it is not the
  // library's, removes the entries, rewrites the file, forgets the failure
  // record, and is_banned() turns false. True when there was a ban and its
  // lift succeeded; when the delete command fails, the entries stay. Waits for
  // the command ahead of it, never for the sweep. Thread-safe.
  bool lift(const std::string& ip);

  // A copy of the ban list, in its order: loaded entries first, then bans as
  // their commands finished. Waits for a file rewrite that is under way,
  // never for a firewall command. Thread-safe.
  std::vector<_ban> bans() const;

  // The counts since the manager was made, the last failed reply of the
  // firewall tool and the bans still to be carried out. Never waits for a
  // command or a rewrite. Thread-safe.
  _health health() const;

  // Waits until every ban decided so far has been carried out, at most
  // `seconds` (real time). True when none is pending. Thread-safe.
  bool wait_idle(double seconds) const;

 private:
  // A decided ban on its way to the firewall thread: its place in the
  // process's command queue is taken when it is decided.
  struct ban_job;

  // nftables: the elements of one batch of commands.
  struct nft_plan;

  // The link to the fleet's Redis: its threads, connections and queue.
  class fleet_link;

  // Decides a ban of `ip` as decide_ban does, but for a ban another host of
  // the fleet made at `start`: listed with that start, not published again.
  // Called by the fleet link; false when it is not applied.
  bool decide_fleet_ban(const std::string& ip, std::int64_t start);

  // Lifts every listed ban whose rule names `address`, as lift() does, but
  // not published again. Called by the fleet link.
  void lift_fleet_ban(const std::string& address);

  // The body of lift(), without telling the fleet.
  bool lift_listed(const std::string& ip);

  // Puts a decided ban on the firewall thread's queue; `start` is the ban's
  // start, or 0 for the moment its command runs.
  bool queue_ban(const std::string& ip, std::promise<bool>* done, std::int64_t start);

  // The expiry worker's loop; holds only a pointer to its manager.
  struct expiry_loop {
    fenlock* self;
    void operator()() const;
  };

  // Decides a ban of `ip`: lists the text, takes its place in the command
  // queue and hands it to the firewall thread, which sets `done`, if given,
  // to the ban's answer. False, with nothing changed, when `ip` is no
  // address. Takes listed_mtx and jobs_mtx, never waits for either long.
  bool decide_ban(const std::string& ip, std::promise<bool>* done);

  // The firewall thread's loop: carries out the decided bans in turn until
  // the manager stops and none is left.
  void firewall_loop();

  // Runs the deny command of `job`, lists the ban and rewrites the file;
  // true when both succeeded and the rule is the library's. Runs on the
  // firewall thread.
  bool carry_out(ban_job& job);

  // nftables: carries out `batch`, the front jobs of the queue, in the
  // first one's turn: their elements go in one command per family; the
  // start's job first applies the setup file and adds back the listed bans.
  // One answer per job, as carry_out gives it. Runs on the firewall thread.
  std::vector<bool> carry_out_batch(const std::vector<ban_job*>& batch);

  // nftables: runs the commands for `plan` in the turn held; sets `failed`
  // for each address whose command failed, with the reply. False when the
  // table was missing: then every address of the plan is in `failed`.
  bool run_nft_plan(const nft_plan& plan, std::unordered_map<std::string, _reply>& failed);

  // nftables: applies the setup file in the turn held, counts and reports
  // it; true when it succeeded.
  bool apply_nft_setup();

  // nftables: deletes the element of `ip` in `turn`; true when it is gone
  // (deleted, or not there).
  bool nft_delete(const std::string& ip, internal::command_turn& turn, _reply& reply);

  // Whether the rule or element for `address` may still be in the firewall:
  // ufw's rules stay until deleted, an element goes at its timeout.
  // Requires ban_mtx held.
  bool may_stand(const std::string& address) const;

  // Removes the entry at `pos` of `banned` and its counts. Requires lift_mtx
  // and ban_mtx held.
  void erase_entry(std::size_t pos);

  // Hands an event to the events thread; a leaf, never waits long.
  void report(_event_kind kind, const std::string& ip, const _reply& reply = {},
              bool firewall_inactive = false);

  // The events thread's loop: calls on_event for each event in turn until
  // the manager stops and none is left.
  void events_loop();

  // Stops the firewall thread, once it has carried out what was decided.
  void stop_firewall();

  // Lifts the ban at position `pos` of `banned`: runs the delete command
  // unless another listed or pending ban needs the same rule or the rule is
  // not the library's, then removes the entry and rewrites the file. When
  // the command fails, the entry stays and `kept` is set. Returns true when
  // the entry went and the file was rewritten. The sweep calls it with
  // lift_mtx held, so `pos` stays valid.
  bool unban(std::size_t pos, bool& kept);

  // Runs the delete command for `ip` in `turn`; true when it succeeded, else
  // counts and reports the failed lift. `firewall_inactive` tells whether ufw
  // answered that it is disabled.
  bool delete_rule(const std::string& ip, internal::command_turn& turn, _reply& reply,
                   bool& firewall_inactive);

  // How many listed and pending bans need the rule that names `address`.
  // Requires listed_mtx held.
  std::uint32_t rule_users(const std::string& address) const;

  // How many of those are pending; takes jobs_mtx.
  std::uint32_t pending_users(const std::string& address) const;

  // Counts `ip` in or out of `listed` and `spellings`. Requires listed_mtx
  // held exclusively.
  void list(const std::string& ip);
  void unlist(const std::string& ip);

  // Reads the file into `banned`. Runs before the threads start; takes no
  // lock.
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

  // Count a ban's or a lift's outcome in `healthy`, with a failed command's
  // reply; they take health_mtx.
  enum class ban_outcome { in_place, failed, left_to_operator };
  void count_ban(ban_outcome outcome, const _reply& reply, bool firewall_inactive);
  void count_lift(bool ok, bool command_ran, const _reply& reply, bool firewall_inactive);

  // One sweep of the expiry worker: lifts expired bans, then ends failure
  // windows that are over.
  void sweep();

  // Lock order: lift_mtx, then fail_mtx, then ban_mtx, then listed_mtx,
  // then jobs_mtx. fail_mtx, listed_mtx and jobs_mtx are held only for table
  // work, so fail(), unfail() and is_banned() never wait for a command or a
  // rewrite; ban_mtx is held through each rewrite of the file, by the
  // firewall thread and the lifts, which take it only after their commands.
  // lift_mtx is held through one lift, by the worker or lift(), so that only
  // its holder removes entries; the firewall thread never takes it. Places in
  // the command queue are taken under listed_mtx, which fixes the order of
  // the commands to the order of the decisions. health_mtx, events_mtx and the fleet link's
  // own lock are leaves.
  std::mutex lift_mtx;                   // guards removing entries from banned
  mutable std::mutex ban_mtx;            // guards banned, left_to_operator, operator_rules,
                                         // kept_for_pending, element_ends and every rewrite
                                         // of the file
  std::mutex fail_mtx;                   // guards failed
  mutable std::shared_mutex listed_mtx;  // guards listed and spellings
  mutable std::mutex jobs_mtx;           // guards jobs and stopping
  mutable std::mutex health_mtx;         // guards healthy
  std::mutex events_mtx;                 // guards events and events_stopping

  // Constant after construction.
  const std::int64_t ban_duration;    // seconds
  const std::uint32_t fail_interval;  // seconds
  const std::uint32_t fail_limit;
  const std::string db_path;
  const std::unique_ptr<const internal::networks> never_ban;
  const std::function<void(const _event&)> on_event;
  const _firewall_path firewall_path;
  const std::string nft_setup;

  // Guarded by ban_mtx once the threads have started. For each entry of
  // `banned`, whether it is left to a rule not the library's; such entries
  // are not written to the file, so no later start deletes that rule. The
  // addresses whose rule is not the library's, while a listed ban names them.
  // And the addresses whose rule a lift left standing for bans still
  // pending: their "Skipping inserting existing rule" is the library's rule.
  std::vector<_ban> banned;
  std::vector<bool> left_to_operator;
  std::unordered_set<std::string> operator_rules;
  std::unordered_set<std::string> kept_for_pending;
  // nftables: for each address whose element the library added, when the
  // kernel drops it (seconds since the epoch).
  std::unordered_map<std::string, std::int64_t> element_ends;

  // Guarded by listed_mtx: for each address text, how many listed bans and
  // bans whose deny command is still to finish it has. The one index of the
  // list: a rule's users are counted here under its own text, and under
  // `spellings` for texts that name it otherwise (another spelling of an
  // IPv6 address, a v4-mapped address), which are rare.
  std::unordered_map<std::string, std::uint32_t> listed;
  std::unordered_map<std::string, std::uint32_t> spellings;

  // Guarded by jobs_mtx: the decided bans in the order of their places; the
  // front one stays until its command and rewrite are done.
  std::deque<std::unique_ptr<ban_job>> jobs;
  bool stopping = false;
  mutable std::condition_variable job_added;  // a job came, or stopping was set
  mutable std::condition_variable job_done;   // the front job was done

  // Guarded by health_mtx.
  _health healthy;

  // Guarded by events_mtx: the events not yet handed to on_event.
  std::deque<_event> events;
  bool events_stopping = false;
  std::condition_variable event_added;

  // Guarded by fail_mtx.
  std::map<std::string, _fail> failed;

  // The fleet's link, when the settings name a fleet; it calls back into
  // the manager from threads of its own.
  std::unique_ptr<fleet_link> fleet;

  // Set in the constructor, waited for in the destructor.
  std::thread events_thread;  // only with on_event set
  std::thread firewall;
  std::future<void> worker;
  std::atomic<bool> running{true};
};

}  // namespace vornik

#endif  // FENLOCK_FENLOCK_HPP
