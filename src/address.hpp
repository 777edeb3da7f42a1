// Addresses and networks read from text into bytes, for counting, matching
// and naming prefixes, and which texts are addresses at all. Not installed.
#ifndef FENLOCK_SRC_ADDRESS_HPP
#define FENLOCK_SRC_ADDRESS_HPP

#include <endian.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "keyed_hash.hpp"

namespace vornik {
namespace internal {

// The first twelve bytes of a v4-mapped address (::ffff:a.b.c.d).
inline constexpr std::uint8_t v4_mapped_head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv6 network, or an IPv4 one in its v4-mapped form (::ffff:a.b.c.d),
// with its prefix length counted in those 128 bits: 128 for an address
// alone, 96 + N for an IPv4 /N. A plain value; bits past the prefix are zero.
struct net {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t length = 128;

  bool v4() const { return length >= 96 && std::memcmp(bytes.data(), v4_mapped_head, 12) == 0; }
  bool operator==(const net& other) const {
    return length == other.length && std::memcmp(bytes.data(), other.bytes.data(), 16) == 0;
  }
};

// The keyed hash of a network: its bytes and length under `key`, the
// process's own unless another is given.
struct net_hash {
  hash_key key = hash_key::process();
  std::size_t operator()(const net& n) const {
    // The sixteen bytes and the length: seventeen bytes, two whole blocks.
    std::uint64_t a, b;
    std::memcpy(&a, n.bytes.data(), 8);
    std::memcpy(&b, n.bytes.data() + 8, 8);
    siphash h(key);
    h.block(le64toh(a));
    h.block(le64toh(b));
    return static_cast<std::size_t>(h.finish(std::uint64_t{n.length} | std::uint64_t{17} << 56));
  }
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

// The network of `length` bits (in the 128) that holds `address`. Inline,
// as covers(): fail() asks them of every address.
inline net prefix_of(const net& address, unsigned length) {
  // Two big-endian halves, each and-ed with its part of the mask.
  const auto mask = [](unsigned bits) {
    const std::uint64_t m = bits >= 64  ? ~std::uint64_t{0}
                            : bits == 0 ? 0
                                        : ~std::uint64_t{0} << (64 - bits);
    return htobe64(m);
  };
  net n;
  n.length = static_cast<std::uint8_t>(length);
  std::uint64_t half[2];
  std::memcpy(half, address.bytes.data(), 16);
  half[0] &= mask(length);
  half[1] &= mask(length > 64 ? length - 64 : 0);
  std::memcpy(n.bytes.data(), half, 16);
  return n;
}

// Whether `inner` lies in `outer`.
inline bool covers(const net& outer, const net& inner) {
  return inner.length >= outer.length && prefix_of(inner, outer.length) == outer;
}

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

// Whether counted_as(address) differs from the address. Inline, as
// is_peer(): fail() asks them of every address.
inline bool translated(const net& address) {
  const std::uint8_t* b = address.bytes.data();
  if (address.length != 128) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return true;  // 6to4
  if (b[0] != 0x00 || b[1] != 0x64 || b[2] != 0xff || b[3] != 0x9b) return false;
  if (b[4] == 0 && b[5] == 1) return true;  // 64:ff9b:1::/48
  for (int i = 4; i < 12; ++i) {
    if (b[i] != 0) return false;
  }
  return true;  // 64:ff9b::/96
}

// Whether the address can be the source of a peer's packets: false for the
// unspecified addresses (0.0.0.0/8, ::), the broadcast address
// 255.255.255.255, multicast (224.0.0.0/4, ff00::/8) and the deprecated
// IPv4-compatible ::a.b.c.d, of which a rule would block nobody.
inline bool is_peer(const net& address) {
  const std::uint8_t* b = address.bytes.data();
  if (address.v4()) {
    return b[12] != 0 && (b[12] >> 4) != 0xe &&
           !(b[12] == 0xff && b[13] == 0xff && b[14] == 0xff && b[15] == 0xff);
  }
  if (b[0] == 0xff) return false;  // multicast
  for (int i = 0; i < 12; ++i) {
    if (b[i] != 0) return true;
  }
  // ::/96: the unspecified address and the IPv4-compatible ones; ::1 is the
  // loopback address, a peer on this host.
  return b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
}

// True when `ip` is, whole, an IPv4 address in dotted-decimal form or an IPv6
// address in its text form, as inet_pton reads them.
bool valid_ip(const std::string& ip);

// The text inet_ntop(AF_INET6) makes of `addr`, exactly.
std::string ipv6_text(const in6_addr& addr);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_ADDRESS_HPP
