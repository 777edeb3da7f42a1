// Counting and banning by network prefix, with the fake firewall tool: a
// peer that rotates through its /64, the never-ban carve-out, widening, and
// the texts fail() refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using strings = std::vector<std::string>;
using prefix_test = manager_test;

// The i-th address of 2001:db8:1:2::/64, a new one for each i.
std::string rotating(unsigned i) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:1:2:%x:%x::1", i >> 16, (i & 0xffff) + 1);
  return text;
}

vornik::_settings settings(const std::string& db) {
  vornik::_settings s;
  s.db_path = db;
  s.ban_minutes = 60;
  s.limit = 5;  // a prefix limit of 20
  return s;
}

TEST_F(prefix_test, a_peer_rotating_through_its_64_is_banned_at_the_prefix_limit) {
  auto& m = make(settings(db));
  for (unsigned i = 0; i < 19; ++i) m.fail(rotating(i));
  idle();
  EXPECT_TRUE(fw.commands().empty());
  m.fail(rotating(19));
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("2001:db8:1:2::/64")});
  EXPECT_EQ(read_file(db), "2001:db8:1:2::/64-" + std::to_string(t0) + "\n");
  // Every address of it is banned, the next /64's are not; later failures
  // from inside are not counted.
  EXPECT_TRUE(m.is_banned("2001:db8:1:2:ffff::77"));
  EXPECT_TRUE(m.is_banned("2001:db8:1:2::/64"));
  EXPECT_FALSE(m.is_banned("2001:db8:1:3::1"));
  const std::uint64_t records = m.health().failure_records;
  for (unsigned i = 20; i < 10000; ++i) m.fail(rotating(i));
  EXPECT_EQ(m.health().failure_records, records);
  const vornik::_health h = m.health();
  EXPECT_EQ(h.bans, 1u);
  EXPECT_EQ(h.prefix_bans, 1u);
  // Kept across a restart, and lifted whole.
  destroy();
  auto& again = make(settings(db));
  EXPECT_TRUE(again.is_banned("2001:db8:1:2::abcd"));
  EXPECT_FALSE(again.lift("2001:db8:1:2::abcd"));  // an address of it is no ban of its own
  EXPECT_TRUE(again.lift("2001:db8:1:2::/64"));
  EXPECT_FALSE(again.is_banned("2001:db8:1:2::abcd"));
  EXPECT_EQ(fw.commands(),
            (strings{deny_command("2001:db8:1:2::/64"), delete_command("2001:db8:1:2::/64")}));
}

TEST_F(prefix_test, a_prefix_holding_a_never_ban_address_is_not_banned_but_its_addresses_are) {
  vornik::_settings s = settings(db);
  s.never_ban = {"2001:db8:1:2::7/128"};
  s.widen_at = 0;
  auto& m = make(s);
  for (unsigned i = 0; i < 100; ++i) m.fail(rotating(i));
  for (int i = 0; i < 5; ++i) m.fail("2001:db8:1:2::9");
  for (int i = 0; i < 5; ++i) m.fail("2001:db8:1:2::7");
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("2001:db8:1:2::9")});
  EXPECT_FALSE(m.ban("2001:db8:1:2::/64"));
  EXPECT_FALSE(m.is_banned("2001:db8:1:2::7"));
  EXPECT_EQ(m.health().prefix_bans, 0u);
}

TEST_F(prefix_test, three_banned_addresses_of_one_64_widen_to_it_and_its_rule_replaces_theirs) {
  auto& m = make(settings(db));
  for (const char* ip : {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6::3"}) {
    ASSERT_TRUE(m.ban(ip));
  }
  idle();
  EXPECT_EQ(fw.commands(),
            (strings{deny_command("2001:db8:5:6::1"), deny_command("2001:db8:5:6::2"),
                     deny_command("2001:db8:5:6::3"), deny_command("2001:db8:5:6::/64")}));
  // The next sweep lifts the addresses: the network's ban outlasts theirs.
  fake_clock::advance(60);
  idle();
  EXPECT_EQ(fw.commands().size(), 7u);
  EXPECT_EQ(read_file(db), "2001:db8:5:6::/64-" + std::to_string(t0) + "\n");
  EXPECT_TRUE(m.is_banned("2001:db8:5:6::2"));
  // A ban of another /64 is not widened, nor one of IPv4.
  ASSERT_TRUE(m.ban("2001:db8:5:7::1"));
  for (const char* ip : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) ASSERT_TRUE(m.ban(ip));
  idle();
  EXPECT_EQ(fw.commands().size(), 11u);
  EXPECT_EQ(m.health().prefix_bans, 1u);
}

// A peer that takes a new /64 for each try never reaches a /64's limit; its
// /56 and /48 are counted too, and banned whole at their limits (500 and
// 2,000 failures), the /48's spread over its /56s so that none of them
// reaches its own. A never-ban address inside keeps the wide prefix unbanned.
TEST_F(prefix_test, a_peer_rotating_through_its_56_or_48_one_64_at_a_time_is_banned_whole) {
  const auto in_56 = [](unsigned i) {  // 2001:db8:5:a00::/56, a /64 after another
    char text[48];
    std::snprintf(text, sizeof text, "2001:db8:5:a%02x::%x", i % 256, i / 256 + 1);
    return std::string(text);
  };
  const auto in_48 = [](const char* head, unsigned i) {  // one /56 after another
    char text[48];
    std::snprintf(text, sizeof text, "%s:%02x%02x::1", head, i % 256, (i / 256) % 256);
    return std::string(text);
  };
  const struct {
    const char* banned;
    unsigned limit;
    std::function<std::string(unsigned)> address;
    std::string never;
  } rows[] = {
      {"2001:db8:5:a00::/56", 500, in_56, ""},
      {"2001:db8:6::/48", 2000, [&](unsigned i) { return in_48("2001:db8:6", i); }, ""},
      {"", 2000, [&](unsigned i) { return in_48("2001:db8:7", i); }, "2001:db8:7:1::5"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    vornik::_settings s = settings(fw.path("bans" + std::to_string(++n) + ".db"));
    if (!row.never.empty()) s.never_ban = {row.never};
    auto& m = make(s);
    const std::size_t before = fw.commands().size();
    const auto made = [&] {
      const strings all = fw.commands();
      return strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    for (unsigned i = 0; i + 1 < row.limit; ++i) m.fail(row.address(i));
    idle();
    EXPECT_TRUE(made().empty());
    m.fail(row.address(row.limit - 1));
    idle();
    if (row.never.empty()) {
      EXPECT_EQ(made(), strings{deny_command(row.banned)});
      EXPECT_TRUE(m.is_banned(row.address(row.limit + 7)));
      EXPECT_EQ(m.health().prefix_bans, 1u);
    } else {
      EXPECT_TRUE(made().empty()) << "a /48 holding a never-ban address";
    }
    destroy();
  }
}

// One failure that brings a /64 and its /56 to their limits together bans
// the wider, the /56, and nothing else.
TEST_F(prefix_test, the_failure_that_reaches_a_64_and_its_56_together_bans_the_56) {
  vornik::_settings s = settings(db);
  s.prefix_limit = 4;
  s.prefix56_limit = 4;
  auto& m = make(s);
  for (unsigned i = 1; i <= 4; ++i) m.fail("2001:db8:9:1::" + std::to_string(i));
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("2001:db8:9::/56")});
  EXPECT_TRUE(m.is_banned("2001:db8:9:ff::1"));
  EXPECT_EQ(m.health().prefix_bans, 1u);
}

// NAT64 (64:ff9b::/96, 64:ff9b:1::/48) and 6to4 (2002::/16) addresses carry
// an IPv4 client each: each client is counted, banned and never-banned for
// itself, and the translator's prefix never.
TEST_F(prefix_test,
       translated_addresses_count_as_the_ipv4_client_they_carry_and_never_for_a_prefix) {
  vornik::_settings s = settings(db);
  s.never_ban = {"198.51.100.0/24"};
  s.prefix_limit = 10;  // ten clients in each of the two translators' /64s
  auto& m = make(s);
  strings clients;  // 192.0.2.1 to 192.0.2.20 behind the two NAT64 prefixes
  for (unsigned i = 1; i <= 20; ++i) {
    char text[48];
    std::snprintf(text, sizeof text, i % 2 ? "64:ff9b::c000:2%02x" : "64:ff9b:1::c000:2%02x", i);
    clients.push_back(text);
  }
  for (const std::string& ip : clients) m.fail(ip);  // one failure each: no prefix limit
  idle();
  EXPECT_TRUE(fw.commands().empty());
  for (int n = 0; n < 4; ++n) {
    for (const std::string& ip : clients) m.fail(ip);
  }
  idle();
  strings expected;
  for (const std::string& ip : clients) expected.push_back(deny_command(ip));
  EXPECT_EQ(fw.commands(), expected);  // twenty addresses, no /64 widened
  EXPECT_EQ(m.health().prefix_bans, 0u);
  EXPECT_FALSE(m.is_banned("64:ff9b::c000:2ff"));

  // Two addresses of one 6to4 site count together, as the one IPv4 host.
  for (int n = 0; n < 3; ++n) m.fail("2002:cb00:7101::1");
  for (int n = 0; n < 2; ++n) m.fail("2002:cb00:7101:5::9");
  idle();
  EXPECT_EQ(fw.commands().back(), deny_command("2002:cb00:7101:5::9"));
  EXPECT_FALSE(m.unfail("2002:cb00:7101::1"));  // its count ended with the ban
  // A lift by hand forgets the failures the client made since.
  for (int n = 0; n < 3; ++n) m.fail("2002:cb00:7101:5::9");
  ASSERT_TRUE(m.lift("2002:cb00:7101:5::9"));
  EXPECT_FALSE(m.unfail("2002:cb00:7101::1")) << "forgotten with the lift";

  // An IPv4 network on the never-ban list holds the translated addresses of
  // its addresses.
  const std::size_t before = fw.commands().size();
  for (const char* ip : {"64:ff9b::c633:6407", "2002:c633:6407::1"}) {
    SCOPED_TRACE(ip);
    for (int n = 0; n < 10; ++n) m.fail(ip);
    EXPECT_FALSE(m.unfail(ip));
    EXPECT_FALSE(m.ban(ip));
  }
  idle();
  EXPECT_EQ(fw.commands().size(), before);
}

// Widening counts addresses, not bans: a second ban of one address is no
// second address, and while a ban of an address is listed it still counts,
// however many of its other bans ended. A permanent ban of an address
// outlasts the ban of its widened /64, which replaces only the shorter ones.
TEST_F(prefix_test, widening_counts_each_banned_address_once_and_spares_a_longer_ban) {
  auto& m = make(settings(db));
  ASSERT_TRUE(m.ban_until_lifted("2001:db8:5:6::1"));
  ASSERT_TRUE(m.ban("2001:db8:5:6::1"));
  ASSERT_TRUE(m.ban("2001:db8:5:6::2"));
  idle();
  EXPECT_FALSE(m.is_banned("2001:db8:5:6::99")) << "two addresses, not three";
  fake_clock::advance(3600);  // the sweep ends the two bans of an hour; ::1 stays banned
  idle();
  EXPECT_TRUE(m.is_banned("2001:db8:5:6::1"));
  EXPECT_FALSE(m.is_banned("2001:db8:5:6::2"));
  ASSERT_TRUE(m.ban("2001:db8:5:6::2"));
  ASSERT_TRUE(m.ban("2001:db8:5:6::3"));  // three addresses banned: the /64 widens
  idle();
  EXPECT_EQ(fw.commands().back(), deny_command("2001:db8:5:6::/64"));
  fake_clock::advance(3600);  // the /64's hour and its addresses' end together
  idle();
  EXPECT_FALSE(m.is_banned("2001:db8:5:6::99"));
  EXPECT_TRUE(m.is_banned("2001:db8:5:6::1")) << "the permanent ban outlasts its /64's";
  std::vector<std::string> listed;
  for (const vornik::_ban& b : m.bans()) listed.push_back(b.ip);
  EXPECT_EQ(listed, strings{"2001:db8:5:6::1"});
}

TEST_F(prefix_test, fail_counts_only_addresses_that_can_be_a_peer_and_counts_the_rest_as_refused) {
  vornik::_settings s = settings(db);
  s.limit = 2;
  auto& m = make(s);
  const strings refused = {"",
                           "not an address",
                           "192.0.2.5:51234",
                           "[2001:db8::1]:443",
                           "192.0.2.0/24",
                           "0.0.0.0",
                           "255.255.255.255",
                           "224.0.0.1",
                           "::",
                           "ff02::1",
                           "::1.2.3.4",
                           "::ffff:0.0.0.0",
                           std::string(1000000, 'x'),
                           std::string("192.0.2.1\0", 10)};
  for (const std::string& text : refused) {
    m.fail(text);
    m.fail(text);
  }
  idle();
  EXPECT_TRUE(fw.commands().empty());
  vornik::_health h = m.health();
  EXPECT_EQ(h.fails_refused, 2 * refused.size());
  EXPECT_EQ(h.failure_records, 0u);
  m.fail("192.0.2.5");
  EXPECT_EQ(m.health().failure_records, 1u);
}

}  // namespace
