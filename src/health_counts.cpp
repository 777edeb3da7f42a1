// The manager's counts, and the last reply that was not a success.
#include "health_counts.hpp"

#include <ctime>

namespace vornik {
namespace internal {

// Replaces the earlier failure whole and stamps it with the present time over whatever time
// `reply` carried. A later success does not clear it.
void health_counts::keep_failure(const _reply& reply) {
  healthy.last_failure = reply;
  healthy.last_failure.time = static_cast<std::int64_t>(std::time(nullptr));
}

// `bans` counts each outcome, and the other two counters are parts of it: 10 bans with 1 failed
// and 2 left to the operator mean 7 put in place.
void health_counts::count_ban(ban_outcome outcome, const _reply& reply, bool firewall_inactive) {
  mutex_lock lock(health_mtx);
  ++healthy.bans;
  healthy.last_command_ok = outcome != ban_outcome::failed;
  healthy.firewall_inactive = firewall_inactive;
  if (outcome == ban_outcome::left_to_operator) ++healthy.bans_left_to_operator;
  if (outcome != ban_outcome::failed) return;
  ++healthy.bans_failed;
  keep_failure(reply);
}

void health_counts::count_lift(bool ok, bool command_ran, const _reply& reply,
                               bool firewall_inactive) {
  mutex_lock lock(health_mtx);
  // A lift that ran no command says nothing about the firewall, so the state of the last command
  // stays as it was.
  if (command_ran) {
    healthy.last_command_ok = ok;
    healthy.firewall_inactive = firewall_inactive;
  }
  if (ok) {
    ++healthy.lifts;
    return;
  }
  ++healthy.lifts_failed;
  keep_failure(reply);
}

// The arguments are readings of a running counter, so they replace the old ones: after readings of
// 100 and 150 the count is 150, not 250.
void health_counts::count_dropped(std::uint64_t packets, std::uint64_t bytes) {
  mutex_lock lock(health_mtx);
  healthy.nft_dropped_packets = packets;
  healthy.nft_dropped_bytes = bytes;
}

void health_counts::count_setup(bool ok, const _reply& reply) {
  mutex_lock lock(health_mtx);
  healthy.last_command_ok = ok;
  healthy.setup_ok = ok;
  if (ok) {
    ++healthy.setups;
    return;
  }
  ++healthy.setups_failed;
  healthy.last_setup_error = reply.text.substr(0, 500);
  keep_failure(reply);
}

void health_counts::count_repair(std::uint64_t repairs, std::int64_t drift) {
  mutex_lock lock(health_mtx);
  healthy.firewall_repairs += repairs;
  healthy.last_drift = drift;
}

void health_counts::count_check(bool read, const std::string& error, std::uint64_t enforced,
                                std::uint64_t repairs, std::int64_t drift) {
  mutex_lock lock(health_mtx);
  ++healthy.firewall_checks;
  healthy.last_check_error = read ? std::string() : error.substr(0, 500);
  // A failed check still counts as a check, but leaves the last known `bans_enforced`, repairs and
  // drift alone.
  if (!read) return;
  healthy.bans_enforced = enforced;
  healthy.firewall_repairs += repairs;
  // A `drift` of 0 means as listed, and must not wipe the time of an earlier drift.
  if (drift != 0) healthy.last_drift = drift;
}

void health_counts::count_file_write(bool ok, const std::string& error) {
  mutex_lock lock(health_mtx);
  healthy.file_behind = !ok;
  if (ok) return;
  ++healthy.file_writes_failed;
  healthy.last_file_error = error;
}

_health health_counts::get() const {
  mutex_lock lock(health_mtx);
  return healthy;
}

}  // namespace internal
}  // namespace vornik
