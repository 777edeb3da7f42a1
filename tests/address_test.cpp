// Addresses and networks read into bytes and named again.
#include "address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vornik::internal::net;

TEST(address_test, networks_read_only_with_a_whole_prefix_and_are_named_in_one_form) {
  struct row {
    const char* text;
    const char* named;  // nullptr: refused
  };
  const row rows[] = {
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:0:0:0:0/64", "2001:db8:1:2::/64"},
      {"198.51.100.0/24", "198.51.100.0/24"},
      {"198.51.100.128/25", "198.51.100.128/25"},
      {"192.0.2.1/32", "192.0.2.1/32"},
      {"::/0", "::/0"},
      {"2001:db8:1:2::5/64", nullptr},  // bits past the prefix
      {"198.51.100.1/24", nullptr},
      {"::ffff:192.0.2.0/120", nullptr},  // a mapped address's width is unclear
      {"192.0.2.0/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"192.0.2.0/024", nullptr},
      {"192.0.2.0/", nullptr},
      {"192.0.2.0", nullptr},
      {"192.0.2.0/24 ", nullptr},
      {"192.0.2.0/+24", nullptr},
      {"host/24", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    net n;
    // A refused row must return false; only accepted rows go on to the name check, so `n` is never
    // named after a refusal.
    ASSERT_EQ(vornik::internal::read_network(r.text, n), r.named != nullptr);
    if (r.named != nullptr) {
      EXPECT_EQ(vornik::internal::net_text(n), r.named);
    }
  }
  // The masked reader clears the bits past the prefix, .77 becoming .0, where read_network refuses
  // them.
  net masked;
  ASSERT_TRUE(vornik::internal::read_network_masked("198.51.100.77/24", masked));
  EXPECT_EQ(vornik::internal::net_text(masked), "198.51.100.0/24");
}

TEST(address_test, prefixes_hold_exactly_their_addresses_across_a_byte_edge) {
  net a, b, p;
  // 57 bits are seven whole bytes and the top bit of the eighth, so the fourth group runs from
  // 0x80 to 0xff: `a` (0xff) is inside, `b` (0x100) just past the end.
  ASSERT_TRUE(vornik::internal::read_network("2001:db8:0:80::/57", p));
  ASSERT_TRUE(vornik::internal::read_address("2001:db8:0:ff:ffff::1", a));
  ASSERT_TRUE(vornik::internal::read_address("2001:db8:0:100::", b));
  EXPECT_TRUE(vornik::internal::covers(p, a));
  EXPECT_FALSE(vornik::internal::covers(p, b));
  // Covering goes one way: a single address does not cover the network that holds it.
  EXPECT_FALSE(vornik::internal::covers(a, p));
  // Cutting `a` to 57 bits turns its 0xff into 0x80 and clears the rest, which gives `p` again.
  EXPECT_EQ(vornik::internal::prefix_of(a, 57), p);
  ASSERT_TRUE(vornik::internal::read_address("::ffff:198.51.100.9", a));
  ASSERT_TRUE(vornik::internal::read_address("198.51.100.9", b));
  // The mapped and the plain form of an IPv4 address must compare equal.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.v4());
  // prefix_of counts an IPv4 prefix after the 96 mapped bits, while net_text prints it without
  // them: 120 is named /24.
  EXPECT_EQ(vornik::internal::net_text(vornik::internal::prefix_of(a, 96 + 24)), "198.51.100.0/24");
}

}  // namespace
