// The flat table of banned networks against std::unordered_map, on hashes
// chosen to crowd a few slots at the end of the array, so that runs wrap
// around and deletions shift their followers back across the end.
#include "network_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using vornik::internal::hashed_net;
using vornik::internal::net;
using vornik::internal::network_table;

TEST(network_table_test, counts_and_lookups_match_a_map_through_wrapping_runs_and_deletions) {
  // Forty networks of 2001:db8::/32 whose hashes fall on the last seven
  // slots and the first two of an array of any size.
  std::vector<hashed_net> pool;
  for (unsigned i = 0; i < 40; ++i) {
    net n;
    n.bytes = {0x20, 0x01, 0x0d, 0xb8, static_cast<std::uint8_t>(i)};
    n.length = 40;
    const std::size_t v = i % 9;
    pool.push_back({n, v < 7 ? SIZE_MAX - v : v - 7});
  }
  std::mt19937 random(7);
  network_table table;
  std::unordered_map<unsigned, std::uint32_t> counts;
  for (int step = 0; step < 20000; ++step) {
    const unsigned i = random() % pool.size();
    // More adds than removes early on, more removes later: the table
    // grows, then empties through its deletions.
    const bool add = random() % 100 < (step < 10000 ? 60u : 35u);
    if (add) {
      EXPECT_EQ(table.add(pool[i]), counts[i]++ == 0) << "step " << step;
    } else {
      const bool there = counts.count(i) > 0 && counts[i] > 0;
      EXPECT_EQ(table.remove(pool[i]), there) << "step " << step;
      if (there && --counts[i] == 0) counts.erase(i);
    }
    std::size_t present = 0;
    for (unsigned k = 0; k < pool.size(); ++k) {
      const bool expected = counts.count(k) > 0 && counts[k] > 0;
      present += expected;
      ASSERT_EQ(table.contains(pool[k]), expected) << "network " << k << " at step " << step;
    }
    ASSERT_EQ(table.size(), present);
  }
  // Emptied whole, nothing is left to find.
  for (unsigned k = 0; k < pool.size(); ++k) {
    while (counts[k] > 0) {
      EXPECT_TRUE(table.remove(pool[k]));
      --counts[k];
    }
  }
  EXPECT_TRUE(table.empty());
  for (const hashed_net& n : pool) EXPECT_FALSE(table.contains(n));
  EXPECT_FALSE(table.remove(pool[0]));
}

// The same network with another length, or the same hash for another
// network, is another entry.
TEST(network_table_test, a_network_is_its_bytes_and_its_length) {
  net a;
  a.bytes = {0x20, 0x01, 0x0d, 0xb8};
  a.length = 32;
  net b = a;
  b.length = 48;
  net c = a;
  c.bytes[5] = 1;
  network_table table;
  EXPECT_TRUE(table.add({a, 5}));
  EXPECT_FALSE(table.contains({b, 5}));
  EXPECT_FALSE(table.contains({c, 5}));
  EXPECT_TRUE(table.add({b, 5}));
  EXPECT_TRUE(table.remove({a, 5}));
  EXPECT_FALSE(table.contains({a, 5}));
  EXPECT_TRUE(table.contains({b, 5}));
}

}  // namespace
