// What a ban is of, read once where its text comes in (a caller's argument,
// a fleet message or key, a control request) and passed on as a value, so
// that no part reads the text again. Not installed.
#ifndef FENLOCK_SRC_BAN_TARGET_HPP
#define FENLOCK_SRC_BAN_TARGET_HPP

#include <string>

#include "address.hpp"

namespace vornik {
namespace internal {

// An address or a network: the text as given, which the list and the events
// name it by; the text its firewall rule names it by; and its bytes. A plain
// value.
struct ban_target {
  std::string ip;        // as given
  std::string address;   // as the rule names it: "192.0.2.1", "2001:db8::/64"
  net value;             // the address, or the network with its length
  bool network = false;  // given as "ADDRESS/N"
};

// Reads `text` as an address (read_address()) or a network (read_network());
// false, `target` unchanged, for any other text.
bool read_target(const std::string& text, ban_target& target);

// The target of the address `text`, already read into `address`.
ban_target address_target(const std::string& text, const net& address);

// The target of `network`, named by its own text.
ban_target network_target(const net& network);

// The address the firewall rule for `ip` names, one text for each address:
// for an IPv4-mapped IPv6 address (::ffff:a.b.c.d, in any spelling inet_pton
// reads) its IPv4 address in dotted-decimal form, since that peer's packets
// are IPv4; for any other IPv6 address its compressed lower-case form (ufw
// makes one rule of all spellings); an IPv4 address as it is. A network in
// CIDR form ("2001:db8:1:2::/64", read_network() in address.hpp) gives its
// network text the same way, with "/N". Empty for any other text.
std::string firewall_address(const std::string& ip);

// Whether `address` (a firewall_address() result; for a network, its first
// address) can be the source of a peer's packets (is_peer() in address.hpp
// says which cannot).
bool is_peer_address(const std::string& address);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_TARGET_HPP
