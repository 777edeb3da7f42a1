// The settings' derivations and the constant questions of a ban.
#include "ban_policy.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "settings_rules.hpp"

namespace vornik {
namespace internal {
namespace {

std::uint32_t window_of(std::uint32_t minutes) {
  return minutes > std::numeric_limits<std::uint32_t>::max() / 60
             ? std::numeric_limits<std::uint32_t>::max()
             : minutes * 60;
}

// The counted prefix lengths, in the 128 bits of an address's mapped form.
unsigned ipv4_length(const _settings& s) {
  if (s.ipv4_prefix < ipv4_prefix_least || s.ipv4_prefix > ipv4_prefix_most) {
    throw std::invalid_argument(
        "the IPv4 prefix must be from " + std::to_string(ipv4_prefix_least) + " to " +
        std::to_string(ipv4_prefix_most) + ": " + std::to_string(s.ipv4_prefix));
  }
  return 96 + s.ipv4_prefix;
}

unsigned ipv6_length(const _settings& s) {
  if (s.ipv6_prefix < ipv6_prefix_least || s.ipv6_prefix > ipv6_prefix_most) {
    throw std::invalid_argument(
        "the IPv6 prefix must be from " + std::to_string(ipv6_prefix_least) + " to " +
        std::to_string(ipv6_prefix_most) + ": " + std::to_string(s.ipv6_prefix));
  }
  return s.ipv6_prefix;
}

// The wider IPv6 prefixes counted, narrowest first: /56 and /48, each while
// it is wider than ipv6_prefix (under 128) and has a limit.
std::array<failure_limits::level, 2> wider_lengths(const _settings& s) {
  std::array<failure_limits::level, 2> levels{};
  const unsigned counted = ipv6_length(s);
  if (counted >= 128) return levels;
  std::size_t n = 0;
  for (const failure_limits::level l :
       {failure_limits::level{56, s.prefix56_limit}, failure_limits::level{48, s.prefix48_limit}}) {
    if (l.limit > 0 && l.length < counted) levels[n++] = l;
  }
  return levels;
}

// How long the stop waits for pending bans: one day at most (a longer wait
// would overflow the clock's nanoseconds), none for anything below zero.
double stop_wait(const _settings& s) {
  constexpr double most = 86400;
  return !(s.stop_seconds > 0) ? 0 : std::min(s.stop_seconds, most);
}

failure_limits limits_of(const _settings& s) {
  failure_limits l;
  l.limit = s.limit;
  l.prefix_limit =
      s.prefix_limit != 0
          ? s.prefix_limit
          : std::max<std::uint32_t>(2, s.limit > std::numeric_limits<std::uint32_t>::max() / 4
                                           ? std::numeric_limits<std::uint32_t>::max()
                                           : s.limit * 4);
  l.interval = window_of(s.window_minutes);
  l.most_records = s.failure_records;
  l.ipv4_prefix = ipv4_length(s);
  l.ipv6_prefix = ipv6_length(s);
  l.wider = wider_lengths(s);
  return l;
}

}  // namespace

ban_policy::ban_policy(const _settings& s)
    : ban_seconds(std::int64_t{s.ban_minutes} * 60),
      window_seconds(window_of(s.window_minutes)),
      stop_seconds(stop_wait(s)),
      never_ban(s.never_ban),
      widen_at(s.widen_at),
      limits(limits_of(s)) {}

bool ban_policy::bannable(const ban_target& target) const {
  // No rule for an address that is never a peer's source (a multicast
  // address, say): it would block nobody. For a network, its first address.
  if (!is_peer(target.value)) return false;
  if (!target.network) return true;
  // The sudo rules allow the counted prefix lengths alone.
  return counted_network(target.value) && !never_ban.overlaps(target.value);
}

bool ban_policy::counted_network(const net& n) const {
  if (n.v4()) return limits.ipv4_prefix < 128 && n.length == limits.ipv4_prefix;
  if (limits.ipv6_prefix < 128 && n.length == limits.ipv6_prefix) return true;
  for (const failure_limits::level& l : limits.wider) {
    if (l.length != 0 && n.length == l.length) return true;
  }
  return false;
}

std::string ban_policy::counted_prefix(const ban_target& target) const {
  if (target.network) return {};
  const net prefix = counted_prefix_of(target.value);
  return prefix.length < 128 ? net_text(prefix) : std::string();
}

}  // namespace internal
}  // namespace vornik
