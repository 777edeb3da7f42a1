// The never-ban list: parsing CIDR entries and matching addresses.
#include "networks.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>

namespace vornik {
namespace internal {
namespace {

// Reads `text` as an address into `bytes`; `v4` tells the family, a
// v4-mapped IPv6 address counting as IPv4. False for any other text.
bool parse(const std::string& text, bool& v4, std::uint8_t* bytes) {
  if (text.find('\0') != std::string::npos) return false;
  in_addr a4;
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    v4 = true;
    std::memcpy(bytes, &a4, 4);
    return true;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  v4 = IN6_IS_ADDR_V4MAPPED(&a6);
  if (v4) {
    std::memcpy(bytes, &a6.s6_addr[12], 4);
  } else {
    std::memcpy(bytes, a6.s6_addr, 16);
  }
  return true;
}

bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned prefix) {
  const unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

networks::networks(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::size_t slash = entry.find('/');
    network n{};
    const bool address = parse(entry.substr(0, slash), n.v4, n.bytes.data());
    // A mapped address with a prefix would be read against the wrong width.
    const bool mapped = n.v4 && entry.find(':') != std::string::npos;
    const unsigned width = n.v4 ? 32 : 128;
    n.prefix = width;
    bool ok = address && !(mapped && slash != std::string::npos);
    if (ok && slash != std::string::npos) {
      const std::string digits = entry.substr(slash + 1);
      ok = !digits.empty() && digits.size() <= 3 &&
           digits.find_first_not_of("0123456789") == std::string::npos &&
           (digits.size() == 1 || digits[0] != '0') &&
           static_cast<unsigned>(std::stoul(digits)) <= width;
      if (ok) n.prefix = static_cast<unsigned>(std::stoul(digits));
    }
    if (!ok) throw std::invalid_argument("not an address or network: \"" + entry + "\"");
    list.push_back(n);
  }
}

bool networks::contains(const std::string& ip) const {
  if (list.empty()) return false;
  bool v4;
  std::uint8_t bytes[16];
  if (!parse(ip, v4, bytes)) return false;
  for (const network& n : list) {
    if (n.v4 == v4 && same_prefix(bytes, n.bytes.data(), n.prefix)) return true;
  }
  return false;
}

}  // namespace internal
}  // namespace vornik
