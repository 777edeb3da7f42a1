// The manager's counts of bans, lifts and setups, for health(). Not
// installed.
#ifndef FENLOCK_SRC_HEALTH_COUNTS_HPP
#define FENLOCK_SRC_HEALTH_COUNTS_HPP

#include <mutex>
#include <string>

#include "locks.hpp"

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// What a ban's command came to.
enum class ban_outcome { in_place, failed, left_to_operator };

// The counts and the last failed reply. Any number of threads may call it at
// once; its one lock, health_mtx, guards `healthy` and is never held while
// anything else is called.
class health_counts {
 public:
  // A ban carried out; `reply` is kept when it failed.
  void count_ban(ban_outcome outcome, const _reply& reply, bool firewall_inactive);

  // A lift: `ok` when it is gone from the list, `command_ran` when a delete
  // command ran for it; `reply` is kept when it failed.
  void count_lift(bool ok, bool command_ran, const _reply& reply, bool firewall_inactive);

  // A rewrite of the ban-list file; `error` says why it failed.
  void count_file_write(bool ok, const std::string& error);

  // An application of the nftables setup file.
  void count_setup(bool ok, const _reply& reply);

  // A check of the firewall: it read it (or failed, `error` saying why),
  // found `enforced` listed bans in force after making `repairs`, and found
  // it not as listed at `drift` (0: as listed).
  void count_check(bool read, const std::string& error, std::uint64_t enforced,
                   std::uint64_t repairs, std::int64_t drift);
  // Repairs made at `drift` outside a check (the listener's, of elements).
  void count_repair(std::uint64_t repairs, std::int64_t drift);
  // The nftables counter of the packets dropped, as last read.
  void count_dropped(std::uint64_t packets, std::uint64_t bytes);

  // A copy of the counts.
  _health get() const;

 private:
  void keep_failure(const _reply& reply) REQUIRES(health_mtx);

  mutable mutex health_mtx;
  _health healthy GUARDED_BY(health_mtx);
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_HEALTH_COUNTS_HPP
