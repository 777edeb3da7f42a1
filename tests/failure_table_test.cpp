// The failure table on its own, on the test clock: limits of addresses and
// prefixes, the cap and its evictions, and the end of windows.
#include "failure_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "address.hpp"
#include "support/fake_clock.hpp"

namespace {

using vornik::internal::failure_limits;
using vornik::internal::failure_table;
using vornik::internal::hash_key;
using vornik::internal::net;
using vornik::internal::net_hash;

constexpr std::time_t t0 = 1700000000;

net address(const std::string& text) {
  net n;
  EXPECT_TRUE(vornik::internal::read_address(text, n)) << text;
  return n;
}

// The i-th address of 2001:db8:1:2::/64.
net in_64(unsigned i) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:1:2:%x:%x::1", i >> 16, i & 0xffff);
  return address(text);
}

// A key the test knows, as an attacker would know an unkeyed hash.
const hash_key known_key{0x0123456789abcdefull, 0xfedcba9876543210ull};

std::size_t shard_under(const hash_key& key, const net& n) { return (net_hash{key}(n) >> 56) % 16; }

class failure_table_test : public ::testing::Test {
 protected:
  void SetUp() override { fake_clock::start(t0); }
  void TearDown() override { fake_clock::stop(); }
  static failure_limits limits() {
    failure_limits l;
    l.limit = 5;
    l.prefix_limit = 20;
    l.interval = 600;
    l.ipv6_prefix = 64;
    return l;
  }
};

TEST_F(failure_table_test,
       a_rotating_64_reaches_the_prefix_limit_and_leaves_one_record_per_address) {
  failure_table table(limits());
  for (unsigned i = 0; i < 19; ++i) {
    const failure_table::reached r = table.count(in_64(i));
    ASSERT_FALSE(r.address || r.prefix) << i;
  }
  EXPECT_EQ(table.size(), 20u);  // 19 addresses and their prefix
  const failure_table::reached r = table.count(in_64(19));
  EXPECT_FALSE(r.address);
  ASSERT_TRUE(r.prefix);
  EXPECT_EQ(vornik::internal::net_text(r.network), "2001:db8:1:2::/64");
  EXPECT_EQ(table.size(), 20u);  // the prefix's record is forgotten, the 20th address's made
  // An address counts for itself as before, and its failures for the prefix.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(table.count(address("2001:db8:1:3::9")).address);
  EXPECT_TRUE(table.count(address("2001:db8:1:3::9")).address);
  // IPv4 counts no prefix by default.
  for (int i = 0; i < 4; ++i) table.count(address("192.0.2." + std::to_string(i + 1)));
  EXPECT_FALSE(table.forget(vornik::internal::prefix_of(address("192.0.2.1"), 120)));
}

// Each record is found where it was counted: an address, its /64, /56 and
// /48 (and an IPv4 address and its /24) are each forgotten once, whichever
// is asked first, and the translated address counted alone likewise.
TEST_F(failure_table_test, every_counted_record_is_forgotten_once_by_its_own_key) {
  failure_limits l = limits();
  l.ipv4_prefix = 96 + 24;
  l.wider = {failure_limits::level{56, 500}, failure_limits::level{48, 2000}};
  const struct {
    const char* address;
    std::vector<unsigned> lengths;  // in the 128 bits, the address's own first
  } rows[] = {
      {"2001:db8:7:8::9", {128, 64, 56, 48}},
      {"203.0.113.9", {128, 96 + 24}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    const net a = address(row.address);
    // Forgotten widest first, then narrowest first.
    for (const bool widest_first : {true, false}) {
      failure_table table(l);
      table.count(a);
      std::vector<unsigned> order = row.lengths;
      if (widest_first) std::reverse(order.begin(), order.end());
      for (unsigned length : order) {
        EXPECT_TRUE(table.forget(vornik::internal::prefix_of(a, length))) << length;
        EXPECT_FALSE(table.forget(vornik::internal::prefix_of(a, length))) << length;
      }
      EXPECT_EQ(table.size(), 0u);
    }
  }
  failure_table table(l);
  table.count_address(address("::ffff:192.0.2.7"));
  EXPECT_TRUE(table.forget(address("::ffff:192.0.2.7")));
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(failure_table_test, past_the_cap_the_oldest_windows_make_room_and_are_counted) {
  failure_limits l = limits();
  l.most_records = 1600;  // 100 a shard
  l.ipv6_prefix = 128;
  failure_table table(l);
  // One failure each of 10,000 addresses, a second apart: the table stays at
  // its cap, and what is left are the newest windows.
  for (unsigned i = 0; i < 10000; ++i) {
    if (i % 100 == 0) fake_clock::set(t0 + i / 100);
    table.count(in_64(i));
  }
  EXPECT_LE(table.size(), 1600u);
  EXPECT_GE(table.size(), 1200u);  // the shards fill about evenly
  EXPECT_EQ(table.evicted(), 10000u - table.size());
  EXPECT_FALSE(table.forget(in_64(0)));
  EXPECT_TRUE(table.forget(in_64(9999)));
}

TEST_F(failure_table_test, a_flood_of_single_failures_never_pushes_out_a_peer_close_to_its_limit) {
  failure_limits l = limits();
  l.most_records = 1600;  // 100 a shard
  l.ipv6_prefix = 128;
  failure_table table(l, known_key);
  const net offender = address("192.0.2.1");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(table.count(offender).address);
  // 100,000 fresh addresses, each failing once, all aimed at the offender's
  // shard: a thousand times what the shard holds.
  const std::size_t target = shard_under(known_key, offender);
  unsigned flooded = 0;
  for (unsigned i = 0; flooded < 100000; ++i) {
    const net n = in_64(i);
    if (shard_under(known_key, n) != target) continue;
    if (++flooded % 1000 == 0) fake_clock::set(t0 + flooded / 1000);
    ASSERT_FALSE(table.count(n).address);
  }
  EXPECT_GE(table.evicted(), flooded - 100);
  EXPECT_TRUE(table.count(offender).address);  // its fifth failure, in its window
}

// An IPv6 flood of one failure per address, spread over the /48s of one
// /32: no prefix nears its limit, but the flood's /56 and /48 records gather
// ten failures each and fill the oldest windows. They are farther from their
// limits (10 of 500, 10 of 2,000) than the offender at 4 of 5.
TEST_F(failure_table_test, an_ipv6_floods_prefix_records_never_push_out_a_peer_close_to_its_limit) {
  failure_limits l = limits();
  l.most_records = 1024;  // 64 a shard
  l.wider = {failure_limits::level{56, 500}, failure_limits::level{48, 2000}};
  failure_table table(l);
  const net offender = address("2001:db8:ffff:1::5");
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(table.count(offender).address);
  for (unsigned n48 = 0; n48 < 2000; ++n48) {
    for (unsigned n64 = 0; n64 < 10; ++n64) {
      char text[48];
      std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", n48, n64);
      const failure_table::reached r = table.count(address(text));
      ASSERT_FALSE(r.address || r.prefix) << text;
    }
  }
  EXPECT_GT(table.evicted(), 10000u);
  EXPECT_TRUE(table.count(offender).address);  // its fifth failure, in its window
}

TEST_F(failure_table_test,
       addresses_made_to_share_a_bucket_are_bounded_there_and_spread_by_the_key) {
  failure_limits l = limits();
  l.most_records = 1600;
  l.ipv6_prefix = 128;
  // One address in each /64 of 2001:db8:ab::/48, each chosen to land in one
  // bucket of one shard under the known key, as an attacker would choose
  // them against a hash without a key.
  const std::unordered_map<net, int, net_hash> probe(l.most_records / 16 + 1, net_hash{known_key});
  const std::size_t buckets = probe.bucket_count();
  std::vector<net> crafted;
  for (unsigned subnet = 0; crafted.size() < 200; ++subnet) {
    for (unsigned id = 1;; ++id) {
      char text[48];
      std::snprintf(text, sizeof text, "2001:db8:ab:%x::%x:%x", subnet, id >> 16, id & 0xffff);
      const net n = address(text);
      const std::size_t h = net_hash{known_key}(n);
      if ((h >> 56) % 16 == 3 && h % buckets == 7) {
        crafted.push_back(n);
        break;
      }
    }
  }
  failure_table known(l, known_key);
  for (int i = 0; i < 4; ++i) known.count(crafted[0]);
  for (std::size_t i = 1; i < crafted.size(); ++i) ASSERT_FALSE(known.count(crafted[i]).address);
  EXPECT_LE(known.longest_bucket(), failure_table::most_in_bucket);
  EXPECT_GE(known.evicted(), crafted.size() - failure_table::most_in_bucket);
  EXPECT_TRUE(known.count(crafted[0]).address);  // the bound spared the one close to its limit

  failure_table keyed(l);  // the process's own key, which the attacker cannot know
  for (const net& n : crafted) keyed.count(n);
  EXPECT_LE(keyed.longest_bucket(), 4u);
  EXPECT_EQ(keyed.evicted(), 0u);
}

TEST_F(failure_table_test, windows_end_at_their_length_whether_swept_or_counted_again) {
  failure_table table(limits());
  table.count(address("192.0.2.1"));
  fake_clock::set(t0 + 300);
  table.count(address("192.0.2.2"));
  fake_clock::set(t0 + 599);
  table.end_windows();
  EXPECT_EQ(table.size(), 2u);
  fake_clock::set(t0 + 600);
  table.end_windows();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.forget(address("192.0.2.1")));
  // Counted again after its window, without a sweep: a new window of one.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(table.count(address("192.0.2.2")).address);
  fake_clock::set(t0 + 900);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(table.count(address("192.0.2.2")).address);
  EXPECT_TRUE(table.count(address("192.0.2.2")).address);
}

TEST_F(failure_table_test, a_sweep_of_many_windows_ends_them_all) {
  failure_limits l = limits();
  l.ipv6_prefix = 128;
  failure_table table(l);
  for (unsigned i = 0; i < 50000; ++i) table.count(in_64(i));
  fake_clock::set(t0 + 1);
  table.count(address("192.0.2.1"));
  fake_clock::set(t0 + 600);
  table.end_windows();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.forget(address("192.0.2.1")));
}

}  // namespace
