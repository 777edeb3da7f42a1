// The ban policy: a manager's settings checked, and what follows from them
// (the counted prefixes, the failure table's limits, a ban's length), with
// the constant questions every part asks of a target: may it be banned, is
// it never to be banned, is its length a counted one. Made once, then only
// read: any thread, no lock. Not installed.
#ifndef FENLOCK_SRC_BAN_POLICY_HPP
#define FENLOCK_SRC_BAN_POLICY_HPP

#include <cstdint>
#include <string>

#include "address.hpp"
#include "ban_target.hpp"
#include "failure_table.hpp"
#include "fenlock/settings.hpp"
#include "networks.hpp"

namespace vornik {
namespace internal {

class ban_policy {
 public:
  // Throws std::invalid_argument naming the first setting it refuses.
  explicit ban_policy(const _settings& s);

  // Whether `target` is on the never-ban list; for a network, whether it
  // holds an address of the list.
  bool never_bans(const ban_target& target) const {
    return target.network ? never_ban.overlaps(target.value) : never_ban.contains(target.value);
  }

  // Whether `target` may be banned: an address that can be a peer's source,
  // or a network of a counted prefix length that holds no never-ban address.
  bool bannable(const ban_target& target) const;

  // Whether `target` is an address, or a network of a counted prefix length.
  bool counted_length(const ban_target& target) const {
    return !target.network || counted_network(target.value);
  }
  // Whether `n`'s length is one counted for its family.
  bool counted_network(const net& n) const;

  // The counted prefix that holds `address`, for its family's length
  // (limits' ipv4_prefix or ipv6_prefix); the address itself when none is
  // counted.
  net counted_prefix_of(const net& address) const {
    return prefix_of(address, address.v4() ? limits.ipv4_prefix : limits.ipv6_prefix);
  }
  // Its text ("2001:db8:1:2::/64"), or an empty text when no prefix is
  // counted for `target`, or it is a network.
  std::string counted_prefix(const ban_target& target) const;

  const std::int64_t ban_seconds;      // a ban's length unless escalated
  const std::uint32_t window_seconds;  // a failure window's length
  const double stop_seconds;           // how long the stop waits for pending bans
  const networks never_ban;
  const std::uint32_t widen_at;  // banned addresses of a prefix that ban it; 0: never
  // The failure table's: the limits and the counted prefixes (in the 128
  // bits of an address's mapped form; 128: none), the wider IPv6 ones too.
  const failure_limits limits;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_POLICY_HPP
