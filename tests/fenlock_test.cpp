// The manager's counting, banning, address check and reply check, with the
// fake firewall tool and the test clock.
#include "fenlock/fenlock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/command_time_limit.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using strings = std::vector<std::string>;

using fenlock_test = manager_test;

TEST_F(fenlock_test, third_failure_bans_and_the_next_failure_opens_a_new_window) {
  auto& m = make(3);
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  idle();
  EXPECT_TRUE(fw.commands().empty());
  EXPECT_FALSE(exists(db));

  m.fail("192.0.2.1");
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.1")});
  EXPECT_EQ(read_file(db), "192.0.2.1-" + std::to_string(t0) + "\n");

  // The record went with the ban: two more failures only count again.
  fake_clock::set(t0 + 5);
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  idle();
  EXPECT_EQ(fw.commands().size(), 1u);
  m.fail("192.0.2.1");
  idle();
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("192.0.2.1")}));
  EXPECT_EQ(read_file(db),
            "192.0.2.1-" + std::to_string(t0) + "\n192.0.2.1-" + std::to_string(t0 + 5) + "\n");
}

TEST_F(fenlock_test, limits_zero_and_one_ban_at_the_second_failure) {
  for (std::uint32_t limit : {0u, 1u}) {
    SCOPED_TRACE(limit);
    auto& m = make(limit);
    const std::string ip = limit == 0 ? "192.0.2.10" : "192.0.2.11";
    const auto before = fw.commands().size();
    m.fail(ip);
    idle();
    EXPECT_EQ(fw.commands().size(), before);
    m.fail(ip);
    idle();
    ASSERT_EQ(fw.commands().size(), before + 1);
    EXPECT_EQ(fw.commands().back(), deny_command(ip));
    const auto bans = before + 1;
    m.fail(ip);
    idle();
    EXPECT_EQ(fw.commands().size(), bans);
    m.fail(ip);
    idle();
    EXPECT_EQ(fw.commands().size(), bans + 1);
    destroy();
  }
}

TEST_F(fenlock_test, unfail_forgets_the_count) {
  auto& m = make(3);
  EXPECT_FALSE(m.unfail("192.0.2.1"));
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  EXPECT_TRUE(m.unfail("192.0.2.1"));
  EXPECT_FALSE(m.unfail("192.0.2.1"));
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  idle();
  EXPECT_TRUE(fw.commands().empty());
  m.fail("192.0.2.1");
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.1")});
  EXPECT_FALSE(m.unfail("192.0.2.1"));  // the ban erased the record
}

// Failures are counted per address: its spellings, and an IPv4 address and
// its v4-mapped form, count together. The ban names the text of the failure
// that reached the limit.
TEST_F(fenlock_test, two_spellings_of_one_address_count_together) {
  auto& m = make(3);
  m.fail("2001:db8::1");
  m.fail("2001:DB8:0:0:0:0:0:1");
  m.fail("192.0.2.7");
  m.fail("::ffff:192.0.2.7");
  idle();
  EXPECT_TRUE(fw.commands().empty());
  m.fail("2001:db8:0::1");
  m.fail("::ffff:c000:207");
  idle();
  EXPECT_EQ(fw.commands(), (strings{deny_command("2001:db8::1"), deny_command("192.0.2.7")}));
  EXPECT_TRUE(m.is_banned("2001:db8:0::1"));
  EXPECT_TRUE(m.is_banned("::ffff:c000:207"));
  EXPECT_FALSE(m.unfail("2001:db8::1"));  // the ban erased the record
}

// Only whole IPv4 and IPv6 addresses reach a command line; for anything else
// no command runs and neither the list nor the file changes. A text that
// would run a command, were the check to fail, only makes the canary.
TEST_F(fenlock_test, address_check_decides_whether_a_command_runs) {
  const std::string canary = fw.path("canary");
  struct row {
    std::string ip;
    bool valid;
    std::string rule = {};  // what the command names, when not the text itself
  };
  const std::vector<row> rows = {
      {"192.0.2.1", true},
      {"203.0.113.255", true},
      {"2001:db8::1", true},
      {"2001:DB8:0:0:0:0:0:1", true, "2001:db8::1"},
      {"2001:db8::198.51.100.7", true, "2001:db8::c633:6407"},
      {"2001:db8::", true},
      {"", false},
      {" 192.0.2.1", false},
      {"192.0.2.1 ", false},
      {"192.0.2.1\n", false},
      {"192.0.2.1\r", false},
      {"192.0.2.1;touch " + canary, false},
      {"192.0.2.1 to any; touch " + canary + " #", false},
      {"$(touch " + canary + ")", false},
      {"`touch " + canary + "`", false},
      {"192.0.2.1|touch " + canary, false},
      {"192.0.2.1&&touch " + canary, false},
      // Networks: the counted prefix length alone (IPv6 /64; none for
      // IPv4), bits past it zero, a first address that can be a peer's.
      {"2001:db8:1:2::/64", true},
      {"2001:DB8:1:2:0::/64", true, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::5/64", false},
      {"2001:db8::/32", false},
      {"2001:db8::1/128", false},
      {"192.0.2.1/24", false},
      {"192.0.2.0/24", false},
      {"192.0.2.1/32", false},
      {"::ffff:192.0.2.0/120", false},
      {"ff02::/64", false},
      {"::/64", false},
      {"::/0", false},
      {"2001:db8:1:2::/64 ", false},
      {"2001:db8:1:2::/064", false},
      {"2001:db8::1%eth0", false},
      {"2001:db8::1%1", false},
      {"192.0.2", false},
      {"192.0.2.256", false},
      {"192.0.2.01", false},
      {"0x7f.0.0.1", false},
      {"2001:db8::g", false},
      {"2001:db8:::1", false},
      {"[2001:db8::1]", false},
      {std::string("192.0.2.1\0;touch ", 16) + canary, false},
      {"localhost", false},
      // Addresses, but never a peer's source.
      {"0.0.0.0", false},
      {"0.0.0.1", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"::", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:224.0.0.1", false},
      {"::ffff:255.255.255.255", false},
      {"ff02::1", false},
      {"FF0E::1", false},
      {"::192.0.2.1", false},  // IPv4-compatible, not mapped
      {"::ffff:192.0.2.9", true, "192.0.2.9"},
  };
  vornik::_settings s;
  s.limit = 3;
  s.ban_minutes = 1;
  s.never_ban.clear();
  s.widen_at = 0;  // the IPv6 rows share a /64
  auto& m = make(s);
  strings expected;
  std::size_t listed = 0;
  for (const row& r : rows) {
    SCOPED_TRACE("address \"" + r.ip + "\"");
    const std::string before = exists(db) ? read_file(db) : "(none)";
    EXPECT_EQ(m.ban(r.ip), r.valid);
    if (r.valid) {
      expected.push_back(deny_command(r.rule.empty() ? r.ip : r.rule));
      ++listed;
      EXPECT_EQ(lines_of(read_file(db)).size(), listed);
    } else {
      EXPECT_EQ(exists(db) ? read_file(db) : "(none)", before);
    }
    EXPECT_EQ(fw.commands(), expected);
  }
  EXPECT_FALSE(exists(canary));
}

// The tool's whole answer decides: a rule added, inserted or stored while
// ufw is disabled, with " (v6)" exactly when the rule names an IPv6 address.
// A rule already there that no ban of the library's made is not the
// library's: ban() answers false and writes nothing. A v4-mapped
// address is banned through its IPv4 address, so its reply is the IPv4 one.
TEST_F(fenlock_test, deny_reply_must_match_whole) {
  struct row {
    std::string ip;
    std::string reply;
    bool ok;
  };
  const std::vector<row> rows = {
      {"192.0.2.1", "Rule added\n", true},
      {"192.0.2.1", "Rule inserted\n", true},
      {"192.0.2.1", "Skipping inserting existing rule\n", false},
      {"2001:db8::1", "Rule added (v6)\n", true},
      {"2001:db8::1", "Rule inserted (v6)\n", true},
      {"2001:db8::1", "Skipping inserting existing rule (v6)\n", false},
      {"::ffff:192.0.2.1", "Rule inserted\n", true},
      {"::ffff:192.0.2.1", "Skipping inserting existing rule\n", false},
      {"::ffff:192.0.2.1", "Rule inserted (v6)\n", false},
      {"2001:db8::1", "Rule inserted\n", false},
      {"2001:db8::1", "Skipping inserting existing rule\n", false},
      {"192.0.2.1", "Rule added (v6)\n", false},
      {"192.0.2.1", "Rule inserted (v6)\n", false},
      {"192.0.2.1", "Skipping inserting existing rule (v6)\n", false},
      {"192.0.2.1", "Rule added", false},
      {"2001:db8::1", "Rule added (v6)", false},
      {"192.0.2.1", "Rule added\nRule added\n", false},
      {"192.0.2.1", "Rule added\n\n", false},
      {"192.0.2.1", " Rule added\n", false},
      {"192.0.2.1", "rule added\n", false},
      {"192.0.2.1", "Rule added\r\n", false},
      {"192.0.2.1", "Skipping inserting existing rule", false},
      {"192.0.2.1", "Skipping adding existing rule\n", false},
      {"192.0.2.1", "Rule deleted\n", false},
      {"192.0.2.1", "Rules updated\n", true},
      {"2001:db8::1", "Rules updated (v6)\n", true},
      {"192.0.2.1", "Rules updated (v6)\n", false},
      {"2001:db8::1", "Rules updated\n", false},
      {"192.0.2.1", "ERROR: Invalid position '1'\n", false},
      {"192.0.2.1", "sudo: a password is required\n", false},
      {"192.0.2.1", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ip + " answered \"" + r.reply + "\"");
    auto& m = make(3);
    fw.reply_deny(r.reply);
    EXPECT_EQ(m.ban(r.ip), r.ok);
    EXPECT_EQ(exists(db), r.ok);  // the file is written only after a success
    destroy();
    std::remove(db.c_str());
    std::remove((db + ".journal").c_str());  // or the next start tries a failed ban again
  }
}

// A listener on [::] sees an IPv4 peer as ::ffff:a.b.c.d; its packets are
// IPv4, so the rule must name the IPv4 address. Other IPv6 addresses are named
// in their compressed form. The list and the file keep the text as given.
TEST_F(fenlock_test, mapped_address_is_banned_and_lifted_through_its_ipv4_address) {
  struct row {
    std::string ip;
    std::string rule;
  };
  const std::vector<row> rows = {
      {"::ffff:192.0.2.2", "192.0.2.2"},
      {"::FFFF:c000:229", "192.0.2.41"},
      {"0:0:0:0:0:ffff:203.0.113.9", "203.0.113.9"},
      {"::ffff:c633:6407", "198.51.100.7"},
      // Not mapped: these stay IPv6 rules. (The IPv4-compatible ::192.0.2.2
      // is never a peer's source, and is refused.)
      {"::ffff:0:192.0.2.2", "::ffff:0:c000:202"},
      {"64:ff9b::192.0.2.2", "64:ff9b::c000:202"},
      {"2001:DB8::ffff:192.0.2.2", "2001:db8::ffff:c000:202"},
  };
  write_file(db, "");
  auto& m = make(3, 1);
  std::string listed;
  strings expected;
  for (const row& r : rows) {
    SCOPED_TRACE(r.ip);
    EXPECT_TRUE(m.ban(r.ip));
    expected.push_back(deny_command(r.rule));
    listed += r.ip + "-" + std::to_string(t0) + "\n";
    EXPECT_EQ(fw.commands(), expected);
    EXPECT_EQ(read_file(db), listed);
  }
  fake_clock::advance(60);
  const strings commands = fw.commands();
  const strings lifts(commands.begin() + static_cast<std::ptrdiff_t>(rows.size()), commands.end());
  ASSERT_EQ(lifts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(lifts[i], delete_command(rows[i].rule));
  }
  EXPECT_EQ(read_file(db), "");
}

TEST_F(fenlock_test, failed_ban_is_listed_and_written_with_the_next_success) {
  auto& m = make(3);
  fw.reply_deny("ERROR: problem running\n");
  EXPECT_FALSE(m.ban("192.0.2.1"));
  EXPECT_FALSE(exists(db));
  fw.reply_deny("Rule inserted\n");
  fake_clock::set(t0 + 1);
  EXPECT_TRUE(m.ban("192.0.2.2"));
  EXPECT_EQ(read_file(db),
            "192.0.2.1-" + std::to_string(t0) + "\n192.0.2.2-" + std::to_string(t0 + 1) + "\n");
}

// With every descriptor taken (a connection flood, accept() failing with
// EMFILE), bans matter most: the reserve the manager holds is freed for the
// command and the rewrite, so a ban is carried out and written at once.
TEST_F(fenlock_test, with_every_descriptor_taken_a_ban_is_carried_out_and_written) {
  auto& m = make(3);
  bool first, second;
  {
    no_free_descriptors exhausted;
    first = m.ban("192.0.2.1");  // the journal is made now too
    second = m.ban("192.0.2.2");
    m.fail("192.0.2.3");
    m.fail("192.0.2.3");
    m.fail("192.0.2.3");
    idle();
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("192.0.2.2"),
                                    deny_command("192.0.2.3")}));
  EXPECT_EQ(read_file(db), "192.0.2.1-" + std::to_string(t0) + "\n192.0.2.2-" + std::to_string(t0) +
                               "\n192.0.2.3-" + std::to_string(t0) + "\n");
}

// A command that cannot be started (no sudo on the path) fails the ban,
// and the runner's text is printed on standard output.
TEST_F(fenlock_test, ban_reports_a_command_that_cannot_be_started_on_stdout) {
  auto& m = make(3);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  const std::string file = read_file(db);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", fw.path("nowhere").c_str(), 1);
  testing::internal::CaptureStdout();
  const bool ok = m.ban("192.0.2.2");
  const std::string printed = testing::internal::GetCapturedStdout();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(printed, "[ERROR] Cant pipe stream in execute command \n");
  EXPECT_FALSE(ok);
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.1")});
  EXPECT_EQ(read_file(db), file);
}

TEST_F(fenlock_test, ban_list_in_a_missing_folder_makes_no_rule_and_creates_nothing) {
  db = fw.path("missing/bans.db");
  auto& m = make(3);
  EXPECT_FALSE(m.ban("192.0.2.1"));
  EXPECT_TRUE(fw.commands().empty()) << "a rule that no file could list";
  EXPECT_FALSE(exists(fw.path("missing")));
}

TEST_F(fenlock_test, concurrent_failures_are_all_counted) {
  const std::vector<std::string> ips = {"192.0.2.1", "198.51.100.2", "203.0.113.3", "2001:db8::4"};
  constexpr int threads = 8, rounds = 30;  // 240 failures of each address: 80 bans each
  vornik::_settings s;
  s.limit = 3;
  s.ban_minutes = 1;
  s.window_minutes = 30;
  s.never_ban.clear();
  s.ipv6_prefix = 128;  // the address's own failures would ban its /64 at the twelfth
  auto& m = make(s);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int r = 0; r < rounds; ++r) {
        for (const auto& ip : ips) m.fail(ip);
      }
    });
  }
  for (auto& t : pool) t.join();
  idle();
  const strings commands = fw.commands();
  const strings lines = lines_of(read_file(db));
  ASSERT_EQ(commands.size(), 320u);
  ASSERT_EQ(lines.size(), 320u);
  for (const auto& ip : ips) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), deny_command(ip)), 80);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ip + "-" + std::to_string(t0)), 80);
  }
}

template <class F>
double seconds_taken(F&& f) {
  const auto begun = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

TEST_F(fenlock_test, is_banned_from_the_decision_until_the_last_listed_ban_is_lifted) {
  write_file(db, "192.0.2.9-" + std::to_string(t0 - 60) + "\n");
  auto& m = make(3, 1);
  EXPECT_TRUE(m.is_banned("192.0.2.9"));  // loaded
  EXPECT_FALSE(m.is_banned("192.0.2.1"));

  // The third failure decides the ban; while its slow command runs on the
  // firewall thread, is_banned answers at once.
  fw.delay("1");
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  auto third = std::async(std::launch::async, [&] { m.fail("192.0.2.1"); });
  fw.wait_for(deny_command("192.0.2.1"));
  bool during = false;
  const double took = seconds_taken([&] { during = m.is_banned("192.0.2.1"); });
  EXPECT_TRUE(during);
  EXPECT_LT(took, 0.3);
  third.get();
  fw.delay("0");

  // The text as given: another spelling of the address is another text.
  EXPECT_FALSE(m.is_banned("::ffff:192.0.2.1"));
  // A ban whose command failed is listed, and so banned.
  fw.reply_deny("ERROR: problem running\n");
  EXPECT_FALSE(m.ban("192.0.2.2"));
  EXPECT_TRUE(m.is_banned("192.0.2.2"));
  fw.reply_deny("Rule inserted\n");

  fake_clock::advance(30);
  ASSERT_TRUE(m.ban("192.0.2.1"));  // a second ban of the same text, at t0 + 30
  fake_clock::advance(30);          // sweep at t0 + 60: the loaded and first bans end
  EXPECT_FALSE(m.is_banned("192.0.2.9"));
  EXPECT_TRUE(m.is_banned("192.0.2.1"));  // its later ban still runs
  fake_clock::advance(60);                // t0 + 120
  EXPECT_FALSE(m.is_banned("192.0.2.1"));
  EXPECT_FALSE(m.is_banned("192.0.2.2"));
}

// Ten addresses reach the limit at once on five threads while each command
// takes a second: the deciding calls, and a bystander's calls throughout,
// return at once; the bans follow one command at a time in decision order.
TEST_F(fenlock_test, failures_never_wait_for_the_firewall_and_bans_follow_in_decision_order) {
  auto& m = make(3, 60);
  fw.delay("1");
  std::mutex order_mtx;  // makes the recorded order the order of the decisions
  strings decided;
  std::atomic<bool> all_banned_at_once{true};
  std::atomic<bool> attackers_done{false};
  double bystander_slowest = 0;
  auto bystander = std::async(std::launch::async, [&] {
    while (!attackers_done) {
      bystander_slowest = std::max(bystander_slowest, seconds_taken([&] {
                                     m.fail("203.0.113.200");
                                     m.unfail("203.0.113.200");
                                   }));
    }
    // and on through the commands that follow
    for (int i = 0; i < 200; ++i) {
      bystander_slowest = std::max(bystander_slowest, seconds_taken([&] {
                                     m.fail("203.0.113.200");
                                     m.unfail("203.0.113.200");
                                   }));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  double deciding_slowest = 0;
  std::vector<std::future<double>> attackers;
  for (int t = 0; t < 5; ++t) {
    attackers.push_back(std::async(std::launch::async, [&, t] {
      double slowest = 0;
      for (int k = 1; k <= 2; ++k) {
        const std::string ip = "198.51.100." + std::to_string(t * 10 + k);
        m.fail(ip);
        m.fail(ip);
        std::lock_guard<std::mutex> lock(order_mtx);
        slowest = std::max(slowest, seconds_taken([&] { m.fail(ip); }));
        decided.push_back(ip);
        if (!m.is_banned(ip)) all_banned_at_once = false;
      }
      return slowest;
    }));
  }
  for (auto& a : attackers) deciding_slowest = std::max(deciding_slowest, a.get());
  attackers_done = true;
  bystander.get();
  EXPECT_LT(deciding_slowest, 0.2);
  EXPECT_LT(bystander_slowest, 0.2);
  EXPECT_TRUE(all_banned_at_once);
  EXPECT_GT(m.health().pending, 0u);  // two seconds on, most commands are still to run

  ASSERT_TRUE(m.wait_idle(30));
  EXPECT_EQ(m.health().pending, 0u);
  strings expected;
  for (const std::string& ip : decided) expected.push_back(deny_command(ip));
  EXPECT_EQ(fw.commands(), expected);
  EXPECT_TRUE(fw.overlaps().empty());
  strings listed;
  for (const std::string& ip : decided) listed.push_back(ip + "-" + std::to_string(t0));
  EXPECT_EQ(lines_of(read_file(db)), listed);
}

// A command that never ends is ended at the time limit: the ban counts as
// failed and stays listed, the next command runs; a lift that hangs is kept
// and tried again at the next sweep.
TEST_F(fenlock_test, command_past_the_time_limit_is_ended_and_the_next_one_runs) {
  test_command_limit::scoped limit(1);
  auto& m = make(3, 1);
  fw.hang(" 192.0.2.1 ");
  for (int n = 0; n < 3; ++n) m.fail("192.0.2.1");
  const double took = seconds_taken([&] { EXPECT_TRUE(m.ban("192.0.2.2")); });
  EXPECT_GT(took, 0.5);  // waited for the hung command's end
  EXPECT_LT(took, 5.0);
  vornik::_health h = m.health();
  EXPECT_EQ(h.bans, 2u);
  EXPECT_EQ(h.bans_failed, 1u);
  EXPECT_TRUE(h.last_failure.timed_out);
  EXPECT_EQ(h.last_failure.command, deny_command("192.0.2.1"));
  EXPECT_TRUE(m.is_banned("192.0.2.1"));
  EXPECT_EQ(read_file(db),
            "192.0.2.1-" + std::to_string(t0) + "\n192.0.2.2-" + std::to_string(t0) + "\n");

  fw.hang(" from ");
  fake_clock::advance(60);  // both lifts hang and are ended
  h = m.health();
  EXPECT_EQ(h.lifts, 0u);
  EXPECT_EQ(h.lifts_failed, 2u);
  EXPECT_EQ(m.bans().size(), 2u);
  fw.hang("");
  fake_clock::advance(60);
  EXPECT_EQ(m.health().lifts, 2u);
  EXPECT_EQ(read_file(db), "");
  EXPECT_FALSE(m.is_banned("192.0.2.1"));
}

TEST_F(fenlock_test, destruction_first_carries_out_the_bans_decided) {
  auto& m = make(3, 60);
  fw.delay("0.2");
  strings expected;
  for (int k = 1; k <= 4; ++k) {
    const std::string ip = "192.0.2." + std::to_string(k);
    for (int n = 0; n < 3; ++n) m.fail(ip);
    expected.push_back(deny_command(ip));
  }
  EXPECT_GT(m.health().pending, 0u);
  destroy();
  EXPECT_EQ(fw.commands(), expected);
  EXPECT_EQ(lines_of(read_file(db)).size(), 4u);
}

TEST_F(fenlock_test, bans_copies_the_list_in_order) {
  write_file(db, "192.0.2.9-5\n");
  auto& m = make(3);
  ASSERT_TRUE(m.ban("2001:db8::1"));
  fake_clock::set(t0 + 1);
  ASSERT_TRUE(m.ban("::ffff:192.0.2.1"));
  const std::vector<vornik::_ban> list = m.bans();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ip, "192.0.2.9");
  EXPECT_EQ(list[0].start, 5);
  EXPECT_EQ(list[1].ip, "2001:db8::1");
  EXPECT_EQ(list[1].start, t0);
  EXPECT_EQ(list[2].ip, "::ffff:192.0.2.1");
  EXPECT_EQ(list[2].start, t0 + 1);
}

TEST_F(fenlock_test, health_counts_bans_and_lifts_and_keeps_the_last_failed_reply) {
  auto& m = make(3, 1);
  vornik::_health h = m.health();
  EXPECT_EQ(h.bans + h.bans_failed + h.lifts + h.lifts_failed, 0u);
  EXPECT_EQ(h.last_failure.command, "");

  ASSERT_TRUE(m.ban("192.0.2.1"));
  fw.reply_deny("");  // what sudo -n leaves on standard output when it wants a password
  fake_clock::set(t0 + 5);
  EXPECT_FALSE(m.ban("192.0.2.2"));
  h = m.health();
  EXPECT_EQ(h.bans, 2u);
  EXPECT_EQ(h.bans_failed, 1u);
  EXPECT_EQ(h.last_failure.command, deny_command("192.0.2.2"));
  EXPECT_EQ(h.last_failure.text, "");
  EXPECT_EQ(h.last_failure.time, t0 + 5);

  // Both lifts fail at the sweep at t0 + 65, then are done at the next.
  fw.reply_delete("ERROR: Could not find a profile\n");
  fake_clock::advance(60);
  h = m.health();
  EXPECT_EQ(h.lifts, 0u);
  EXPECT_EQ(h.lifts_failed, 2u);
  EXPECT_EQ(h.last_failure.command, delete_command("192.0.2.2"));
  EXPECT_EQ(h.last_failure.text, "ERROR: Could not find a profile\n");
  EXPECT_EQ(h.last_failure.time, t0 + 65);
  fw.reply_delete("Rule deleted\n");
  fake_clock::advance(60);
  h = m.health();
  EXPECT_EQ(h.lifts, 2u);
  EXPECT_EQ(h.lifts_failed, 2u);
  EXPECT_EQ(read_file(db), "");

  // Reading it never waits for a command that is running.
  fw.delay("1");
  fw.reply_deny("Rule inserted\n");
  auto slow = std::async(std::launch::async, [&] { return m.ban("192.0.2.3"); });
  fw.wait_for(deny_command("192.0.2.3"));
  EXPECT_LT(seconds_taken([&] { h = m.health(); }), 0.3);
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(m.health().bans, 3u);
}

// A child forked after the manager was made has none of its threads: each
// call is refused at once (a ban there waited for a thread that is not
// there, for ever), and its end lets the manager go without a wait.
TEST_F(fenlock_test, in_a_forked_child_every_call_is_refused_and_the_end_does_not_wait) {
  auto& m = make(2);
  ASSERT_TRUE(m.ban("192.0.2.60"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a call that waits ends the child by SIGALRM, and fails
    int faults = 0;
    faults += m.ban("192.0.2.61");
    faults += m.ban_until_lifted("192.0.2.62");
    faults += m.lift("192.0.2.60");
    faults += m.is_banned("192.0.2.60");
    m.fail("192.0.2.63");
    m.fail("192.0.2.63");
    faults += m.unfail("192.0.2.63");
    faults += !m.bans().empty();
    faults += m.wait_idle(1);
    manager.reset();  // let go, not stopped
    ::_exit(faults);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The parent's manager goes on, and ran nothing for the child.
  EXPECT_TRUE(m.is_banned("192.0.2.60"));
  EXPECT_FALSE(m.is_banned("192.0.2.61"));
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.60")});
}

}  // namespace
