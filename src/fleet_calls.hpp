// What the fleet link and its counting ask of the manager that owns them,
// given by the manager as callbacks, so that neither includes it. Not
// installed.
#ifndef FENLOCK_SRC_FLEET_CALLS_HPP
#define FENLOCK_SRC_FLEET_CALLS_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "address.hpp"
#include "ban_target.hpp"
#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"

namespace vornik {
namespace internal {

// The manager's members the fleet calls, each with its contract there
// (manager.hpp). Set once, before the link starts; called from the link's
// threads, never under a lock of the link's.
struct fleet_calls {
  // The settings' answers, the same for the manager's whole life.
  std::function<bool(const ban_target&)> bannable;
  std::function<bool(const ban_target&)> never_bans;
  std::function<bool(const ban_target&)> counted_length;
  std::function<std::string(const ban_target&)> counted_prefix;
  bool counts_offences = false;
  std::int64_t offence_memory = 0;
  // The bans and counts of this host.
  std::function<bool(const std::string& ip)> is_banned;
  std::function<std::vector<_ban>()> bans;
  std::function<void(const ban_target&)> decide_ban;
  std::function<void(const net&)> decide_prefix_ban;
  std::function<bool(const ban_target&, std::int64_t start, std::int64_t seconds)> decide_fleet_ban;
  std::function<bool(const std::string& address, std::int64_t before)> lift_fleet_ban;
  std::function<void(const std::string& address, std::uint32_t count)> note_offences;
  std::function<void(const ban_target&)> forget_failures;
  std::function<void(_event_kind, const std::string& ip, const _reply&)> report;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_CALLS_HPP
