// For any text, a firewall command is composed only when inet_pton accepts
// the whole text as an IPv4 or IPv6 address, and then holds nothing but the
// fixed words and an address that inet_pton reads back as the same one (the
// IPv4 address itself for a v4-mapped one), spelled as inet_ntop spells it;
// or when the text is such an address, not v4-mapped, with "/N" (N in its
// family's width, no leading zero, no bits set past it), and then names the
// same address and N.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "address.hpp"
#include "firewall.hpp"

namespace {

// A text with a slash: a command only for a network as the header says.
void network(const std::string& text, std::size_t slash) {
  const std::string head = text.substr(0, slash), digits = text.substr(slash + 1);
  std::uint8_t given[16] = {};
  const bool four = ::inet_pton(AF_INET, head.c_str(), given) == 1;
  const bool six = !four && head.find(':') != std::string::npos &&
                   ::inet_pton(AF_INET6, head.c_str(), given) == 1 &&
                   !IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(given));
  const unsigned width = four ? 32 : 128;
  bool ok = (four || six) && !digits.empty() && digits.size() <= 3 &&
            digits.find_first_not_of("0123456789") == std::string::npos &&
            (digits.size() == 1 || digits[0] != '0') && std::stoul(digits) <= width;
  const unsigned n = ok ? static_cast<unsigned>(std::stoul(digits)) : 0;
  for (unsigned bit = n; ok && bit < width; ++bit) {
    if ((given[bit / 8] >> (7 - bit % 8)) & 1) ok = false;
  }
  const std::string command = vornik::internal::rule_command("prepend deny", text);
  if (!ok) {
    if (!command.empty()) std::abort();
    return;
  }
  const std::string head_words = "sudo -n ufw prepend deny from ", tail = " to any";
  if (command.compare(0, head_words.size(), head_words) != 0) std::abort();
  const std::string named =
      command.substr(head_words.size(), command.size() - head_words.size() - tail.size());
  if (named.find_first_not_of("0123456789abcdef.:/") != std::string::npos) std::abort();
  const std::size_t named_slash = named.find('/');
  if (named_slash == std::string::npos || named.substr(named_slash + 1) != digits) std::abort();
  std::uint8_t back[16] = {};
  if (::inet_pton(four ? AF_INET : AF_INET6, named.substr(0, named_slash).c_str(), back) != 1) {
    std::abort();
  }
  if (std::memcmp(given, back, four ? 4 : 16) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  in6_addr addr;
  const bool whole = text.find('\0') == std::string::npos;
  const bool accepted = whole && (::inet_pton(AF_INET, text.c_str(), &addr) == 1 ||
                                  ::inet_pton(AF_INET6, text.c_str(), &addr) == 1);
  if (vornik::internal::valid_ip(text) != accepted) std::abort();
  // The library's own reader of addresses into bytes reads exactly what
  // inet_pton reads, and the same bytes.
  vornik::internal::net read;
  if (vornik::internal::read_address(text, read) != accepted) std::abort();
  if (accepted) {
    std::uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (text.find(':') == std::string::npos) {
      ::inet_pton(AF_INET, text.c_str(), expected + 12);
    } else {
      ::inet_pton(AF_INET6, text.c_str(), expected);
    }
    if (std::memcmp(read.bytes.data(), expected, 16) != 0 || read.length != 128) std::abort();
  }
  const std::size_t slash = text.find('/');
  if (whole && slash != std::string::npos) {
    network(text, slash);
    return 0;
  }
  for (const char* verb : {"prepend deny", "delete deny"}) {
    const std::string command = vornik::internal::rule_command(verb, text);
    if (!accepted) {
      if (!command.empty()) std::abort();
      continue;
    }
    const std::string head = std::string("sudo -n ufw ") + verb + " from ", tail = " to any";
    if (command.compare(0, head.size(), head) != 0 || command.size() < head.size() + tail.size() ||
        command.compare(command.size() - tail.size(), tail.size(), tail) != 0) {
      std::abort();
    }
    const std::string named =
        command.substr(head.size(), command.size() - head.size() - tail.size());
    // Nothing the shell would read as more than a word.
    if (named.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) std::abort();
    in6_addr given, back;
    if (::inet_pton(AF_INET6, text.c_str(), &given) == 1 && !IN6_IS_ADDR_V4MAPPED(&given)) {
      if (::inet_pton(AF_INET6, named.c_str(), &back) != 1) std::abort();
      if (std::memcmp(&given, &back, sizeof given) != 0) std::abort();
      char expected[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, &given, expected, sizeof expected);
      if (named != expected) std::abort();  // the one spelling inet_ntop gives
    } else {
      in_addr v4, named4;
      if (::inet_pton(AF_INET, named.c_str(), &named4) != 1) std::abort();
      if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        if (named != text) std::abort();
      } else if (std::memcmp(&given.s6_addr[12], &named4, 4) != 0) {
        std::abort();
      }
    }
  }
  return 0;
}
