// The expiry worker on the real clock: a one-minute ban is lifted at the first
// sweep, about a minute after the manager started.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_firewall.hpp"

namespace {

TEST(worker_real_time_test, one_minute_ban_is_lifted_by_the_real_clock) {
  fake_firewall fw;
  const std::string db = fw.path("bans.db");
  const auto begun = std::chrono::steady_clock::now();
  vornik::fenlock m(1, 30, 3, db);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  const std::string lift = delete_command("192.0.2.1");
  // The lift is done once the rewrite after its command has emptied the file.
  while ((fw.commands().back() != lift || read_file(db) != "") &&
         std::chrono::steady_clock::now() - begun < std::chrono::seconds(130)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(fw.commands().back(), lift);
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_LE(waited, std::chrono::seconds(122));
  EXPECT_EQ(read_file(db), "");
}

}  // namespace
