// For any text, a firewall command is composed only when inet_pton accepts
// the whole text as an IPv4 or IPv6 address, and then holds nothing but the
// fixed words and an address that inet_pton reads back as the same one (the
// IPv4 address itself for a v4-mapped one), spelled as inet_ntop spells it.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "firewall.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  in6_addr addr;
  const bool whole = text.find('\0') == std::string::npos;
  const bool accepted = whole && (::inet_pton(AF_INET, text.c_str(), &addr) == 1 ||
                                  ::inet_pton(AF_INET6, text.c_str(), &addr) == 1);
  if (vornik::internal::valid_ip(text) != accepted) std::abort();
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
