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

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_TARGET_HPP
