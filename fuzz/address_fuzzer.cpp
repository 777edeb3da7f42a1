// For any text, a firewall command is composed only when inet_pton accepts
// the whole text as an IPv4 or IPv6 address, and then holds nothing but the
// fixed words and that text.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fenlock_internal.hpp"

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
    if (command != std::string("sudo ufw ") + verb + " from " + text + " to any") std::abort();
    // Nothing the shell would read as more than a word.
    if (text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) std::abort();
  }
  return 0;
}
