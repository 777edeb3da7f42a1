// The address a rule names: one spelling for each address, exactly the one
// inet_ntop gives, made without its per-group sprintf.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "firewall.hpp"

namespace {

std::string by_inet_ntop(const in6_addr& addr) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &addr, text, sizeof text);
  return text;
}

// Addresses whose groups are mostly zero, so that every shape of zero run
// (none, one group, ties, at either end, the embedded IPv4 forms) comes up.
TEST(firewall_address_test, ipv6_text_is_what_inet_ntop_gives_for_every_shape_of_zero_run) {
  std::mt19937 random(20261222);
  const std::uint16_t values[] = {0, 0, 0, 1, 0xffff, 0xdb8, 0x2001, 0xabc, 0x10};
  for (int n = 0; n < 200000; ++n) {
    in6_addr addr;
    for (int g = 0; g < 8; ++g) {
      const std::uint16_t w = n % 3 == 0 ? static_cast<std::uint16_t>(random())
                                         : values[random() % (sizeof values / sizeof *values)];
      addr.s6_addr[2 * g] = static_cast<unsigned char>(w >> 8);
      addr.s6_addr[2 * g + 1] = static_cast<unsigned char>(w & 0xff);
    }
    const std::string expected = by_inet_ntop(addr);
    ASSERT_EQ(vornik::internal::ipv6_text(addr), expected);
  }
}

TEST(firewall_address_test, each_spelling_names_the_one_rule_address) {
  struct row {
    const char* given;
    const char* rule;
  };
  const row rows[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::192.0.2.2", "::192.0.2.2"},
      {"::ffff:192.0.2.2", "192.0.2.2"},
      {"::ffff:0:192.0.2.2", "::ffff:0:c000:202"},
      {"2001:db8::", "2001:db8::"},
      {"2001:db8:1:2:3:4:5:0", "2001:db8:1:2:3:4:5:0"},
      {"192.0.2.256", ""},
      {"2001:db8::g", ""},
      {"", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    EXPECT_EQ(vornik::internal::firewall_address(r.given), r.rule);
  }
  EXPECT_EQ(vornik::internal::firewall_address(std::string("2001:db8::1\0:2", 14)), "");
}

}  // namespace
