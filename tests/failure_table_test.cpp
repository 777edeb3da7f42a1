// The failure table on its own, on the test clock: limits of addresses and
// prefixes, the cap and its evictions, and the end of windows.
#include "failure_table.hpp"

#include <gtest/gtest.h>

#include <string>

#include "address.hpp"
#include "support/fake_clock.hpp"

namespace {

using vornik::internal::failure_limits;
using vornik::internal::failure_table;
using vornik::internal::net;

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
