// Reading addresses and networks into bytes, and naming networks.
#include "address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "firewall.hpp"

namespace vornik {
namespace internal {
namespace {

const std::uint8_t mapped_head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool net::v4() const { return std::memcmp(bytes.data(), mapped_head, 12) == 0 && length >= 96; }

std::size_t net_hash::operator()(const net& n) const {
  // FNV-1a over the bytes and the length.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : n.bytes) h = (h ^ b) * 1099511628211ull;
  h = (h ^ n.length) * 1099511628211ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

bool read_address(const std::string& text, net& address) {
  if (text.find('\0') != std::string::npos) return false;
  address.length = 128;
  if (text.find(':') == std::string::npos) {
    std::memcpy(address.bytes.data(), mapped_head, 12);
    return ::inet_pton(AF_INET, text.c_str(), address.bytes.data() + 12) == 1;
  }
  return ::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1;
}

namespace {

// Reads "ADDRESS/N" into the network of its first N bits; `exact` tells
// whether the address had no bits past them.
bool read_cidr(const std::string& text, net& network, bool& exact) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string head = text.substr(0, slash), digits = text.substr(slash + 1);
  net address;
  if (!read_address(head, address)) return false;
  const bool four = head.find(':') == std::string::npos;
  if (!four && address.v4()) return false;  // a mapped address's width is unclear
  if (digits.empty() || digits.size() > 3 ||
      digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0')) {
    return false;
  }
  const unsigned n = static_cast<unsigned>(std::stoul(digits));
  if (n > (four ? 32u : 128u)) return false;
  network = prefix_of(address, four ? 96 + n : n);
  exact = network.bytes == address.bytes;
  return true;
}

}  // namespace

bool read_network(const std::string& text, net& network) {
  bool exact = false;
  return read_cidr(text, network, exact) && exact;
}

bool read_network_masked(const std::string& text, net& network) {
  bool exact;
  return read_cidr(text, network, exact);
}

net prefix_of(const net& address, unsigned length) {
  net n = address;
  n.length = static_cast<std::uint8_t>(length);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned from = i * 8;
    if (from >= length) {
      n.bytes[i] = 0;
    } else if (length - from < 8) {
      n.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> (length - from));
    }
  }
  return n;
}

bool covers(const net& outer, const net& inner) {
  return inner.length >= outer.length && prefix_of(inner, outer.length) == outer;
}

std::string net_text(const net& n) {
  std::string text;
  if (n.v4()) {
    char v4[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, n.bytes.data() + 12, v4, sizeof v4);
    text = v4;
    return text + "/" + std::to_string(n.length - 96);
  }
  in6_addr a;
  std::memcpy(a.s6_addr, n.bytes.data(), 16);
  return ipv6_text(a) + "/" + std::to_string(n.length);
}

bool is_peer(const net& address) {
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

}  // namespace internal
}  // namespace vornik
