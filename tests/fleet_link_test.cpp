// Managers in separate processes, standing for the hosts of a fleet, each on
// its own fake firewall tool and file, sharing a redis-server the test
// starts on a Unix socket of its own (no persistence). The hosts are
// fenlock-fleet-host (fleet/host.cpp), the harness support/fleet_harness.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "fleet.hpp"
#include "support/fake_firewall.hpp"
#include "support/fleet_harness.hpp"

namespace {

class fleet_link_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host that ends early must fail the test, not end it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (!on_path("redis-server") || !on_path("redis-cli")) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "redis-server is not installed";
      GTEST_SKIP() << "redis-server is not installed";
    }
    started = std::make_unique<redis>(folder.dir);
  }

  redis& server() { return *started; }

  // Hosts started from here on sign with fleet_secret, from a file of the
  // service's user alone.
  void use_secret() {
    const std::string file = folder.path("secret");
    write_file(file, fleet_secret + "\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ::setenv("FENLOCK_FLEET_SECRET_FILE", file.c_str(), 1);
  }
  const std::string fleet_secret = "a fleet secret of the tests, 32 b";

  fake_firewall folder;  // only for its folder
  std::unique_ptr<redis> started;
};

TEST_F(fleet_link_test, failures_spread_over_five_hosts_reach_the_limit_once_and_ban_on_all) {
  std::vector<std::unique_ptr<host>> hosts;
  for (int i = 0; i < 5; ++i) hosts.push_back(std::make_unique<host>(server(), 5));
  for (auto& h : hosts) ASSERT_TRUE(h->link(true));
  // One failure on each: none of the hosts sees more than one.
  for (auto& h : hosts) h->ask("fail 192.0.2.10");
  for (auto& h : hosts) EXPECT_EQ(h->ask("wait 192.0.2.10 10"), "yes");
  long long decided = 0, applied = 0;
  for (auto& h : hosts) {
    EXPECT_EQ(h->ask("denies 192.0.2.10"), "1");  // one ban on each host, not two
    const auto health = h->health();
    decided += health[6] - health[2];
    applied += health[2];
  }
  EXPECT_EQ(decided, 1) << "exactly one host decides the fleet's ban";
  EXPECT_EQ(applied, 4);
  // Four failures on as many hosts stay under the limit.
  for (int i = 0; i < 4; ++i) hosts[i]->ask("fail 192.0.2.11");
  std::string counted;
  for (int i = 0; i < 1000 && (counted = server().cli({"GET", "test:fail:192.0.2.11"})) != "4\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counted, "4\n");
  // The hosts read the counts' answers a moment after Redis made them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (auto& h : hosts) EXPECT_EQ(h->ask("banned 192.0.2.11"), "no");
  // A count at the limit already (its ban decided elsewhere, and lifted
  // since) decides no second ban here: only the failure that reaches it does.
  server().cli({"SET", "test:fail:192.0.2.12", "5", "EX", "600"});
  hosts[0]->ask("fail 192.0.2.12");
  for (int i = 0; i < 1000 && (counted = server().cli({"GET", "test:fail:192.0.2.12"})) != "6\n";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(counted, "6\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hosts[0]->ask("banned 192.0.2.12"), "no") << "a count past the limit decided a ban";
  // The window's ten minutes from its first failure, and the ban's hour (with
  // room for a slow machine between the two and the reading).
  const long long window = std::stoll(server().cli({"TTL", "test:fail:192.0.2.11"}));
  EXPECT_GT(window, 540);
  EXPECT_LE(window, 600);
  const long long ban = std::stoll(server().cli({"TTL", "test:ban:192.0.2.10"}));
  EXPECT_GT(ban, 3000);
  EXPECT_LE(ban, 3600);
}

// A peer that takes a new address of its /64 for every try, at three hosts:
// the fleet's count of the /64 reaches its limit (12, for a limit of 3) and
// the /64 is banned on every host, a late starter included, and lifted on
// every host.
TEST_F(fleet_link_test, a_rotating_64_spread_over_three_hosts_is_banned_on_all) {
  std::vector<std::unique_ptr<host>> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(std::make_unique<host>(server(), 3));
  for (auto& h : hosts) ASSERT_TRUE(h->link(true));
  for (int n = 0; n < 12; ++n) {
    hosts[static_cast<std::size_t>(n % 3)]->ask("fail 2001:db8:7:8::" + std::to_string(n + 1));
  }
  for (auto& h : hosts) {
    EXPECT_EQ(h->ask("wait 2001:db8:7:8::/64 10"), "yes");
    EXPECT_EQ(h->ask("banned 2001:db8:7:8:abcd::1"), "yes");
    EXPECT_EQ(h->ask("denies 2001:db8:7:8::/64"), "1");
  }
  host late(server(), 3);
  EXPECT_EQ(late.ask("wait 2001:db8:7:8::/64 10"), "yes");
  // Whichever host's count reached the limit decided it: lifted there, it
  // is lifted on every host (another's lift leaves the decider's own).
  int lifted = 0;
  for (auto& h : hosts) lifted += h->ask("lift 2001:db8:7:8::/64") == "true";
  EXPECT_GE(lifted, 1);
  for (host* h : {hosts[0].get(), hosts[1].get(), hosts[2].get(), &late}) {
    EXPECT_EQ(h->ask("gone 2001:db8:7:8::/64 10"), "yes");
  }
}

TEST_F(fleet_link_test, a_ban_or_a_lift_on_one_host_reaches_every_other_and_a_late_starter) {
  host a(server(), 5), b(server(), 5), c(server(), 5);
  for (host* h : {&a, &b, &c}) ASSERT_TRUE(h->link(true));
  EXPECT_EQ(a.ask("ban 198.51.100.7"), "true");
  EXPECT_EQ(a.ask("ban ::ffff:198.51.100.8"), "true");  // the fleet names its rule's address
  for (host* h : {&b, &c}) {
    EXPECT_EQ(h->ask("wait 198.51.100.7 10"), "yes");
    EXPECT_EQ(h->ask("wait 198.51.100.8 10"), "yes");
  }
  host late(server(), 5);
  EXPECT_EQ(late.ask("wait 198.51.100.7 10"), "yes") << "a host that starts reads the bans";
  // A lift on another host frees the fleet's bans, never a's own decision.
  EXPECT_EQ(b.ask("lift 198.51.100.7"), "true");
  for (host* h : {&c, &late}) EXPECT_EQ(h->ask("gone 198.51.100.7 10"), "yes");
  EXPECT_EQ(a.ask("banned 198.51.100.7"), "yes");
  EXPECT_EQ(a.ask("lift 198.51.100.7"), "true");
  // A lift on the deciding host reaches every other.
  EXPECT_EQ(a.ask("banned ::ffff:198.51.100.8"), "yes");
  EXPECT_EQ(a.ask("lift ::ffff:198.51.100.8"), "true");
  for (host* h : {&b, &c, &late}) EXPECT_EQ(h->ask("gone 198.51.100.8 10"), "yes");
  EXPECT_EQ(server().cli({"EXISTS", "test:ban:198.51.100.7"}), "0\n");
  for (host* h : {&a, &b, &c}) EXPECT_EQ(h->ask("denies 198.51.100.7"), "1");
}

TEST_F(fleet_link_test, with_redis_frozen_or_down_each_host_goes_on_alone_and_catches_up_after) {
  host a(server(), 3), b(server(), 3);
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  // A Redis that takes the commands and never answers: the link waits up to
  // its 2 s timeout for each answer, and fail must not wait with it.
  server().freeze();
  long long slowest = 0;
  for (int i = 0; i < 3; ++i) slowest = std::max(slowest, std::stoll(a.ask("fail 203.0.113.9")));
  EXPECT_LT(slowest, 200000) << "fail took " << slowest << " µs with Redis frozen";
  EXPECT_EQ(a.ask("wait 203.0.113.9 10"), "yes") << "the host bans alone";
  server().kill();
  ASSERT_TRUE(a.link(false));
  ASSERT_TRUE(b.link(false));
  const long long down = a.health()[1];
  EXPECT_GT(down, 0);
  EXPECT_LE(down, static_cast<long long>(std::time(nullptr)));
  EXPECT_EQ(b.ask("banned 203.0.113.9"), "no");
  server().start();
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(a.health()[1], 0);
  EXPECT_EQ(b.ask("wait 203.0.113.9 15"), "yes") << "the other host catches up";
}

TEST_F(fleet_link_test, malformed_messages_and_keys_change_nothing) {
  host a(server(), 5);
  ASSERT_TRUE(a.link(true));
  const std::string now = std::to_string(std::time(nullptr));
  const std::vector<std::string> bad = {
      "ban 192.0.2.50 " + now + " 3600",
      "ban 192.0.2.50/24 " + now + " 3600 0123456789abcdef",
      "ban 192.0.2.0/24 " + now + " 3600 0123456789abcdef",       // IPv4 counts no prefix
      "ban 2001:db8:50::/40 " + now + " 3600 0123456789abcdef",   // nor /40s
      "ban 2001:db8:50::5/64 " + now + " 3600 0123456789abcdef",  // bits past the prefix
      "ban 192.0.2.54 999999999999999999 3600 0123456789abcdef",  // from the future
      "ban 192.0.2.54 " + std::to_string(std::time(nullptr) + 3600) + " 3600 0123456789abcdef",
      "ban 192.0.2.54 " + std::to_string(std::time(nullptr) - 7200) + " 3600 0123456789abcdef",
      "ban 192.0.2.50;id " + now + " 3600 0123456789abcdef",
      "ban 192.0.2.50 " + now + " -3600 0123456789abcdef",
      "ban 192.0.2.50 " + now + " 99999999999 0123456789abcdef",
      "ban cafe " + now + " 3600 0123456789abcdef",
      "lift 192.0.2.50",
      "hello",
      // Addresses no peer has, and lifts of what no host bans.
      "ban 0.0.0.0 " + now + " 3600 0123456789abcdef",
      "ban 224.0.0.1 " + now + " 3600 0123456789abcdef",
      "ban 255.255.255.255 " + now + " 3600 0123456789abcdef",
      "ban ff02::1 " + now + " 3600 0123456789abcdef",
      "lift 0.0.0.0/0 0123456789abcdef",
      "lift ::/0 0123456789abcdef",
  };
  for (const std::string& m : bad) EXPECT_EQ(server().cli({"PUBLISH", "test:events", m}), "1\n");
  // A good one last: once it is applied, every one before it was read.
  EXPECT_EQ(
      server().cli({"PUBLISH", "test:events", "ban 192.0.2.51 " + now + " 3600 0123456789abcdef"}),
      "1\n");
  EXPECT_EQ(a.ask("wait 192.0.2.51 10"), "yes");
  EXPECT_EQ(a.ask("banned 192.0.2.50"), "no");
  EXPECT_EQ(a.ask("denies 192.0.2.50"), "0");
  EXPECT_EQ(a.ask("banned 192.0.2.54"), "no");
  EXPECT_EQ(a.health()[4], static_cast<long long>(bad.size()));
  // Keys under the prefix that the fleet did not write, read by a new host.
  server().cli({"SET", "test:ban:192.0.2.52", "garbage"});
  server().cli({"SET", "test:ban:not-an-address", now + " 3600"});
  server().cli({"SET", "test:ban:2001:db8:52::/32", now + " 3600"});
  server().cli({"SET", "test:ban:192.0.2.55", "999999999999999999 3600"});
  server().cli({"HSET", "test:ban:192.0.2.56", "start", now});  // another type
  server().cli({"SET", "test:ban:192.0.2.53", now + " 3600"});  // a good one
  host late(server(), 5);
  EXPECT_EQ(late.ask("wait 192.0.2.53 10"), "yes");
  EXPECT_EQ(late.ask("banned 192.0.2.52"), "no");
  EXPECT_EQ(late.ask("banned 2001:db8:52::1"), "no");
  EXPECT_EQ(late.ask("banned 192.0.2.55"), "no");
  EXPECT_EQ(late.ask("banned 192.0.2.56"), "no");
  EXPECT_EQ(late.health()[4], 5);
}

TEST_F(fleet_link_test,
       a_fleet_ban_of_an_address_a_host_never_bans_is_not_applied_there_and_counted_once) {
  host a(server(), 5), b(server(), 5, "203.0.113.0/24");
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(a.ask("ban 203.0.113.5"), "true");
  EXPECT_EQ(a.ask("ban 198.51.100.5"), "true");
  EXPECT_EQ(b.ask("wait 198.51.100.5 10"), "yes");  // published after the first
  EXPECT_EQ(b.ask("banned 203.0.113.5"), "no");
  EXPECT_EQ(b.ask("denies 203.0.113.5"), "0");
  // b may also have read the first ban's key, just linked; it counts it once.
  EXPECT_EQ(b.health()[5], 1);
  // One ban that reaches b twice counts once; a later ban of the address
  // counts again. Each step ends with a ban b applies, so that everything
  // before it was read.
  const std::string start = std::to_string(std::time(nullptr));
  const std::string later = std::to_string(std::time(nullptr) + 10);
  const auto publish = [&](const std::string& m) {
    EXPECT_EQ(server().cli({"PUBLISH", "test:events", m + " 0123456789abcdef"}), "2\n");  // a, b
  };
  publish("ban 203.0.113.6 " + start + " 3600");
  publish("ban 203.0.113.6 " + start + " 3600");
  publish("ban 198.51.100.6 " + start + " 3600");
  EXPECT_EQ(b.ask("wait 198.51.100.6 10"), "yes");
  EXPECT_EQ(b.health()[5], 2);
  publish("ban 203.0.113.6 " + later + " 3600");
  publish("ban 198.51.100.7 " + start + " 3600");
  EXPECT_EQ(b.ask("wait 198.51.100.7 10"), "yes");
  EXPECT_EQ(b.health()[5], 3);
  EXPECT_EQ(b.ask("denies 203.0.113.6"), "0");
}

// A host that holds the fleet's secret (or, without one, anybody) cannot
// make every host ban without end: each origin's bans a minute are limited,
// and a fleet ban lasts no longer than the receiving host's own bans may.
TEST_F(fleet_link_test,
       an_origins_bans_past_the_minutes_limit_are_refused_and_none_outlasts_the_host) {
  ::setenv("FENLOCK_FLEET_MOST_BANS", "5", 1);
  host b(server(), 5);
  ::unsetenv("FENLOCK_FLEET_MOST_BANS");
  ASSERT_TRUE(b.link(true));
  // Well inside one minute, so that the limit's minute does not turn.
  while (std::time(nullptr) % 60 > 45) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string now = std::to_string(std::time(nullptr));
  for (int i = 1; i <= 8; ++i) {
    server().cli({"PUBLISH", "test:events",
                  "ban 198.51.100." + std::to_string(i) + " " + now + " 864000 aaaaaaaaaaaaaaaa"});
  }
  server().cli({"PUBLISH", "test:events", "ban 203.0.113.9 " + now + " 3600 bbbbbbbbbbbbbbbb"});
  EXPECT_EQ(b.ask("wait 203.0.113.9 10"), "yes");  // another origin's, read after the rest
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(b.ask("banned 198.51.100." + std::to_string(i)), "yes") << i;
  }
  for (int i = 6; i <= 8; ++i) {
    EXPECT_EQ(b.ask("banned 198.51.100." + std::to_string(i)), "no") << i;
  }
  EXPECT_EQ(b.health()[4], 3);
  // Ten days asked, an hour here: this host's bans last an hour.
  EXPECT_EQ(b.ask("length 198.51.100.1"), "3600");
}

TEST_F(fleet_link_test, with_a_password_set_only_a_host_that_has_it_links) {
  EXPECT_EQ(server().cli({"CONFIG", "SET", "requirepass", "s3cret"}), "OK\n");
  ::setenv("FENLOCK_FLEET_PASSWORD", "s3cret", 1);
  host a(server(), 5);
  ::setenv("FENLOCK_FLEET_PASSWORD", "wrong", 1);
  host b(server(), 5);
  ::unsetenv("FENLOCK_FLEET_PASSWORD");
  host c(server(), 5);
  EXPECT_TRUE(a.link(true));
  EXPECT_TRUE(b.went_down()) << "a wrong password leaves the link down";
  EXPECT_TRUE(c.went_down()) << "no password leaves the link down";
  EXPECT_EQ(b.health()[0], 0);
  EXPECT_EQ(a.ask("ban 192.0.2.60"), "true");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(b.ask("banned 192.0.2.60"), "no");
}

// The fleet guide's ACL user, from `user` lines of redis.conf, allowed the
// fleet's keys, channel and commands alone, and the hosts' password in a
// 0600 file: hosts that AUTH as it count, ban and lift across the fleet,
// and link again after a restart of Redis, which keeps the user; a wrong
// password leaves the link down and says why.
TEST_F(fleet_link_test,
       hosts_linked_as_the_fleet_guides_acl_user_link_again_after_a_redis_restart) {
  const std::string conf = folder.path("redis.conf");
  write_file(conf,
             "user default off\n"
             "user fenlock on >s3cret-of-the-fleet resetkeys ~test:* resetchannels "
             "&test:events -@all +get +set +del +incr +expire +scan +publish +subscribe "
             "+ping +role\n");
  const std::string dir = folder.path("acl");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  redis acl(dir, conf, {"--user", "fenlock", "--pass", "s3cret-of-the-fleet", "--no-auth-warning"});
  const std::string right = folder.path("password"), wrong = folder.path("wrong");
  write_file(right, "s3cret-of-the-fleet\n");
  write_file(wrong, "not-the-password\n");
  ASSERT_EQ(::chmod(right.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(wrong.c_str(), 0600), 0);
  ::setenv("FENLOCK_FLEET_USERNAME", "fenlock", 1);
  ::setenv("FENLOCK_FLEET_PASSWORD_FILE", right.c_str(), 1);
  host a(acl, 2), b(acl, 2);
  ::setenv("FENLOCK_FLEET_PASSWORD_FILE", wrong.c_str(), 1);
  host c(acl, 2);
  ::unsetenv("FENLOCK_FLEET_PASSWORD_FILE");
  ::unsetenv("FENLOCK_FLEET_USERNAME");
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_TRUE(c.went_down()) << "a wrong password leaves the link down";
  const std::string why = c.ask("reason");
  EXPECT_NE(why.find("refused AUTH: WRONGPASS"), std::string::npos) << why;
  EXPECT_EQ(why.find("not-the-password"), std::string::npos) << "the password is told: " << why;
  EXPECT_EQ(a.ask("reason"), "-");
  a.ask("fail 203.0.113.61");
  b.ask("fail 203.0.113.61");  // the fleet's second failure: a ban
  for (host* h : {&a, &b}) EXPECT_EQ(h->ask("wait 203.0.113.61 10"), "yes");
  acl.kill();
  ASSERT_TRUE(a.link(false));
  acl.start();
  ASSERT_TRUE(a.link(true)) << "the ACL user is gone after the restart: " << a.ask("reason");
  ASSERT_TRUE(b.link(true));
  // Either host's count may have reached the limit, and the decider keeps
  // its own ban at another's lift: lifted on both.
  EXPECT_EQ(a.ask("lift 203.0.113.61"), "true");
  b.ask("lift 203.0.113.61");  // false if a's lift reached it first
  for (host* h : {&a, &b}) EXPECT_EQ(h->ask("gone 203.0.113.61 10"), "yes");
  EXPECT_EQ(a.health()[4] + b.health()[4], 0) << "nothing refused";
}

// A ban sent into a Redis that takes it and never answers is sent again once
// Redis is back, although the server forgot everything meanwhile.
TEST_F(fleet_link_test, a_ban_sent_into_a_frozen_redis_reaches_the_other_host_after_a_restart) {
  host a(server(), 5), b(server(), 5);
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  server().freeze();
  EXPECT_EQ(a.ask("ban 192.0.2.80"), "true");
  // A moment for the ban to reach the frozen server; the link waits 2 s for
  // its answer. Sooner or later, the ban must arrive all the same.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  server().kill();
  server().start();
  ASSERT_TRUE(a.link(true));
  EXPECT_EQ(b.ask("wait 192.0.2.80 15"), "yes");
  EXPECT_EQ(server().cli({"EXISTS", "test:ban:192.0.2.80"}), "1\n");
}

// A lift leaves a tombstone: a host that was stopped when it happened lifts
// the ban from its file once it starts again.
TEST_F(fleet_link_test, a_lift_made_while_a_host_was_stopped_reaches_it_when_it_starts_again) {
  const std::string db = folder.path("kept.db");
  const auto started_on_db = [&] {
    ::setenv("FENLOCK_FLEET_DB", db.c_str(), 1);
    auto h = std::make_unique<host>(server(), 5);
    ::unsetenv("FENLOCK_FLEET_DB");
    return h;
  };
  host a(server(), 5);
  ASSERT_TRUE(a.link(true));
  auto b = started_on_db();
  ASSERT_TRUE(b->link(true));
  EXPECT_EQ(a.ask("ban 192.0.2.90"), "true");
  EXPECT_EQ(b->ask("wait 192.0.2.90 10"), "yes");
  b.reset();  // stopped: its file lists the ban
  EXPECT_EQ(a.ask("lift 192.0.2.90"), "true");
  b = started_on_db();
  EXPECT_EQ(b->ask("gone 192.0.2.90 15"), "yes");
  // A later ban of the address outlives the old tombstone: a second later,
  // banned again, and the host started once more on the file that lists it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(a.ask("ban 192.0.2.90"), "true");
  EXPECT_EQ(b->ask("wait 192.0.2.90 10"), "yes");
  b.reset();
  b = started_on_db();
  ASSERT_TRUE(b->link(true));  // its catch-up, the tombstone's read, follows at once
  EXPECT_EQ(b->ask("gone 192.0.2.90 3"), "no");
}

// Every host counts each ban of the fleet as an offence of its address, and
// one that starts late reads the fleet's counts: the n-th ban of an address
// on any host lasts the n-th step, and a lift by hand pardons it everywhere.
TEST_F(fleet_link_test, an_address_banned_on_one_host_gets_the_next_steps_ban_on_another) {
  ::setenv("FENLOCK_FLEET_ESCALATE", "1", 1);
  host a(server(), 5), b(server(), 5);
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(a.ask("ban 198.51.100.9"), "true");
  EXPECT_EQ(b.ask("wait 198.51.100.9 10"), "yes");
  EXPECT_EQ(b.ask("length 198.51.100.9"), "3600") << "not the deciding host's length";
  EXPECT_EQ(server().cli({"GET", "test:offence:198.51.100.9"}), "1\n");
  EXPECT_EQ(b.ask("ban 198.51.100.9"), "true");
  EXPECT_EQ(b.ask("length 198.51.100.9"), "7200");
  EXPECT_EQ(server().cli({"GET", "test:offence:198.51.100.9"}), "2\n");
  host late(server(), 5);
  ::unsetenv("FENLOCK_FLEET_ESCALATE");
  ASSERT_TRUE(late.link(true));  // up once it has read the fleet's keys
  EXPECT_EQ(late.ask("length 198.51.100.9"), "7200");
  EXPECT_EQ(late.ask("ban 198.51.100.9"), "true");
  EXPECT_EQ(late.ask("length 198.51.100.9"), "14400");
  EXPECT_EQ(late.ask("lift 198.51.100.9"), "true");
  // a and b each decided a ban of it themselves: late's lift is none of
  // their operators' (nor a pardon there); the fleet's count is gone.
  for (host* h : {&a, &b}) EXPECT_EQ(h->ask("banned 198.51.100.9"), "yes");
  EXPECT_EQ(server().cli({"EXISTS", "test:offence:198.51.100.9"}), "0\n");
  EXPECT_EQ(late.ask("ban 198.51.100.9"), "true");
  EXPECT_EQ(late.ask("length 198.51.100.9"), "3600");
}

// With a secret, the hosts that hold it ban and lift as before; a message or
// key that is unsigned, signed with another secret or for another name,
// cut, or sent again later, is refused and counted, and bans nobody.
TEST_F(fleet_link_test, with_a_secret_only_signed_recent_messages_and_keys_are_taken) {
  const std::string secret = fleet_secret;
  use_secret();
  host a(server(), 5), b(server(), 5);
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(a.ask("ban 198.51.100.20"), "true");
  EXPECT_EQ(b.ask("wait 198.51.100.20 10"), "yes");
  const std::string now = std::to_string(std::time(nullptr));
  const std::string origin = " 0123456789abcdef";
  const auto sign = [](const std::string& key, const std::string& name, const std::string& text) {
    return vornik::internal::signed_text(key, name, text);
  };
  const std::string ban = "ban 198.51.100.21 " + now + " 3600" + origin;
  const std::string lift = "lift 198.51.100.20" + origin;
  const std::string good = sign(secret, "test:events", ban + " " + now);
  const std::vector<std::string> forged = {
      ban,              // unsigned
      ban + " " + now,  // no tag
      sign("another secret, as long as ours", "test:events", ban + " " + now),
      sign(secret, "other:events", ban + " " + now),  // another fleet's
      good.substr(0, good.size() - 1),                // cut
      sign(secret, "test:events", ban + " " + std::to_string(std::time(nullptr) - 600)),  // old
      lift,
      sign("another secret, as long as ours", "test:events", lift + " " + now),
  };
  for (const std::string& m : forged) server().cli({"PUBLISH", "test:events", m});
  const long long refused = static_cast<long long>(forged.size());
  for (int i = 0; i < 1000 && b.health()[4] < refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(b.health()[4], refused);
  EXPECT_EQ(b.ask("banned 198.51.100.21"), "no");
  EXPECT_EQ(b.ask("banned 198.51.100.20"), "yes");
  // Keys: an unsigned ban, and a tag moved from another address's key.
  server().cli({"SET", "test:ban:198.51.100.22", now + " 3600"});
  server().cli(
      {"SET", "test:ban:198.51.100.23", sign(secret, "test:ban:198.51.100.24", now + " 3600")});
  host late(server(), 5);
  ASSERT_TRUE(late.link(true));
  EXPECT_EQ(late.ask("banned 198.51.100.20"), "yes") << "a signed key is taken";
  EXPECT_EQ(late.ask("banned 198.51.100.22"), "no");
  EXPECT_EQ(late.ask("banned 198.51.100.23"), "no");
  EXPECT_EQ(late.health()[4], 2);
  // The message a host with the secret sends, made by hand, is taken.
  server().cli({"PUBLISH", "test:events", good});
  EXPECT_EQ(b.ask("wait 198.51.100.21 10"), "yes");
  EXPECT_EQ(a.ask("lift 198.51.100.20"), "true");
  for (host* h : {&b, &late}) EXPECT_EQ(h->ask("gone 198.51.100.20 10"), "yes");
  // A ban message sent again after its ban was lifted, within the skew.
  EXPECT_EQ(a.ask("wait 198.51.100.21 10"), "yes");
  EXPECT_EQ(a.ask("lift 198.51.100.21"), "true");
  EXPECT_EQ(b.ask("gone 198.51.100.21 10"), "yes");
  server().cli({"PUBLISH", "test:events", good});
  for (int i = 0; i < 1000 && b.health()[4] <= refused; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(b.health()[4], refused + 1);
  EXPECT_EQ(b.ask("banned 198.51.100.21"), "no");
  ::unsetenv("FENLOCK_FLEET_SECRET_FILE");
}

// Forged messages faster than the application takes their events: the
// events past the queue's bound are dropped and counted, and the host's
// memory stays bounded. Published in rounds, each waited for, so that the
// host never falls so far behind that Redis drops its subscriber.
TEST_F(fleet_link_test, four_million_forged_messages_leave_memory_bounded) {
  use_secret();
  ::setenv("FENLOCK_FLEET_EVENT_MICROSECONDS", "500", 1);
  host b(server(), 5);
  ::unsetenv("FENLOCK_FLEET_EVENT_MICROSECONDS");
  ::unsetenv("FENLOCK_FLEET_SECRET_FILE");
  ASSERT_TRUE(b.link(true));
  const long long before = std::stoll(b.ask("rss"));
  ASSERT_GT(before, 0);
  // One round: 20,000 unsigned bans of addresses of 198.51.100.0/24 and
  // 2001:db8::/32, published by Redis itself.
  const std::string script =
      "for i = 1, 20000 do redis.call('PUBLISH', KEYS[1], 'ban 2001:db8:' .. (i % 65536) .. "
      "'::' .. ARGV[1] .. ' 1700000000 3600 0123456789abcdef') end return 1";
  const long long rounds = 200, per_round = 20000, per_wait = 10;
  long long most = before;
  for (long long r = 0; r < rounds; ++r) {
    ASSERT_EQ(server().cli({"EVAL", script, "1", "test:events", std::to_string(r % 9000 + 1)}),
              "1\n");
    if ((r + 1) % per_wait != 0) continue;
    const long long sent = (r + 1) * per_round;
    long long refused = 0;
    for (int i = 0; i < 6000 && (refused = b.health()[4]) < sent; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(refused, sent) << "every forged message refused and counted";
    most = std::max(most, std::stoll(b.ask("rss")));
  }
  std::istringstream counts(b.ask("events"));
  long long taken = -1, dropped = -1;
  counts >> taken >> dropped;
  EXPECT_GT(dropped, 0) << "events past the bound dropped, and counted";
  EXPECT_LE(taken + dropped, rounds * per_round + 10) << "no event both taken and dropped";
  std::printf(
      "4,000,000 forged: resident %lld KiB before, at most %lld KiB; events %lld taken, "
      "%lld dropped\n",
      before, most, taken, dropped);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory (ASan's quarantine) and
  // shadows the rest: the bound holds for the library as users build it.
  EXPECT_LT(most - before, 200LL * 1024) << "resident memory grew by less than 200 MiB";
#endif
  EXPECT_EQ(b.ask("quick"), "done");  // the queued events handed on before the host ends
}

// Whoever reaches a sentinel can tell it of a master of their own: a host
// sends nothing to a master where the settings say none may be (the
// sentinels' own addresses unless fleet.masters says), the password least
// of all, and counts the sentinel as skipped.
TEST_F(fleet_link_test, a_sentinel_that_names_a_master_elsewhere_is_skipped_before_the_password) {
  const std::string password = folder.path("password");
  write_file(password, "s3cret-of-the-fleet\n");
  ASSERT_EQ(::chmod(password.c_str(), 0600), 0);
  fake_server redis_of_theirs("127.0.0.2", [](const std::string& got) {
    return got.find("\r\n", got.rfind('$') == std::string::npos ? 0 : got.rfind('$')) !=
                   std::string::npos
               ? std::string("+OK\r\n")
               : std::string();
  });
  // A sentinel that names `master` at `port`: its answer made once, read
  // by its server's thread alone.
  const auto naming = [](const std::string& master, int port) {
    const std::string p = std::to_string(port);
    const std::string reply = "*2\r\n$" + std::to_string(master.size()) + "\r\n" + master +
                              "\r\n$" + std::to_string(p.size()) + "\r\n" + p + "\r\n";
    return [reply](const std::string& got) {
      return got.find("get-master-addr-by-name") == std::string::npos || got.back() != '\n'
                 ? std::string()
                 : reply;
    };
  };
  fake_server sentinel("127.0.0.1", naming("127.0.0.2", redis_of_theirs.port));
  ::setenv("FENLOCK_FLEET_SENTINELS", ("127.0.0.1:" + std::to_string(sentinel.port)).c_str(), 1);
  ::setenv("FENLOCK_FLEET_USERNAME", "fenlock", 1);
  ::setenv("FENLOCK_FLEET_PASSWORD_FILE", password.c_str(), 1);
  {
    host a(server(), 5);
    std::vector<long long> h;
    for (int i = 0; i < 500 && (h = a.health())[8] < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(h[8], 2) << "the sentinel was not skipped, again and again";
    EXPECT_EQ(h[0], 0) << "linked";
    const std::string why = a.ask("reason");
    EXPECT_NE(why.find("fleet.masters"), std::string::npos) << why;
    EXPECT_EQ(redis_of_theirs.received(), "") << "something was sent to their Redis";
  }
  // The same sentinel with fleet.masters allowing that address: the host
  // goes there, and AUTH is what it sends first, as it would to the fleet's.
  ::setenv("FENLOCK_FLEET_MASTERS", "127.0.0.0/8", 1);
  {
    host a(server(), 5);
    for (int i = 0; i < 500 && redis_of_theirs.received().find("AUTH") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(redis_of_theirs.received().find("s3cret-of-the-fleet"), std::string::npos);
    // It answers ROLE as no master does: not linked to, and said so.
    std::string why;
    for (int i = 0;
         i < 500 && (why = a.ask("reason")).find("is not the master") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(why.find("is not the master"), std::string::npos) << why;
    EXPECT_EQ(a.health()[0], 0) << "linked to a server that is no master";
  }
  ::unsetenv("FENLOCK_FLEET_MASTERS");
  // A sentinel given by its name: a master at an address the name resolves
  // to is its own address (localhost: 127.0.0.1).
  fake_server beside_it("127.0.0.1", [](const std::string& got) {
    return got.find("\r\n", got.rfind('$') == std::string::npos ? 0 : got.rfind('$')) !=
                   std::string::npos
               ? std::string("+OK\r\n")
               : std::string();
  });
  fake_server by_name("127.0.0.1", naming("127.0.0.1", beside_it.port));
  ::setenv("FENLOCK_FLEET_SENTINELS", ("localhost:" + std::to_string(by_name.port)).c_str(), 1);
  {
    host a(server(), 5);
    for (int i = 0; i < 500 && beside_it.received().find("AUTH") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(beside_it.received().find("AUTH"), std::string::npos) << a.ask("reason");
  }
  ::unsetenv("FENLOCK_FLEET_SENTINELS");
  ::unsetenv("FENLOCK_FLEET_USERNAME");
  ::unsetenv("FENLOCK_FLEET_PASSWORD_FILE");
}

// Origins are the senders' own words: bans each naming an origin of its
// own are held to four times one origin's limit in all, and lifts to one
// origin's limit as bans are.
TEST_F(fleet_link_test, self_named_origins_are_held_to_the_fleet_bound_and_lifts_are_limited_too) {
  ::setenv("FENLOCK_FLEET_MOST_BANS", "5", 1);
  host b(server(), 5);
  ::unsetenv("FENLOCK_FLEET_MOST_BANS");
  ASSERT_TRUE(b.link(true));
  while (std::time(nullptr) % 60 > 45) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string now = std::to_string(std::time(nullptr));
  for (int i = 1; i <= 30; ++i) {
    char origin[17];
    std::snprintf(origin, sizeof origin, "%016x", i);
    server().cli({"PUBLISH", "test:events",
                  "ban 198.51.100." + std::to_string(i) + " " + now + " 3600 " + origin});
  }
  for (int i = 0; i < 1000 && b.health()[4] < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(b.health()[4], 10);  // 30 sent, 20 taken
  EXPECT_EQ(b.ask("wait 198.51.100.20 10"), "yes");
  EXPECT_EQ(b.ask("banned 198.51.100.21"), "no");
  // Lifts of the twenty from one origin: five a minute.
  for (int i = 1; i <= 20; ++i) {
    server().cli(
        {"PUBLISH", "test:events", "lift 198.51.100." + std::to_string(i) + " cccccccccccccccc"});
  }
  for (int i = 0; i < 1000 && b.health()[4] < 25; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(b.health()[4], 25);
  EXPECT_EQ(b.ask("gone 198.51.100.5 10"), "yes");
  EXPECT_EQ(b.ask("banned 198.51.100.6"), "yes");
  // A minute on, the origin may lift again.
  EXPECT_EQ(b.ask("clock 60"), "done");
  server().cli({"PUBLISH", "test:events", "lift 198.51.100.6 cccccccccccccccc"});
  EXPECT_EQ(b.ask("gone 198.51.100.6 10"), "yes")
      << "the origin's limit did not end with its minute";
  EXPECT_EQ(b.health()[4], 25);
}

// A message far longer than any real one is never kept whole: the host
// links again past it, counts it refused, and takes the next message.
TEST_F(fleet_link_test, a_message_of_megabytes_is_refused_before_it_is_kept) {
  host a(server(), 5);
  ASSERT_TRUE(a.link(true));
  const long long peak = std::stoll(a.ask("peak"));
  ASSERT_GT(peak, 0);
  // 24 MB, published by Redis itself (under its subscriber buffer's 32 MB).
  ASSERT_EQ(server().cli({"EVAL",
                          "return redis.call('PUBLISH', KEYS[1], 'ban 192.0.2.70 ' .. "
                          "string.rep('9', 24000000))",
                          "1", "test:events"}),
            "1\n");
  for (int i = 0; i < 2000 && a.health()[4] < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(a.health()[4], 1);
  ASSERT_TRUE(a.link(true));
  // Linked again: the next message is taken (sent until it is, since the
  // new subscription may come after the first).
  const std::string now = std::to_string(std::time(nullptr));
  bool applied = false;
  for (int i = 0; i < 100 && !applied; ++i) {
    server().cli({"PUBLISH", "test:events", "ban 192.0.2.71 " + now + " 3600 0123456789abcdef"});
    applied = a.ask("wait 192.0.2.71 0.2") == "yes";
  }
  EXPECT_TRUE(applied);
  EXPECT_LT(std::stoll(a.ask("peak")) - peak, 8 * 1024) << "the peak grew by less than 8 MiB";
}

// A signed lift says when it was sent: it frees the bans decided before,
// never one decided since (a lift delayed, or sent again by whoever
// recorded it).
TEST_F(fleet_link_test, a_signed_lift_frees_only_the_bans_decided_before_it_was_sent) {
  const std::string secret = fleet_secret;
  use_secret();
  host a(server(), 5), b(server(), 5);
  ::unsetenv("FENLOCK_FLEET_SECRET_FILE");
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(a.ask("ban 198.51.100.30"), "true");
  EXPECT_EQ(b.ask("wait 198.51.100.30 10"), "yes");
  const auto signed_message = [&](const std::string& text, std::int64_t sent) {
    return vornik::internal::signed_text(secret, "test:events", text + " " + std::to_string(sent));
  };
  const std::int64_t now = std::time(nullptr);
  server().cli(
      {"PUBLISH", "test:events", signed_message("lift 198.51.100.30 0123456789abcdef", now - 10)});
  // A ban after it, read once the lift was.
  server().cli(
      {"PUBLISH", "test:events",
       signed_message("ban 198.51.100.31 " + std::to_string(now) + " 3600 0123456789abcdef", now)});
  EXPECT_EQ(b.ask("wait 198.51.100.31 10"), "yes");
  EXPECT_EQ(b.ask("banned 198.51.100.30"), "yes") << "a lift sent before the ban was decided";
  server().cli({"PUBLISH", "test:events",
                signed_message("lift 198.51.100.30 0123456789abcdef", std::time(nullptr) + 1)});
  EXPECT_EQ(b.ask("gone 198.51.100.30 10"), "yes");
}

// Whoever holds the secret may publish lifts: another host's lift frees
// the fleet's bans here, never a ban this host decided itself, and is no
// pardon of the address's offences.
TEST_F(fleet_link_test, a_fleet_lift_frees_the_fleets_bans_never_this_hosts_own_decision) {
  ::setenv("FENLOCK_FLEET_ESCALATE", "1", 1);
  host a(server(), 5), b(server(), 5);
  ::unsetenv("FENLOCK_FLEET_ESCALATE");
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(a.ask("ban 198.51.100.32"), "true");  // a's, the fleet's on b
  EXPECT_EQ(b.ask("wait 198.51.100.32 10"), "yes");
  EXPECT_EQ(b.ask("ban 198.51.100.33"), "true");  // b's own
  EXPECT_EQ(a.ask("wait 198.51.100.33 10"), "yes");
  for (const char* address : {"198.51.100.32", "198.51.100.33"}) {
    server().cli({"PUBLISH", "test:events", std::string("lift ") + address + " 0123456789abcdef"});
  }
  EXPECT_EQ(b.ask("gone 198.51.100.32 10"), "yes");
  EXPECT_EQ(a.ask("gone 198.51.100.33 10"), "yes");  // the fleet's ban on a
  EXPECT_EQ(b.ask("banned 198.51.100.33"), "yes") << "b's own decision was lifted by another";
  // A lift is counted just after its ban is gone from the list: a ban
  // published after both lifts, once applied, says both were read.
  server().cli({"PUBLISH", "test:events",
                "ban 192.0.2.99 " + std::to_string(std::time(nullptr)) + " 3600 0123456789abcdef"});
  EXPECT_EQ(a.ask("wait 192.0.2.99 10"), "yes");
  EXPECT_EQ(b.ask("wait 192.0.2.99 10"), "yes");
  EXPECT_EQ(a.health()[9], 1) << "lifts applied on a";
  EXPECT_EQ(b.health()[9], 1) << "lifts applied on b";
  // The fleet's ban of .32 was b's first offence of it, and the fleet's
  // lift no pardon: b's next ban of it is the second offence's, twice as
  // long.
  EXPECT_EQ(b.ask("ban 198.51.100.32"), "true");
  EXPECT_EQ(b.ask("length 198.51.100.32"), "7200") << "the fleet's lift pardoned the address";
}

// A lift's key (its tombstone) dated in the future is refused: taken, it
// would hold back every fleet ban of the address until that time.
TEST_F(fleet_link_test, a_lift_key_dated_in_the_future_is_refused_and_holds_back_no_ban) {
  const std::int64_t now = std::time(nullptr);
  server().cli({"SET", "test:lift:198.51.100.40", std::to_string(now + 3600)});
  host b(server(), 5);
  ASSERT_TRUE(b.link(true));
  server().cli({"PUBLISH", "test:events",
                "ban 198.51.100.40 " + std::to_string(now) + " 3600 0123456789abcdef"});
  EXPECT_EQ(b.ask("wait 198.51.100.40 10"), "yes");
  EXPECT_EQ(b.health()[4], 1) << "the tombstone refused and counted";
}

TEST_F(fleet_link_test, a_secret_file_others_can_read_or_too_short_is_refused) {
  const std::string file = folder.path("secret");
  struct row {
    std::string text;
    unsigned mode;
    const char* why;
  };
  for (const row& r : {row{"a secret long enough for it\n", 0644, "readable by others"},
                       row{"short\n", 0600, "less than 16 bytes"},
                       row{"a secret long enough for it\n", 0620, "writable by its group"}}) {
    write_file(file, r.text);
    ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
    vornik::_settings s;
    s.db_path = folder.path("bans.db");
    s.fleet.enabled = true;
    s.fleet.unix_socket = server().socket;
    s.fleet.secret_file = file;
    try {
      vornik::fenlock m(s);
      ADD_FAILURE() << "taken: " << r.why;
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(r.why), std::string::npos) << what;
      EXPECT_EQ(what.find("secret long"), std::string::npos) << "the text is told: " << what;
    }
  }
}

TEST_F(fleet_link_test, a_password_file_others_can_read_or_beside_a_password_is_refused) {
  const std::string file = folder.path("password");
  write_file(file, "the fleet's password\n");
  struct row {
    unsigned mode;
    std::string password;
    std::string why;
  };
  for (const row& r : {row{0644, "", "password file " + file + ": readable by others"},
                       row{0600, "given too", "password and password_file are both set"}}) {
    ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
    vornik::_settings s;
    s.db_path = folder.path("bans.db");
    s.fleet.enabled = true;
    s.fleet.unix_socket = server().socket;
    s.fleet.password_file = file;
    s.fleet.password = r.password;
    try {
      vornik::fenlock m(s);
      ADD_FAILURE() << "taken: " << r.why;
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(r.why), std::string::npos) << what;
      EXPECT_EQ(what.find("fleet's password\n"), std::string::npos) << what;
    }
  }
}

// A lift made while Redis is down is sent once it is back, and leaves its
// tombstone before it is published: every other host lifts it, whether its
// listener was back in time for the message or reads the tombstone in its
// catch-up. Redis comes back without its data. One host (c) is held until
// the lift was published, so that it surely missed the message.
TEST_F(fleet_link_test, a_lift_made_while_redis_was_down_reaches_every_host_after) {
  host a(server(), 5), b(server(), 5), c(server(), 5);
  for (host* h : {&a, &b, &c}) ASSERT_TRUE(h->link(true));
  for (int round = 0; round < 3; ++round) {
    const std::string ip = "198.51.100.9" + std::to_string(round);
    EXPECT_EQ(a.ask("ban " + ip), "true");
    for (host* h : {&b, &c}) EXPECT_EQ(h->ask("wait " + ip + " 10"), "yes");
    server().kill();
    EXPECT_EQ(a.ask("lift " + ip), "true");
    c.freeze();
    server().start();
    ASSERT_TRUE(a.link(true));
    for (int i = 0; i < 1000 && server().cli({"EXISTS", "test:lift:" + ip}) != "1\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server().cli({"EXISTS", "test:lift:" + ip}), "1\n");
    c.thaw();
    for (host* h : {&b, &c}) EXPECT_EQ(h->ask("gone " + ip + " 20"), "yes") << "round " << round;
    for (host* h : {&a, &b, &c}) ASSERT_TRUE(h->link(true));
  }
}

// Redis back without its data: the hosts write the keys of the bans they
// list again, one of them publishing each, so a host that starts later has
// them all; a ban lifted while Redis was down is not brought back, not even
// on the host that lifted it, which finds its key restored by another host
// before its own lift goes out.
TEST_F(fleet_link_test, redis_back_without_its_data_gets_the_bans_again_but_not_a_lift) {
  host a(server(), 5), b(server(), 5);
  for (host* h : {&a, &b}) ASSERT_TRUE(h->link(true));
  EXPECT_EQ(a.ask("ban 192.0.2.110"), "true");
  EXPECT_EQ(b.ask("ban_until_lifted 2001:db8:7::1"), "true");
  EXPECT_EQ(a.ask("ban 203.0.113.110"), "true");
  for (const char* ip : {"192.0.2.110", "2001:db8:7::1", "203.0.113.110"}) {
    for (host* h : {&a, &b}) EXPECT_EQ(h->ask(std::string("wait ") + ip + " 10"), "yes") << ip;
  }
  server().kill();
  EXPECT_EQ(a.ask("lift 203.0.113.110"), "true");
  a.freeze();  // its lift waits until b has restored what it lists
  server().start();
  ASSERT_TRUE(b.link(true));
  EXPECT_EQ(server().cli({"EXISTS", "test:ban:192.0.2.110", "test:ban:2001:db8:7::1",
                          "test:ban:203.0.113.110"}),
            "3\n");
  a.thaw();
  ASSERT_TRUE(a.link(true));
  EXPECT_EQ(b.ask("gone 203.0.113.110 15"), "yes");
  EXPECT_EQ(a.ask("banned 203.0.113.110"), "no") << "its own lift undone";
  EXPECT_EQ(a.health()[7] + b.health()[7], 3) << "each key written once";
  host late(server(), 5);
  ASSERT_TRUE(late.link(true));
  EXPECT_EQ(late.ask("banned 192.0.2.110"), "yes");
  // Until lifted on b; the late host's own bans may last an hour at most.
  EXPECT_EQ(late.ask("length 2001:db8:7::1"), "3600");
  EXPECT_EQ(late.ask("banned 203.0.113.110"), "no");
}

// Redis back with its data (saved before it stopped): nothing is written
// again, and a lift made meanwhile still holds on every host, although the
// ban's old key came back with the rest.
TEST_F(fleet_link_test, redis_back_with_its_data_keeps_a_lift_made_while_it_was_down) {
  host a(server(), 5), b(server(), 5);
  for (host* h : {&a, &b}) ASSERT_TRUE(h->link(true));
  for (const char* ip : {"192.0.2.130", "192.0.2.131"}) {
    EXPECT_EQ(a.ask(std::string("ban ") + ip), "true");
    EXPECT_EQ(b.ask(std::string("wait ") + ip + " 10"), "yes") << ip;
  }
  EXPECT_EQ(server().cli({"SAVE"}), "OK\n");
  server().kill();
  EXPECT_EQ(a.ask("lift 192.0.2.130"), "true");
  server().start();
  EXPECT_EQ(server().cli({"EXISTS", "test:ban:192.0.2.131"}), "1\n") << "not loaded";
  for (host* h : {&a, &b}) ASSERT_TRUE(h->link(true));
  EXPECT_EQ(b.ask("gone 192.0.2.130 15"), "yes");
  EXPECT_EQ(a.ask("banned 192.0.2.130"), "no");
  EXPECT_EQ(b.ask("banned 192.0.2.131"), "yes");
  EXPECT_EQ(a.health()[7] + b.health()[7], 0);
}

// Redis away for more than an hour: each host goes on alone (its bans of
// before end in their time); once Redis is back, the others get the bans
// still in force and the lifts, and no ban that ended meanwhile, which they
// would refuse as over.
TEST_F(fleet_link_test, after_an_hour_without_redis_the_hosts_catch_up_on_what_is_in_force) {
  host a(server(), 5), b(server(), 5);
  for (host* h : {&a, &b}) ASSERT_TRUE(h->link(true));
  EXPECT_EQ(a.ask("ban_until_lifted 2001:db8:8::1"), "true");
  EXPECT_EQ(a.ask("ban 192.0.2.120"), "true");
  for (const char* ip : {"2001:db8:8::1", "192.0.2.120"}) {
    EXPECT_EQ(b.ask(std::string("wait ") + ip + " 10"), "yes") << ip;
  }
  server().kill();
  ASSERT_TRUE(a.link(false));
  EXPECT_EQ(a.ask("ban 192.0.2.121"), "true");  // an hour's ban, over before Redis is back
  EXPECT_EQ(a.ask("wait 192.0.2.121 10"), "yes");
  for (host* h : {&a, &b}) EXPECT_EQ(h->ask("clock 4000"), "done");
  for (host* h : {&a, &b}) EXPECT_EQ(h->ask("gone 192.0.2.120 10"), "yes") << "its sweep, alone";
  EXPECT_EQ(a.ask("gone 192.0.2.121 10"), "yes");
  EXPECT_EQ(a.ask("lift 2001:db8:8::1"), "true");
  EXPECT_EQ(a.ask("ban 203.0.113.121"), "true");
  EXPECT_EQ(a.ask("wait 203.0.113.121 10"), "yes");
  server().start();
  for (host* h : {&a, &b}) ASSERT_TRUE(h->link(true));
  EXPECT_EQ(b.ask("wait 203.0.113.121 15"), "yes");
  EXPECT_EQ(b.ask("gone 2001:db8:8::1 15"), "yes");
  EXPECT_EQ(b.ask("denies 192.0.2.121"), "0");
  EXPECT_EQ(b.health()[4], 0) << "nothing refused";
}

// A host destroyed while another host's bans and lifts keep arriving ends,
// and carries out every ban it decided.
TEST_F(fleet_link_test, a_host_destroyed_while_bans_and_lifts_arrive_ends_and_runs_each_ban) {
  host a(server(), 5);
  auto b = std::make_unique<host>(server(), 5);
  ASSERT_TRUE(a.link(true));
  ASSERT_TRUE(b->link(true));
  a.ask("churn 200", 0);
  for (int i = 0; i < 2000 && b->health()[2] < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::istringstream answer(b->ask("stop"));
  long long decided = -1, denies = -2;
  answer >> decided >> denies;
  EXPECT_GE(decided, 20);
  EXPECT_EQ(decided, denies) << "a decided ban whose command never ran";
  // 200 bans and 133 lifts, each waiting for its command: on a small loaded
  // machine that takes longer than an answer usually may.
  EXPECT_EQ(a.ask("", 1, 120), "done");
  b.reset();
}

// On the nftables path: a fleet ban with an older start than a listed ban of
// the same address renews the element without shortening it.
TEST_F(fleet_link_test, a_fleet_ban_never_shortens_an_element_a_local_ban_still_needs) {
  ::setenv("FENLOCK_FLEET_NFTABLES", "1", 1);
  host a(server(), 5);
  ::unsetenv("FENLOCK_FLEET_NFTABLES");
  ASSERT_TRUE(a.link(true));
  EXPECT_EQ(a.ask("ban ::ffff:192.0.2.70"), "true");  // an element for an hour
  const std::string older = std::to_string(std::time(nullptr) - 1800);
  EXPECT_EQ(server().cli(
                {"PUBLISH", "test:events", "ban 192.0.2.70 " + older + " 3600 0123456789abcdef"}),
            "1\n");
  for (int i = 0; i < 2000 && a.health()[2] < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(a.health()[2], 1) << "the fleet ban was not applied";
  const std::string last = a.ask("last");
  const std::string head = "add element inet fenlock ban4 { 192.0.2.70 timeout ";
  const std::size_t at = last.find(head);
  ASSERT_NE(at, std::string::npos) << last;
  EXPECT_GE(std::stoll(last.substr(at + head.size())), 3500) << last;
}

TEST(fleet_settings_test, a_prefix_that_redis_reads_as_a_pattern_is_refused) {
  fake_firewall fw;
  for (const char* prefix : {"", "a b:", "fleet*", "f?", "[x]", "back\\slash"}) {
    vornik::_settings s;
    s.db_path = fw.path("bans.db");
    s.fleet.enabled = true;
    s.fleet.unix_socket = fw.path("none.sock");
    s.fleet.prefix = prefix;
    EXPECT_THROW(vornik::fenlock{s}, std::invalid_argument) << prefix;
  }
}

}  // namespace

// Run by ctest in a network namespace of its own (fleet.sentinel_failover).
TEST_F(fleet_link_test, through_sentinels_no_ban_is_lost_when_the_master_is_killed) {
  if (!private_network()) {
    GTEST_SKIP()
        << "needs a network namespace of its own, as ctest's fleet.sentinel_failover gives";
  }
  sentinel_set set(folder.dir);
  ASSERT_TRUE(set.ready()) << "the sentinels did not find each other and the replicas";
  const std::string password = folder.path("password");
  write_file(password, "s3cret-of-the-fleet\n");
  ASSERT_EQ(::chmod(password.c_str(), 0600), 0);
  // The first sentinel named is one that never answers: it is skipped.
  ::setenv("FENLOCK_FLEET_SENTINELS",
           "127.0.0.1:26499,127.0.0.1:26400,127.0.0.1:26401,127.0.0.1:26402", 1);
  ::setenv("FENLOCK_FLEET_USERNAME", "fenlock", 1);
  ::setenv("FENLOCK_FLEET_PASSWORD_FILE", password.c_str(), 1);
  std::vector<std::unique_ptr<host>> hosts;
  for (int i = 0; i < 5; ++i) hosts.push_back(std::make_unique<host>(server(), 3));
  ::unsetenv("FENLOCK_FLEET_SENTINELS");
  ::unsetenv("FENLOCK_FLEET_USERNAME");
  ::unsetenv("FENLOCK_FLEET_PASSWORD_FILE");
  for (auto& h : hosts) {
    ASSERT_TRUE(h->link(true));
    EXPECT_GE(h->health()[8], 1) << "the sentinel that never answers was not counted as skipped";
    EXPECT_EQ(h->health()[10], 0) << "the first link was counted as a switch";
  }
  // Each host bans 30 addresses of its own, one every 20 ms; the master is
  // killed after about the tenth round.
  const auto ip = [](int h, int n) { return "203.0.113." + std::to_string(h * 30 + n + 1); };
  std::vector<std::thread> bursts;
  std::atomic<std::int64_t> killed_at{std::numeric_limits<std::int64_t>::max()};
  std::atomic<int> after_kill{0};  // bans decided once the master was dead
  for (int h = 0; h < 5; ++h) {
    bursts.emplace_back([&, h] {
      for (int n = 0; n < 30; ++n) {
        EXPECT_EQ(hosts[static_cast<std::size_t>(h)]->ask("ban " + ip(h, n)), "true");
        if (std::chrono::steady_clock::now().time_since_epoch().count() > killed_at.load()) {
          ++after_kill;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  set.kill_master();
  const auto killed = std::chrono::steady_clock::now();
  killed_at = killed.time_since_epoch().count();
  for (auto& b : bursts) b.join();
  // The first ban decided after the kill, timed to the moment another host has it.
  EXPECT_EQ(hosts[0]->ask("ban 198.51.100.200"), "true");
  double shared_after = -1;
  // Up to 30 s: the failover is Sentinel's, and one whose first attempt
  // aborts is tried again after failover-timeout (5 s here); one such took
  // 11 s under ASan on loaded cores. The time is reported either way.
  for (int i = 0; i < 3000 && shared_after < 0; ++i) {
    if (hosts[1]->ask("banned 198.51.100.200") == "yes") {
      shared_after =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GE(shared_after, 0) << "no ban was shared within 30 s of the kill";
  std::printf(
      "the first ban shared again %.2f s after the kill; %d of the 150 decided after the kill; "
      "master now on port %d\n",
      shared_after, after_kill.load(), sentinel_set::master_port());
  RecordProperty("shared_again_seconds", std::to_string(shared_after));
  // Every ban, decided before, during and after the switch, on every host,
  // and in the new master's keys.
  for (int h = 0; h < 5; ++h) {
    for (int n = 0; n < 30; ++n) {
      for (int o = 0; o < 5; ++o) {
        EXPECT_EQ(hosts[static_cast<std::size_t>(o)]->ask("wait " + ip(h, n) + " 20"), "yes")
            << ip(h, n) << " is not banned on host " << o;
      }
    }
  }
  // A key the old master took but had not passed to its replica when it
  // was killed is written again by its host's catch-up after the re-link:
  // on two loaded cores that came after the other hosts had the ban (seen
  // once in ten runs, the failover taking 10 s), so the keys are read until
  // all are there, 20 s at most.
  for (auto& h : hosts) {
    EXPECT_TRUE(h->link(true));
    EXPECT_GE(h->health()[10], 1) << "the new master was no switch";
  }
  std::string keys;
  const auto all_keys = [&] {
    for (int h = 0; h < 5; ++h) {
      for (int n = 0; n < 30; ++n) {
        if (keys.find("test:ban:" + ip(h, n) + "\n") == std::string::npos) return false;
      }
    }
    return true;
  };
  for (int i = 0; i < 200; ++i) {
    keys = sentinel_set::cli(sentinel_set::master_port(), {"--scan", "--pattern", "test:ban:*"});
    if (all_keys()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int h = 0; h < 5; ++h) {
    for (int n = 0; n < 30; ++n) {
      EXPECT_NE(keys.find("test:ban:" + ip(h, n) + "\n"), std::string::npos)
          << ip(h, n) << " has no key in the new master";
    }
  }
  for (auto& h : hosts) EXPECT_EQ(h->health()[3], 0) << "a host dropped messages";
}
