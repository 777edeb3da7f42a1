// Reading addresses and networks into bytes, naming networks, and writing
// an IPv6 address as text.
#include "address.hpp"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>

namespace vornik {
namespace internal {
namespace {

const std::uint8_t mapped_head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool net::v4() const { return std::memcmp(bytes.data(), mapped_head, 12) == 0 && length >= 96; }

std::size_t net_hash::operator()(const net& n) const {
  // The sixteen bytes and the length: seventeen bytes, two whole blocks.
  std::uint64_t a, b;
  std::memcpy(&a, n.bytes.data(), 8);
  std::memcpy(&b, n.bytes.data() + 8, 8);
  siphash h(key);
  h.block(le64toh(a));
  h.block(le64toh(b));
  return static_cast<std::size_t>(h.finish(std::uint64_t{n.length} | std::uint64_t{17} << 56));
}

namespace {

// Dotted decimal as inet_pton reads it: four numbers of 0 to 255, without
// leading zeros, and nothing else.
bool read_ipv4(const char* p, const char* end, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    if (value != 0) {
      for (int digits = 1; p != end && *p >= '0' && *p <= '9'; ++digits) {
        if (digits == 3) return false;
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
      }
      if (value > 255) return false;
    } else if (p != end && *p >= '0' && *p <= '9') {
      return false;  // a leading zero
    }
    out[part] = static_cast<std::uint8_t>(value);
  }
  return p == end;
}

// Each byte's value as a hexadecimal digit, or -1: one load where
// is_banned reads an IPv6 address, in place of three range tests.
struct hex_table {
  std::int8_t value[256];
  constexpr hex_table() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                        : -1;
    }
  }
};
constexpr hex_table hex_digits;

int hex_digit(char c) { return hex_digits.value[static_cast<unsigned char>(c)]; }

// The IPv6 text form as inet_pton reads it: up to eight groups of one to
// four hexadecimal digits, one "::" for one or more zero groups, and the
// last 32 bits optionally in dotted decimal.
bool read_ipv6(const char* p, const char* end, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  int at = 0;    // bytes written
  int gap = -1;  // where "::" stands
  if (p != end && *p == ':') {
    if (++p == end || *p != ':') return false;
  }
  const char* group = p;
  bool digits = false;
  unsigned value = 0;
  int count = 0;
  while (p != end) {
    const char c = *p++;
    const int d = hex_digit(c);
    if (d >= 0) {
      if (++count > 4) return false;
      value = (value << 4) | static_cast<unsigned>(d);
      digits = true;
      continue;
    }
    if (c == ':') {
      group = p;
      if (!digits) {
        if (gap >= 0) return false;
        gap = at;
        continue;
      }
      if (p == end || at + 2 > 16) return false;
      bytes[at++] = static_cast<std::uint8_t>(value >> 8);
      bytes[at++] = static_cast<std::uint8_t>(value);
      digits = false;
      value = 0;
      count = 0;
      continue;
    }
    if (c == '.' && at + 4 <= 16 && read_ipv4(group, end, bytes + at)) {
      at += 4;
      digits = false;
      break;
    }
    return false;
  }
  if (digits) {
    if (at + 2 > 16) return false;
    bytes[at++] = static_cast<std::uint8_t>(value >> 8);
    bytes[at++] = static_cast<std::uint8_t>(value);
  }
  if (gap >= 0) {
    if (at == 16) return false;  // "::" must stand for a group at least
    const int moved = at - gap;
    for (int i = 1; i <= moved; ++i) {
      bytes[16 - i] = bytes[gap + moved - i];
      bytes[gap + moved - i] = 0;
    }
    at = 16;
  }
  if (at != 16) return false;
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

bool read_address(const std::string& text, net& address) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  address.length = 128;
  if (text.find(':') == std::string::npos) {
    std::memcpy(address.bytes.data(), mapped_head, 12);
    return read_ipv4(begin, end, address.bytes.data() + 12);
  }
  return read_ipv6(begin, end, address.bytes.data());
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

std::string address_text(const net& address) {
  if (address.v4()) {
    char v4[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, address.bytes.data() + 12, v4, sizeof v4);
    return v4;
  }
  in6_addr a;
  std::memcpy(a.s6_addr, address.bytes.data(), 16);
  return ipv6_text(a);
}

bool translated(const net& address) {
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

net counted_as(const net& address) {
  if (!translated(address)) return address;
  net v4;
  std::memcpy(v4.bytes.data(), mapped_head, 12);
  const std::uint8_t* from = address.bytes.data() + (address.bytes[0] == 0x20 ? 2 : 12);
  std::memcpy(v4.bytes.data() + 12, from, 4);
  return v4;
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

namespace {

bool is_ipv4(const std::string& ip) {
  in_addr addr;
  return ::inet_pton(AF_INET, ip.c_str(), &addr) == 1;
}

}  // namespace

// Such a text holds only hexadecimal digits, dots and colons, so it can stand
// on a command line as it is. A NUL byte would hide the rest of the text from
// the conversion, so it is refused.
bool valid_ip(const std::string& ip) {
  if (ip.find('\0') != std::string::npos) return false;
  in6_addr addr;
  return is_ipv4(ip) || ::inet_pton(AF_INET6, ip.c_str(), &addr) == 1;
}

// The text inet_ntop gives, made without its sprintf per group: the longest
// run of two or more zero groups (the first of equals) becomes "::", groups
// are lower-case hexadecimal without leading zeros, and an address whose
// first 96 bits are zero (but for ::1 and ::) or ::ffff:0:0/96 ends in
// dotted IPv4.
std::string ipv6_text(const in6_addr& addr) {
  const unsigned char* b = addr.s6_addr;
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(INET6_ADDRSTRLEN);
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + best_len) {
      if (i == best) text += ':';
      continue;
    }
    if (i != 0) text += ':';
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      char v4[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, b + 12, v4, sizeof v4);
      text += v4;
      return text;
    }
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (words[i] >> shift) & 0xf;
      if (d == 0 && lead && shift != 0) continue;
      lead = false;
      text += digits[d];
    }
  }
  if (best >= 0 && best + best_len == 8) text += ':';
  return text;
}

}  // namespace internal
}  // namespace vornik
