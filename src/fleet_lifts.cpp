// The lifts a fleet link knows of lately, dropped once past their keeping.
#include "fleet_lifts.hpp"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <limits>

#include "fleet.hpp"
#include "fleet_queue.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {}  // namespace

void fleet_lifts::note(const std::string& address, std::int64_t when) {
  remember(address, when, wall_seconds() + fleet_clock_skew);
}

void fleet_lifts::note_own(const std::string& address, std::int64_t when) {
  // The largest time never counts as past, so the entry outlasts the clearing in remember() until
  // sent() gives it an end.
  remember(address, when, std::numeric_limits<std::int64_t>::max());
}

void fleet_lifts::sent(const std::string& address) {
  mutex_lock lock(mtx);
  const auto i = recent.find(address);
  // Assigned, not raised with max, since an own lift's keeping stands at the largest value and has
  // to come down.
  if (i != recent.end()) i->second.keep_until = wall_seconds() + fleet_clock_skew;
}

void fleet_lifts::remember(const std::string& address, std::int64_t when, std::int64_t keep_until) {
  const std::int64_t t = wall_seconds();
  mutex_lock lock(mtx);
  // Expired entries go first, so that they take no room from a new address below.
  for (auto i = recent.begin(); i != recent.end();) {
    i = i->second.keep_until < t ? recent.erase(i) : std::next(i);
  }
  auto i = recent.find(address);
  if (i == recent.end()) {
    // When full, a new address is not noted, while known ones are still updated.
    if (recent.size() >= fleet_queue::most_waiting) return;
    recent.emplace(address, seen{when, keep_until});
    return;
  }
  i->second.when = std::max(i->second.when, when);
  // A fleet's lift of the same address thus cannot shorten the keeping of an own lift not yet
  // sent.
  i->second.keep_until = std::max(i->second.keep_until, keep_until);
}

bool fleet_lifts::lifted_since(const std::string& address, std::int64_t start) const {
  mutex_lock lock(mtx);
  const auto i = recent.find(address);
  // For a lift at 100, bans begun at 99 or 100 are lifted and one begun at 101 is not.
  return i != recent.end() && start <= i->second.when;
}

}  // namespace internal
}  // namespace vornik
