// The never-ban list: which entries it takes, and which addresses they hold.
#include "networks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vornik::internal::networks;

// Builds never-ban lists from text entries and asks them about addresses, also given as text. The
// tests cover both families, IPv4 addresses written in IPv6 form, prefixes that end within a byte,
// and entries the constructor must refuse. An address that cannot be read is simply not held,
// whereas an entry that cannot be read throws, so a mistake in the list shows when it is built.
TEST(networks_test, networks_hold_their_addresses_in_both_families_and_mapped_ones_as_ipv4) {
  const networks list(
      {"192.0.2.0/24", "198.51.100.7", "2001:db8:1::/48", "2001:db8:2::5/128", "203.0.113.128/25"});
  struct row {
    const char* ip;
    bool in;
  };
  const row rows[] = {
      {"192.0.2.0", true},       {"192.0.2.255", true},        {"::ffff:192.0.2.77", true},
      {"::FFFF:c000:24d", true}, {"192.0.3.0", false},         {"198.51.100.7", true},
      {"198.51.100.8", false},   {"2001:db8:1:ffff::1", true}, {"2001:DB8:1:0:0:0:0:9", true},
      {"2001:db8:2::5", true},   {"2001:db8:2::6", false},     {"203.0.113.128", true},
      {"203.0.113.127", false},  {"::192.0.2.1", false},  // not mapped: an IPv6 address
      {"192.0.2.1 ", false},     {"localhost", false},         {"", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(list.contains(r.ip), r.in);
  }
  // The text has 9 characters and the size 10 takes in the zero byte after them: the address must
  // not be read as if it ended there.
  EXPECT_FALSE(list.contains(std::string("192.0.2.1\0", 10)));
  // A prefix of 0 holds every address of its own family and none of the other.
  EXPECT_TRUE(networks({"0.0.0.0/0"}).contains("203.0.113.1"));
  EXPECT_FALSE(networks({"0.0.0.0/0"}).contains("2001:db8::1"));
  EXPECT_TRUE(networks({"::/0"}).contains("2001:db8::1"));
  EXPECT_FALSE(networks(std::vector<std::string>{}).contains("192.0.2.1"));
}

// A prefix that ends inside a byte: the neighbours on each side of its edge.
TEST(networks_test, a_prefix_that_ends_inside_a_byte_holds_exactly_its_addresses) {
  // /25 splits the last byte at 128; /23 joins 100 and 101, which differ only in the lowest bit;
  // /57 holds 80 to ff in the fourth group.
  const networks list({"203.0.113.128/25", "198.51.100.0/23", "2001:db8:0:80::/57"});
  struct row {
    const char* ip;
    bool in;
  };
  const row rows[] = {
      {"203.0.113.127", false},
      {"203.0.113.128", true},
      {"203.0.113.200", true},
      {"203.0.113.255", true},
      {"198.51.99.255", false},
      {"198.51.100.0", true},
      {"198.51.101.255", true},
      {"198.51.102.0", false},
      {"2001:db8:0:7f:ffff:ffff:ffff:ffff", false},
      {"2001:db8:0:80::", true},
      {"2001:db8:0:ff:ffff::1", true},
      {"2001:db8:0:100::", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ip);
    EXPECT_EQ(list.contains(r.ip), r.in);
  }
  // The bits of an entry past its prefix count for nothing.
  EXPECT_TRUE(networks({"203.0.113.200/25"}).contains("203.0.113.129"));
  EXPECT_FALSE(networks({"203.0.113.200/25"}).contains("203.0.113.1"));
}

TEST(networks_test, malformed_entry_throws_invalid_argument_naming_it) {
  const std::vector<std::string> bad = {
      "192.0.2.0/33",  "2001:db8::/129",       "192.0.2.0/",     "192.0.2.0/-1",
      "192.0.2.0/08",  "192.0.2.0/24 ",        "host.example",   "",
      "192.0.2.0/2/4", "::ffff:192.0.2.0/120", "192.0.2.0/1000",
  };
  for (const std::string& entry : bad) {
    SCOPED_TRACE(entry);
    try {
      // A good entry stands first, so that the message must name the one at fault.
      networks({"192.0.2.0/24", entry});
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The quotes are part of the search, so the empty entry is looked for as "" and does not
      // match just anything.
      EXPECT_NE(std::string(e.what()).find("\"" + entry + "\""), std::string::npos) << e.what();
    }
  }
}

}  // namespace
