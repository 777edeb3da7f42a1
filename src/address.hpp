// Addresses and networks read from text into bytes, for counting, matching
// and naming prefixes, and which texts are addresses at all. Not installed.
#ifndef FENLOCK_SRC_ADDRESS_HPP
#define FENLOCK_SRC_ADDRESS_HPP

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "keyed_hash.hpp"

namespace vornik {
namespace internal {

// An IPv6 network, or an IPv4 one in its v4-mapped form (::ffff:a.b.c.d),
// with its prefix length counted in those 128 bits: 128 for an address
// alone, 96 + N for an IPv4 /N. A plain value; bits past the prefix are zero.
struct net {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t length = 128;

  bool v4() const;
  bool operator==(const net& other) const {
    return length == other.length && std::memcmp(bytes.data(), other.bytes.data(), 16) == 0;
  }
};

// The keyed hash of a network: its bytes and length under `key`, the
// process's own unless another is given.
struct net_hash {
  hash_key key = hash_key::process();
  std::size_t operator()(const net& n) const;
};

// A network with its hash, computed once for each table it is looked up
// in; such tables hash with stored_hash. A plain value.
struct hashed_net {
  net key;
  std::size_t hash;
  bool operator==(const hashed_net& other) const { return key == other.key; }
};
struct stored_hash {
  std::size_t operator()(const hashed_net& h) const noexcept { return h.hash; }
};

// Reads `text` as an IPv4 or IPv6 address, whole; false for any other text.
bool read_address(const std::string& text, net& address);

// Reads "ADDRESS/N" with N from 0 to the family's width, written without
// leading zeros, and the address's bits past N zero; false for any other
// text (an address alone, a v4-mapped address with a prefix).
bool read_network(const std::string& text, net& network);

// The same, but any bits of the address past N are dropped
// ("203.0.113.200/25" reads as 203.0.113.128/25).
bool read_network_masked(const std::string& text, net& network);

// The network of `length` bits (in the 128) that holds `address`.
net prefix_of(const net& address, unsigned length);

// Whether `inner` lies in `outer`.
bool covers(const net& outer, const net& inner);

// The network's text as the firewall names it: "198.51.100.0/24",
// "2001:db8:1:2::/64", "192.0.2.1/32".
std::string net_text(const net& n);

// An address's text as the firewall names it: an IPv4 address (mapped or
// not) in dotted decimal, any other in IPv6's compressed lower-case form.
std::string address_text(const net& address);

// The address a peer's failures are counted as: the IPv4 address that a
// NAT64 address (64:ff9b::/96, or 64:ff9b:1::/48 with the IPv4 address in
// its last 32 bits) or a 6to4 address (2002::/16, bits 16 to 47) carries, in
// its mapped form, so that the clients behind one translator are told
// apart; any other address as it is.
net counted_as(const net& address);

// Whether counted_as(address) differs from the address.
bool translated(const net& address);

// Whether the address can be the source of a peer's packets: false for the
// unspecified addresses (0.0.0.0/8, ::), the broadcast address
// 255.255.255.255, multicast (224.0.0.0/4, ff00::/8) and the deprecated
// IPv4-compatible ::a.b.c.d, of which a rule would block nobody.
bool is_peer(const net& address);

// True when `ip` is, whole, an IPv4 address in dotted-decimal form or an IPv6
// address in its text form, as inet_pton reads them.
bool valid_ip(const std::string& ip);

// The text inet_ntop(AF_INET6) makes of `addr`, exactly.
std::string ipv6_text(const in6_addr& addr);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_ADDRESS_HPP
