// The ban manager behind vornik::fenlock: its parts, and the orchestration
// that decides, carries out and lifts bans through them. Not installed.
// Its members are defined by thread: manager.cpp the construction, the
// decisions, health and the stop; manager_firewall_thread.cpp the journal's
// writer and the firewall thread; manager_lifts.cpp the lifts, the sweep
// and the firewall checks.
//
// The parts, each a file pair of its own:
//   ban_policy      the settings checked and what follows from them, and the
//                   constant questions of a target (bannable, never-ban,
//                   counted lengths); no lock
//   failure_table   the failure records and their counting
//   ban_index       which texts are banned, and each rule's users
//   ban_list        the bans in force and their file (ban_file: the format)
//   escalation      the offence history, and each new ban's length
//   journal         the file beside the list: decisions, and the list's changes
//   job_queue       the decided bans waiting for the journal's writer and the
//                   firewall thread
//   ufw_path, nft_path   the two firewall paths, one chosen at construction;
//                   dry_path instead of either in a dry run; ufw's knows
//                   whose each rule is
//   event_queue     the events and their thread
//   health_counts   the counts health() reports
//   expiry_worker   the minute's sleep and the sweep's thread
//   fleet_link      the link to the fleet's Redis, when there is a fleet
//   control_server  the control socket, when there is one
//
// The lock rule. Every part's lock is private to it and is never held while
// the part calls anything else, so a part's lock is always taken last. The
// manager has three locks of its own, always taken in this order, each held
// only while the manager calls parts:
//   lift_mtx    held through one lift, by the sweep or lift(), so that only
//               its holder removes entries of the list;
//   ban_mtx     guards `list` and is held through each save of it, by the
//               firewall thread and the lifts, after their commands;
//   decide_mtx  held while a decision lists its text, takes its place in the
//               command queue, queues its job and tells its event, so that
//               places, jobs and ban_decided events follow the decisions'
//               order; also while a lift takes its place, and while a rule's
//               users and pending bans are read together.
// A decision takes decide_mtx alone. fail(), unfail() and is_banned() take no
// lock of the manager's but decide_mtx, and only to decide a ban.
#ifndef FENLOCK_SRC_MANAGER_HPP
#define FENLOCK_SRC_MANAGER_HPP

#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "address.hpp"
#include "ban_index.hpp"
#include "ban_list.hpp"
#include "ban_policy.hpp"
#include "ban_target.hpp"
#include "control_server.hpp"
#include "dry_path.hpp"
#include "escalation.hpp"
#include "event_queue.hpp"
#include "expiry_worker.hpp"
#include "failure_table.hpp"
#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"
#include "fleet_calls.hpp"
#include "forked.hpp"
#include "health_counts.hpp"
#include "job_queue.hpp"
#include "journal.hpp"
#include "locks.hpp"
#include "networks.hpp"
#include "nft_listener.hpp"
#include "nftables_path.hpp"
#include "spare_descriptors.hpp"
#include "ufw_path.hpp"

namespace vornik {
namespace internal {

class control_server;
class fleet_link;

// One ban manager: fenlock's members and those its fleet link calls. Any
// number of threads may call its members at once, but the constructor and
// the destructor; the lock rule above says what guards what.
class manager {
 public:
  // Whether this is a child forked after the manager was made: none of its
  // threads run here, so the facade refuses every call.
  bool forked() const { return made_in != forks_so_far(); }

  explicit manager(const _settings& settings);
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // fenlock's members, with the same contracts. The three that a service
  // calls on every request are defined here, so that fenlock's call of
  // them costs no call of its own.
  void fail(const std::string& ip) {
    net address;
    if (!read_address(ip, address) || !is_peer(address)) {
      refused.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // A banned prefix's rule blocks the peer already; counting its
    // addresses would only fill the table. Asked first: while no prefix is
    // banned it costs one load, and under a flood from a banned prefix it
    // spares the never-ban list.
    if (index.covered(address)) return;
    if (policy.never_ban.contains(address)) return;
    if (fleet) count_in_fleet(ip);
    // The decision's table work under locks of its own, so that the failure
    // lock is held for the count alone.
    // A translator's address counts as the IPv4 client it carries, and for
    // no prefix: its clients share the translator's prefixes.
    const failure_table::reached reached =
        translated(address) ? failures.count_address(counted_as(address)) : failures.count(address);
    if (reached.address) decide_ban(address_target(ip, address), nullptr);
    if (reached.prefix) decide_prefix_ban(reached.network);
  }
  bool unfail(const std::string& ip) {
    net address;
    return read_address(ip, address) && failures.forget(counted_as(address));
  }
  bool is_banned(const std::string& ip) const {
    if (!index.holds(ip)) return false;
    // Listed, but never banned here (a ban loaded from before the address
    // was set never to be banned)?
    return !never_ban_listed.load(std::memory_order_relaxed) || !policy.never_ban.contains(ip);
  }
  bool ban(const std::string& ip);
  bool ban_until_lifted(const std::string& ip);
  bool lift(const std::string& ip);
  std::vector<_ban> bans() const;
  _health health() const;
  bool wait_idle(double seconds) const;

  // Decides a ban of `target`: lists its text, takes its place in the
  // command queue and hands it to the firewall thread, which sets `done`, if
  // given, to the ban's answer; publishes it to the fleet. False, with
  // nothing changed, when it is not bannable().
  bool decide_ban(const ban_target& target, std::promise<bool>* done);

  // Decides a ban of `network`, a prefix that reached its limit or holds
  // widen_at banned addresses, unless it holds a never-ban address or is
  // banned already.
  void decide_prefix_ban(const net& network);

  // Decides a ban as decide_ban does, for a ban another host of the fleet
  // made at `start`, `seconds` long (or until_lifted): listed with that
  // start and length, counted as an offence here too, not published again.
  // False when it is not applied.
  bool decide_fleet_ban(const ban_target& target, std::int64_t start, std::int64_t seconds);

  // Takes the fleet's offence count of `address` when it is higher than
  // this host's.
  void note_offences(const std::string& address, std::uint32_t count);

  // Whether offences are counted, and how long one is remembered after its
  // ban ends.
  bool counts_offences() const { return offences.counts(); }
  std::int64_t offence_memory() const { return offences.memory_seconds(); }

  // Lifts every listed ban whose rule names `address`, as lift() does, but
  // not published again; none if one of them began at `before` or later (a
  // ban made after the fleet's lift), or if this host decided one of them
  // itself since its start (another host's lift is no operator's here). The
  // address's offences and failures are kept: a fleet's lift is no pardon.
  // Whether a ban was lifted.
  bool lift_fleet_ban(const std::string& address,
                      std::int64_t before = std::numeric_limits<std::int64_t>::max());

  // Forgets the failures counted for `target`, an address or a network.
  void forget_failures(const ban_target& target);

  // Decides a ban of `target` `seconds` long (by_count: as its count says)
  // and waits for its answer, as ban() does.
  static constexpr std::int64_t by_count = -1;
  bool ban_for(const ban_target& target, std::int64_t seconds);

  // The offences of `ip`'s address or network remembered now (0 without
  // escalation).
  std::uint32_t offences_of(const std::string& ip) const;

  // The firewall path's name: "ufw", "nftables", or "none" in a dry run.
  const char* path_name() const;
  bool has_fleet() const { return fleet != nullptr; }

  // Hands an event to the events thread; never waits long.
  void report(_event_kind kind, const std::string& ip, const _reply& reply = {},
              bool firewall_inactive = false) {
    events.report(kind, ip, reply, firewall_inactive);
  }

 private:
  // The members the fleet link and the control socket call, as their
  // callbacks.
  fleet_calls fleet_calls_of();
  control_calls control_calls_of();

  // A rule's users: listed and pending bans that need it, and of those the
  // pending ones.
  struct rule_count {
    std::uint32_t users;
    std::uint32_t pending;
  };
  rule_count count_rule(const std::string& address) const REQUIRES(decide_mtx);

  // Notes, before `target` is listed, whether a never-ban address is among
  // its addresses: the decisions refuse such a ban, a start may load one.
  void note_if_never_ban(const ban_target& target) {
    if (policy.never_bans(target)) never_ban_listed.store(true, std::memory_order_relaxed);
  }

  // Counts a failure of `ip` in the fleet. Requires a fleet.
  void count_in_fleet(const std::string& ip);

  // Queues a decided ban; `start` is the ban's start, or 0 for the moment
  // its command runs; `seconds` its length, or by_count for the length its
  // offence count gives.
  // `length` and `offence`, when given, are set to the ban's.
  bool queue_ban(const ban_target& target, std::promise<bool>* done, std::int64_t start,
                 std::int64_t seconds, std::int64_t* length, std::uint32_t* offence);

  // Counts a listed entry as it is appended or erased.
  void count_entry(const _ban& b, bool added);

  // The journal's writer: puts each decided ban in the journal, many at a
  // time, before the firewall thread may run its command; until stopped and
  // every job is journaled, or stopped while the journal cannot be written.
  void journal_loop();
  void journal_decisions();

  // The firewall thread's loop: carries out the journaled bans in turn until
  // stopped and none is left, or the stop's time is over.
  void firewall_loop();

  // Carry out `batch`, the front jobs, on each path: the commands, the list
  // entries, the save, the counts and the events. One answer per job: the
  // rule in place (and the library's) and the ban on disk.
  std::vector<bool> carry_out(ufw_path& ufw, const std::vector<ban_job*>& batch);
  std::vector<bool> carry_out(nft_path& nft, const std::vector<ban_job*>& batch);
  std::vector<bool> carry_out(dry_path& dry, const std::vector<ban_job*>& batch);
  // Lists the bans of `batch` that `done` tells of (every one but those it
  // names as failed in place), saves them and reports each; answers each job.
  std::vector<bool> list_batch(const std::vector<ban_job*>& batch, const nft_path::outcome& done);

  // The body of lift(), without telling the fleet or pardoning: every
  // listed ban of `target` (mine), or, for the fleet's lift, only if none
  // of them was decided here since the start (fleets).
  enum class lift_of { mine, fleets };
  bool lift_listed(const ban_target& target, lift_of which);

  // Lifts the entry at `pos`: runs the delete command unless another listed
  // or pending ban needs the rule or it is not the library's, then removes
  // the entry; the caller saves the list. False when the command failed: the
  // entry stays.
  bool unban(std::size_t pos) REQUIRES(lift_mtx);

  // Runs the delete command for `ip` in `turn`; true when it succeeded, else
  // counts and reports the failed lift. `firewall_inactive`: ufw answered
  // that it is disabled.
  bool delete_rule(const std::string& ip, command_turn& turn, _reply& reply,
                   bool& firewall_inactive);

  // Whether the rule for `address` may still be in the firewall.
  bool may_stand(const std::string& address) const;
  // The path's record of whose rules are whose (ufw's alone): whether the
  // rule of `address` is the operator's; a lift left it for pending bans;
  // it was deleted.
  bool operators_rule(const std::string& address) const;
  void keep_for_pending(const std::string& address);
  void rule_deleted(const std::string& address);

  // Whether the entry at `pos`, an address, lies in a network whose ban of
  // the library's is in place and ends no earlier, so that the network's
  // rule outlasts the address's.
  bool replaced(std::size_t pos) const REQUIRES(ban_mtx);

  // Removes the entry at `pos` and its counts.
  void erase_entry(std::size_t pos) REQUIRES(lift_mtx, ban_mtx);

  // Saves the list's changes and `done`'s records; a failure is counted and
  // told, with `ip`, the ban or lift that changed the list.
  bool save(const std::string& ip, const std::vector<std::uint64_t>& done = {}) REQUIRES(ban_mtx);

  // Counts and tells a failed write of the list or the journal.
  void file_failed(const std::string& ip, const std::string& error);

  // One sweep of the expiry worker: lifts expired bans, then ends the
  // failure windows that are over, and checks the firewall.
  void sweep();

  // The listed bans, each as its rule's address and its end. Takes ban_mtx.
  std::vector<nft_path::listed_element> listed_elements() const;

  // Reads the firewall back and puts it right against the list, once every
  // command decided before is done; counts and tells what it found.
  void check_firewall(nft_path& nft);
  void check_firewall(ufw_path& ufw);
  void check_firewall(dry_path&) {}
  // What the listener heard: a check of the whole table, or only the
  // listed bans among `d`'s elements added back.
  void repair(nft_path& nft, const deletion& d);
  // Takes `turn`, a place after every ban decided before, and waits until
  // it is this place's turn and those bans are listed, so that the list and
  // the firewall can be compared.
  void take_turn_after_decided(std::optional<command_turn>& turn) REQUIRES(lift_mtx);
  // Whether a check may take its turn now: nothing held back or left by a
  // stop, and every decided ban carried out; waits 2 s at most.
  bool ready_to_check() const;
  // Counts a check in health and tells what it repaired.
  void note_check(const firewall_check& c);

  // Stops the journal's writer once every decided ban is journaled, and the
  // firewall thread once it has carried out the rest, or the stop's time
  // is over.
  void stop_firewall();

  // Constant after construction.
  const ban_policy policy;
  const std::uint64_t made_in = fork_generation();
  // The descriptors a ban needs while the process has none left.
  const spare_descriptors::keeper reserve;
  const bool checks_firewall;

  // Parts with locks of their own.
  failure_table failures;
  ban_index index;
  job_queue jobs;
  journal log;
  health_counts healthy;
  event_queue events;
  std::variant<ufw_path, nft_path, dry_path> firewall;

  // The manager's locks, in their order.
  mutex lift_mtx;
  mutable mutex ban_mtx;
  ban_list list GUARDED_BY(ban_mtx);  // once the threads have started
  // The networks whose ban of the library's is in place, and its end.
  std::unordered_map<net, std::int64_t, net_hash> networks_in_place GUARDED_BY(ban_mtx);
  // The listed bans this host decided itself since its start, by text and
  // start: a fleet's lift leaves them.
  std::multiset<std::pair<std::string, std::int64_t>> decided_here GUARDED_BY(ban_mtx);
  mutable mutex decide_mtx;

  std::size_t journal_skipped = 0;  // the journal's records the start skipped; set then
  // Whether a ban was ever listed of a never-ban address (or a network that
  // holds one): until then is_banned() need not ask never_ban. Set before
  // the ban is listed, under the index's lock that a reader takes after.
  std::atomic<bool> never_ban_listed{false};
  std::atomic<std::uint64_t> refused{0};      // fail() texts that are no peer's address
  std::atomic<std::uint64_t> held{0};         // decisions the journal could not take yet
  std::atomic<std::uint64_t> prefix_bans{0};  // prefix bans carried out
  std::atomic<std::uint64_t> repeat_bans{0};  // bans carried out of a second offence or later
  std::atomic<std::uint64_t> permanent{0};    // listed bans until lifted, written under ban_mtx
  std::atomic<std::uint64_t> listed{0};       // listed bans, written under ban_mtx

  // The fleet's link, when the settings name a fleet; it calls back into
  // the manager from threads of its own.
  std::unique_ptr<fleet_link> fleet;

  // The control socket, when the settings name one; it calls the members
  // above from a thread of its own.
  std::unique_ptr<control_server> control;
  // nftables with checks: tells of others' deletes in the table as they
  // happen, and checks it then.
  std::unique_ptr<nft_listener> listener;

  // The offence history, with a lock of its own; last, so that the members
  // fail() reads keep the places they had: between the health counts and
  // the event queue it made fail() 10 ns slower on one thread.
  escalation offences;

  // Set in the constructor, waited for in the destructor.
  std::thread journal_thread;
  std::thread firewall_thread;
  expiry_worker worker;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_MANAGER_HPP
