// Reading addresses and networks into bytes, naming networks, and writing
// an IPv6 address as text.
#include "address.hpp"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>

namespace vornik {
namespace internal {
namespace {}  // namespace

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

// An IPv4 address in dotted decimal, into its mapped form, or the IPv6
// text form as inet_pton reads it: up to eight groups of one to four
// hexadecimal digits, one "::" for one or more zero groups, and the last 32
// bits optionally in dotted decimal. Read a group at a time; a first group
// followed by a '.' starts an IPv4 address. `p` to `end` is a std::string's
// text, so `*end` is its '\0': no digit, ':' nor '.'.
bool read_ip(const char* p, const char* end, std::uint8_t* out) {
  __extension__ using wide = unsigned __int128;
  wide head = 0;  // the groups before "::", or all of them without one
  wide tail = 0;  // the groups after "::"
  int n = 0;      // groups read
  int gap = -1;   // the groups before "::"
  if (*p == ':') {
    if (p[1] != ':') return false;
    p += 2;
    gap = 0;
  }
  while (p != end) {
    const char* group = p;
    int d = hex_digit(*p);
    if (d < 0) return false;
    unsigned value = static_cast<unsigned>(d);
    for (int digits = 1; digits < 4 && (d = hex_digit(*++p)) >= 0; ++digits) {
      value = (value << 4) | static_cast<unsigned>(d);
    }
    if (d >= 0) ++p;  // the fourth digit
    wide& groups = gap < 0 ? head : tail;
    if (*p == '.') {
      if (n == 0 && gap < 0) {  // an IPv4 address
        std::memcpy(out, v4_mapped_head, 12);
        return read_ipv4(group, end, out + 12);
      }
      // The last 32 bits in dotted decimal, to the end of the text.
      std::uint8_t v4[4];
      if (n > 6 || !read_ipv4(group, end, v4)) return false;
      groups = groups << 32 | wide{v4[0]} << 24 | wide{v4[1]} << 16 | wide{v4[2]} << 8 | v4[3];
      n += 2;
      break;
    }
    if (n == 8) return false;
    groups = groups << 16 | value;
    ++n;
    if (*p != ':') {
      if (p == end) break;
      return false;  // a fifth digit, or any other character
    }
    if (++p == end) return false;  // a ':' last
    if (*p == ':') {
      if (gap >= 0) return false;
      gap = n;
      ++p;
    }
  }
  if (gap < 0) {
    if (n != 8) return false;
  } else {
    // "::" must stand for a group at least.
    if (n == 8) return false;
    head = gap == 0 ? tail : head << (16 * (8 - gap)) | tail;
  }
  const std::uint64_t high = htobe64(static_cast<std::uint64_t>(head >> 64));
  const std::uint64_t low = htobe64(static_cast<std::uint64_t>(head));
  std::memcpy(out, &high, 8);
  std::memcpy(out + 8, &low, 8);
  return true;
}

}  // namespace

bool read_address(const std::string& text, net& address) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  address.length = 128;
  return begin != end && read_ip(begin, end, address.bytes.data());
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

net counted_as(const net& address) {
  if (!translated(address)) return address;
  net v4;
  std::memcpy(v4.bytes.data(), v4_mapped_head, 12);
  const std::uint8_t* from = address.bytes.data() + (address.bytes[0] == 0x20 ? 2 : 12);
  std::memcpy(v4.bytes.data() + 12, from, 4);
  return v4;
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
