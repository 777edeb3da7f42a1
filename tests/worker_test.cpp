// The expiry worker, driven by the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using strings = std::vector<std::string>;
using worker_test = manager_test;

std::string line(const std::string& ip, std::int64_t start) {
  return ip + "-" + std::to_string(start) + "\n";
}

// The worker's waits began at t0 (construction), so its sweeps come at
// t0 + 60, t0 + 120, ...
TEST_F(worker_test, ban_is_lifted_at_the_first_sweep_a_minute_or_more_after_it_began) {
  auto& m = make(3, 1);
  fake_clock::advance(30);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::advance(30);  // sweep at t0 + 60: 30 seconds old, stays
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.1")});
  fake_clock::advance(59);  // no sweep yet
  EXPECT_EQ(fw.commands().size(), 1u);
  fake_clock::advance(1);  // sweep at t0 + 120: 90 seconds old, lifted
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), delete_command("192.0.2.1")}));
  EXPECT_TRUE(exists(db));
  EXPECT_EQ(read_file(db), "");  // the last entry gone: an empty file
}

TEST_F(worker_test, one_sweep_lifts_every_expired_entry_in_order_rewriting_after_each) {
  // Loaded entries whose time ran out while no manager ran.
  write_file(db, line("192.0.2.1", t0 - 500) + line("192.0.2.2", t0 - 400) +
                     line("2001:db8::3", t0 - 300) + line("192.0.2.4", t0 + 30));
  fw.watch(db);
  make(3, 1);
  fake_clock::advance(60);
  const strings expected = {
      delete_command("192.0.2.1"),
      "| 192.0.2.1-" + std::to_string(t0 - 500),
      "| 192.0.2.2-" + std::to_string(t0 - 400),
      "| 2001:db8::3-" + std::to_string(t0 - 300),
      "| 192.0.2.4-" + std::to_string(t0 + 30),
      delete_command("192.0.2.2"),
      "| 192.0.2.2-" + std::to_string(t0 - 400),
      "| 2001:db8::3-" + std::to_string(t0 - 300),
      "| 192.0.2.4-" + std::to_string(t0 + 30),
      delete_command("2001:db8::3"),
      "| 2001:db8::3-" + std::to_string(t0 - 300),
      "| 192.0.2.4-" + std::to_string(t0 + 30),
  };
  EXPECT_EQ(fw.log(), expected);
  EXPECT_EQ(read_file(db), line("192.0.2.4", t0 + 30));
}

// A lift counts as done when the tool reports the rule deleted or already
// gone, with " (v6)" exactly when the rule names an IPv6 address; then the
// entry goes and the file is rewritten. Otherwise the entry stays, in the list
// and the file, and the next sweep tries again.
TEST_F(worker_test, delete_reply_decides_whether_the_entry_goes_or_is_tried_again) {
  struct row {
    std::string ip;
    std::string rule;
    std::string reply;
    bool ok;
  };
  const std::vector<row> rows = {
      {"192.0.2.1", "192.0.2.1", "Rule deleted\n", true},
      {"192.0.2.1", "192.0.2.1", "Could not delete non-existent rule\n", true},
      {"2001:db8::1", "2001:db8::1", "Rule deleted (v6)\n", true},
      {"2001:db8::1", "2001:db8::1", "Could not delete non-existent rule (v6)\n", true},
      {"::ffff:192.0.2.1", "192.0.2.1", "Rule deleted\n", true},
      {"::ffff:192.0.2.1", "192.0.2.1", "Rule deleted (v6)\n", false},
      {"2001:db8::1", "2001:db8::1", "Rule deleted\n", false},
      {"2001:db8::1", "2001:db8::1", "Could not delete non-existent rule\n", false},
      {"192.0.2.1", "192.0.2.1", "Rule deleted (v6)\n", false},
      {"192.0.2.1", "192.0.2.1", "Rule deleted", false},
      {"192.0.2.1", "192.0.2.1", "Rule deleted\nRule deleted\n", false},
      {"192.0.2.1", "192.0.2.1", "ERROR: Could not find a profile\n", false},
      {"192.0.2.1", "192.0.2.1", "sudo: a password is required\n", false},
      {"192.0.2.1", "192.0.2.1", "", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ip + " answered \"" + r.reply + "\"");
    fake_clock::start(t0);
    write_file(db, line(r.ip, t0 - 60));
    fw.reply_delete(r.reply);
    const auto before = fw.commands().size();
    make(3, 1);
    fake_clock::advance(60);
    EXPECT_EQ(fw.commands().back(), delete_command(r.rule));
    EXPECT_EQ(read_file(db), r.ok ? "" : line(r.ip, t0 - 60));
    fake_clock::advance(60);
    EXPECT_EQ(fw.commands().size(), before + (r.ok ? 1 : 2));
    destroy();
  }
}

// A failed lift keeps its entry through later rewrites; the pass goes on past
// it, and each later sweep tries it again until it is done.
TEST_F(worker_test, failed_lift_is_kept_through_rewrites_and_retried_at_each_sweep) {
  // A reply with " (v6)" fails the IPv4 lift and does the IPv6 one.
  // Bans of two minutes; the loaded ones are over at the first sweep.
  write_file(db, line("192.0.2.1", t0 - 60) + line("2001:db8::2", t0 - 60));
  fw.reply_delete("Rule deleted (v6)\n");
  auto& m = make(3, 2);
  fake_clock::advance(60);
  EXPECT_EQ(fw.commands(), (strings{delete_command("192.0.2.1"), delete_command("2001:db8::2")}));
  EXPECT_EQ(read_file(db), line("192.0.2.1", t0 - 60));

  ASSERT_TRUE(m.ban("192.0.2.3"));
  EXPECT_EQ(read_file(db), line("192.0.2.1", t0 - 60) + line("192.0.2.3", t0 + 60));

  fake_clock::advance(30);
  fake_clock::advance(30);  // sweep at t0 + 120: tried again, fails again
  EXPECT_EQ(fw.commands().back(), delete_command("192.0.2.1"));
  EXPECT_EQ(fw.commands().size(), 4u);
  EXPECT_EQ(read_file(db), line("192.0.2.1", t0 - 60) + line("192.0.2.3", t0 + 60));

  fw.reply_delete("Rule deleted\n");
  fake_clock::advance(60);  // t0 + 180: both lifted
  EXPECT_EQ(fw.commands().size(), 6u);
  EXPECT_EQ(read_file(db), "");
}

// While another listed ban needs the same rule, a ban that ends runs no
// command: the entry goes and the file is rewritten. A v4-mapped address and
// its IPv4 address share one rule.
TEST_F(worker_test, rule_stays_while_another_listed_ban_needs_it) {
  struct row {
    std::string first, later, rule;
  };
  const std::vector<row> rows = {
      {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1", "192.0.2.1"},
      {"192.0.2.1", "::FFFF:c000:201", "192.0.2.1"},
      {"2001:db8::1", "2001:db8:0::1", "2001:db8::1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.first + " then " + r.later);
    fake_clock::start(t0);
    write_file(db, line(r.first, t0 - 60) + line(r.later, t0 + 30));
    const auto before = fw.commands().size();
    make(3, 1);
    fake_clock::advance(60);
    EXPECT_EQ(fw.commands().size(), before);
    EXPECT_EQ(read_file(db), line(r.later, t0 + 30));
    fake_clock::advance(60);
    EXPECT_EQ(fw.commands().size(), before + 1);
    EXPECT_EQ(fw.commands().back(), delete_command(r.rule));
    EXPECT_EQ(read_file(db), "");
    destroy();
  }
}

TEST_F(worker_test, sweep_ends_failure_windows_that_are_over) {
  auto& m = make(3, 1, 1);  // a one-minute window
  m.fail("192.0.2.1");      // window from t0: over at the sweep at t0 + 60
  m.fail("192.0.2.1");
  fake_clock::advance(30);
  m.fail("192.0.2.2");  // window from t0 + 30: still open at that sweep
  m.fail("192.0.2.2");
  fake_clock::advance(30);
  m.fail("192.0.2.1");  // count 1 in a new window: no ban
  m.fail("192.0.2.2");  // third in its window: banned
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.2")});
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  idle();
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.2"), deny_command("192.0.2.1")}));
}

TEST_F(worker_test, destruction_returns_after_one_more_second_and_one_sweep) {
  make(3, 1);
  auto done = std::async(std::launch::async, [this] { manager.reset(); });
  // The worker sleeps on the test clock, so the destructor waits for it.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fake_clock::advance_nowait(1);  // its current one-second sleep ends
  // That sleep notices the cleared flag; one sweep and the worker is done.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    fake_clock::advance_nowait(1);  // after a failure, only to let it end
  }
}

TEST_F(worker_test, last_sweep_during_destruction_lifts_expired_bans) {
  auto& m = make(3, 1);
  ASSERT_TRUE(m.ban("192.0.2.1"));  // at t0
  ASSERT_TRUE(m.ban("192.0.2.2"));
  fake_clock::advance(59);
  EXPECT_EQ(fw.commands().size(), 2u);
  destroy();  // the worker's next second brings t0 + 60, then the last sweep
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("192.0.2.2"),
                                    delete_command("192.0.2.1"), delete_command("192.0.2.2")}));
  EXPECT_EQ(read_file(db), "");
}

TEST_F(worker_test, long_durations_do_not_wrap) {
  // 71582789 minutes is 4294967340 seconds, which 32 bits would wrap to 44.
  auto& m = make(3, 71582789u, 71582789u);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  m.fail("192.0.2.2");
  m.fail("192.0.2.2");
  fake_clock::advance(60);  // a sweep: the ban and the window both stand
  m.fail("192.0.2.2");
  idle();
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("192.0.2.2")}));
}

// On the ufw path each sweep reads "ufw status" back: a listed ban whose
// rule is gone (a reset, a rule deleted by hand) gets it again; a rule the
// library did not make is kept. With ufw disabled nothing is added, and a
// sudo rule without the status fails the first check alone.
TEST_F(worker_test, each_sweep_adds_back_the_ufw_rules_that_listed_bans_lost) {
  auto& m = make(3, 60);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  ASSERT_TRUE(m.ban("2001:db8::1"));
  const std::size_t before = fw.commands().size();
  const std::string head =
      "Status: active\n\nTo                         Action      From\n"
      "--                         ------      ----\n";
  // 2001:db8::1's rule deleted by hand; 198.51.100.9's is the operator's.
  fw.set_status(head +
                "Anywhere                   DENY        192.0.2.1\n"
                "Anywhere                   DENY IN     198.51.100.9               # mine\n"
                "22/tcp                     ALLOW       Anywhere\n");
  fake_clock::advance(60);
  strings after = fw.commands();
  EXPECT_EQ(strings(after.begin() + static_cast<long>(before), after.end()),
            strings{deny_command("2001:db8::1")});
  vornik::_health h = m.health();
  EXPECT_EQ(h.firewall_checks, 1u);
  EXPECT_EQ(h.firewall_repairs, 1u);
  EXPECT_EQ(h.bans_enforced, 2u);
  EXPECT_EQ(h.last_drift, t0 + 60);

  // As ufw lists an IPv6 rule, "(v6)" after the destination: in force, so
  // the next sweep adds nothing.
  fw.set_status(head +
                "Anywhere                   DENY        192.0.2.1\n"
                "Anywhere (v6)              DENY        2001:db8::1\n");
  fake_clock::advance(60);
  EXPECT_EQ(fw.commands().size(), before + 1) << "a (v6) rule in force was added again";
  EXPECT_EQ(m.health().firewall_repairs, 1u);

  fw.set_status("Status: inactive\n");
  fake_clock::advance(60);
  EXPECT_EQ(fw.commands().size(), before + 1) << "nothing added while ufw is disabled";
  EXPECT_NE(m.health().last_check_error.find("inactive"), std::string::npos);
  destroy();

  std::remove(fw.path("ufw.status").c_str());
  const std::size_t lists = fw.lists();
  auto& again = make(3, 60);
  fake_clock::advance(60);
  fake_clock::advance(60);
  EXPECT_EQ(fw.lists(), lists + 1);
  EXPECT_NE(again.health().last_check_error.find("a password is required"), std::string::npos);
}

}  // namespace
