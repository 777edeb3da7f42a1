// The nftables path: an element per address in the sets of the library's
// own table, through "sudo -n /usr/sbin/nft"; the kernel drops each at its
// timeout. Not installed.
#ifndef FENLOCK_SRC_NFTABLES_PATH_HPP
#define FENLOCK_SRC_NFTABLES_PATH_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fenlock/records.hpp"
#include "firewall.hpp"
#include "keyed_hash.hpp"
#include "locks.hpp"
#include "nft_helper.hpp"
#include "nftables.hpp"

namespace vornik {
namespace internal {

class event_queue;
class health_counts;
struct ban_job;

// How many commands of one large batch run at once: one per processor, 8 at
// most. Defined in a source file of its own so that a test binary can link
// its own.
std::size_t nft_lanes();

// The nftables commands of a manager: its batches (every ban waiting goes
// into one command per family, a large batch into one per lane run side by
// side), the setup file applied at start and whenever
// nft answers that the table is missing, and the deletes of the lifts. Any
// number of threads may call it at once; its one lock, ends_mtx, guards
// `element_ends`, `listing_refused` and `expected_deletes` and is never held
// while anything else is called. The ufw
// path has the same members.
class nft_path {
 public:
  // Every ban waiting goes into one batch; the start's job sets the table up.
  static constexpr std::size_t batch_most = std::numeric_limits<std::size_t>::max();
  static constexpr bool starts_with_setup = true;

  // `setup_file`: an absolute path without spaces, checked by the caller.
  explicit nft_path(std::string setup_file) : setup_file(std::move(setup_file)) {}

  // The same, every command going to an nft helper that `helper_command`
  // starts ("sudo -n HELPER SETUP NET4 NET6"), and run as its own command
  // whenever no helper answers; `told` hears of the helpers' starts and
  // ends (nft_helper). One helper takes every command but the side-by-side
  // parts of a large batch, which go to one helper per lane, each started
  // at its first part.
  nft_path(std::string setup_file, std::vector<std::string> helper_command,
           std::function<void(bool up, const std::string& why)> told);

  // The helpers, the first of them the one that takes every command; none
  // when every command runs as its own.
  const std::vector<std::unique_ptr<nft_helper>>& helpers_of() const { return helpers; }

  // A listed ban, as the element it needs: its rule's address and its end
  // (seconds since the epoch, or until_lifted).
  struct listed_element {
    std::string address;
    std::int64_t end;
  };

  // What a batch came to: when it ran, and for each address whose command
  // failed, its reply.
  struct outcome {
    std::int64_t start = 0;
    std::unordered_map<std::string, _reply> failed;
  };

  // Carries out `batch`, the front jobs of the queue, in the first one's
  // turn: their elements go in one command per family (thousands in one per
  // lane, run side by side), each with the rest of its ban. The start's job
  // first applies the setup file and adds back the listed bans; so does a
  // batch that finds the table missing. `listed` gives the listed bans then,
  // each as its rule's address and its end. The setups are counted in
  // `health` and told through `events`.
  outcome add(const std::vector<ban_job*>& batch,
              const std::function<std::vector<listed_element>()>& listed, health_counts& health,
              event_queue& events);

  // The start of a ban that `batch` carried out at `start`: its own for a
  // fleet ban, else the batch's.
  static std::int64_t start_of(const ban_job& job, std::int64_t start);

  // Deletes the element of `ip` in `turn`; true when it is gone (deleted, or
  // not there).
  bool remove(const std::string& ip, command_turn& turn, _reply& reply);

  // Lists the table in `turn` and puts it right against `listed`, the bans
  // listed once every earlier command was done: the setup applied again if
  // the table, a set or a rule is gone, and each listed ban's element added
  // back with the rest of its time. Elements no listed ban needs are
  // counted and left alone (another manager may share the table). An
  // answer that sudo refuses is not asked again (no denied sudo in the logs
  // every minute): the outcome then says why.
  firewall_check check(const std::vector<listed_element>& listed, command_turn& turn,
                       health_counts& health, event_queue& events);

  // Adds back, in `turn`, the elements of `listed`, listed bans whose
  // elements others deleted, each with the rest of its time.
  firewall_check add_back(const std::vector<listed_element>& listed, command_turn& turn);

  // Whether the library itself deleted the element of `address` in the last
  // minute (a lift, a renewal, a check): true once for each such delete, so
  // that the listener tells only others' deletes.
  bool own_delete(const std::string& address);

  // nft never answers that it is disabled.
  static bool inactive(const _reply&) { return false; }

  // Whether the element of `address` may still be in the set: the library
  // added it and its timeout is not over.
  bool may_stand(const std::string& address) const;

  // The table is the library's alone: no element is an operator's, and a
  // lift that leaves an element for a pending ban needs no mark.
  bool operators_rule(const std::string&) const { return false; }
  void keep_for_pending(const std::string&) {}
  void deleted(const std::string&) {}

  // Forgets the element of `address`, which no ban needs any more.
  void forget(const std::string& address);

  // Reads the counter of the packets the table dropped into `health`. A
  // setup file or a sudo rule of before the counter fails once, and the
  // counter is not asked again: no denied sudo in the logs every minute.
  void count_dropped(health_counts& health);

 private:
  // The elements to add, their timeouts counted from `start`.
  struct plan {
    std::vector<nft_element> adds;
    std::vector<std::string> renewed;
    std::int64_t start = 0;
  };

  plan plan_for(const std::vector<ban_job*>& batch, const std::vector<listed_element>* listed,
                bool renew, std::int64_t start) const;
  bool run_plan(plan p, std::unordered_map<std::string, _reply>& failed) const;
  bool apply_setup(health_counts& health, event_queue& events) const;
  // may_stand at `now`.
  bool stands_locked(const std::string& address, std::int64_t now) const REQUIRES(ends_mtx);
  static std::int64_t timeout_of(const ban_job& job, std::int64_t start);

  // Runs `command` ("sudo -n /usr/sbin/nft WORDS"), whose turn the caller
  // holds, through the helper of `lane` when one answers and else as a
  // command of its own, keeping `most_output` bytes of its output; `reply`
  // gets what ran and what it wrote.
  command_result run_nft(const std::string& command, _reply& reply, std::size_t lane = 0,
                         std::size_t most_output = output_cap) const;

  const std::string setup_file;
  std::vector<std::unique_ptr<nft_helper>> helpers;  // set at construction
  std::atomic<bool> counter_readable{true};
  std::atomic<bool> table_listable{true};

  // For each address whose element the library added, when the kernel drops
  // it (seconds since the epoch; until_lifted for an element without a
  // timeout).
  mutable mutex ends_mtx;
  std::unordered_map<std::string, std::int64_t, text_hash> element_ends GUARDED_BY(ends_mtx);
  std::string listing_refused GUARDED_BY(ends_mtx);  // sudo's answer to the check's listing
  // The deletes the library made lately, each address with how many and
  // until when the listener may hear of them.
  struct expected {
    std::uint32_t deletes = 0;
    std::int64_t until = 0;
  };
  mutable std::unordered_map<std::string, expected, text_hash> expected_deletes
      GUARDED_BY(ends_mtx);
  void expect_delete(const std::string& address) const;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NFTABLES_PATH_HPP
