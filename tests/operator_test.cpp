// What an operator has: the never-ban list, lifting a ban now, the events,
// rules the library did not add, ufw disabled, and health to alert on; with
// the fake firewall tool and the test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using strings = std::vector<std::string>;
using vornik::_event_kind;

std::string line(const std::string& ip, std::int64_t start) {
  return ip + "-" + std::to_string(start) + "\n";
}

// The events a manager reported, as "KIND IP" lines (with " inactive" when
// ufw was disabled), in order.
struct event_log {
  std::mutex mtx;
  strings lines;
  std::vector<vornik::_event> all;

  void add(const vornik::_event& e) {
    std::lock_guard<std::mutex> lock(mtx);
    lines.push_back(std::string(vornik::event_kind_name(e.kind)) + " " + e.ip +
                    (e.firewall_inactive ? " inactive" : ""));
    all.push_back(e);
  }
  strings taken() {
    std::lock_guard<std::mutex> lock(mtx);
    return lines;
  }
};

class operator_test : public manager_test {
 protected:
  static std::int64_t fake_clock_now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  // Settings on the fixture's file with bans of a minute, a limit of 3 and
  // every event logged.
  vornik::_settings settings() {
    vornik::_settings s;
    s.ban_minutes = 1;
    s.limit = 3;
    s.on_event = [this](const vornik::_event& e) { events.add(e); };
    return s;
  }
  // The events once the manager has handed them all on (its destruction
  // waits for that).
  strings events_at_end() {
    destroy();
    return events.taken();
  }
  event_log events;
};

TEST_F(operator_test, never_ban_addresses_are_not_counted_nor_banned_nor_banned_when_loaded) {
  write_file(db, line("192.0.2.5", t0) + line("198.51.100.1", t0));
  vornik::_settings s = settings();
  s.never_ban = {"192.0.2.0/24", "2001:db8:1::/48", "127.0.0.0/8", "::1"};
  auto& m = make(s);
  EXPECT_FALSE(m.is_banned("192.0.2.5"));  // loaded, but on the list
  EXPECT_TRUE(m.is_banned("198.51.100.1"));
  for (const char* ip : {"192.0.2.9", "::ffff:192.0.2.9", "2001:db8:1::7", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    for (int n = 0; n < 10; ++n) m.fail(ip);
    EXPECT_FALSE(m.unfail(ip));  // never counted
    EXPECT_FALSE(m.ban(ip));
    EXPECT_FALSE(m.is_banned(ip));
  }
  idle();
  EXPECT_TRUE(fw.commands().empty());
  for (int n = 0; n < 3; ++n) m.fail("2001:db8:2::7");  // outside the networks
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("2001:db8:2::7")});
}

TEST_F(operator_test, settings_default_to_loopback_and_the_four_arguments_to_no_list) {
  {
    vornik::_settings s;
    s.limit = 3;
    auto& m = make(s);
    for (int n = 0; n < 3; ++n) m.fail("127.0.0.1");
    EXPECT_FALSE(m.ban("::1"));
    idle();
    EXPECT_TRUE(fw.commands().empty());
    destroy();
  }
  auto& m = make(3);
  for (int n = 0; n < 3; ++n) m.fail("127.0.0.1");
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("127.0.0.1")});
}

TEST_F(operator_test, malformed_never_ban_entry_fails_construction_naming_it) {
  vornik::_settings s = settings();
  s.db_path = db;
  s.never_ban = {"192.0.2.0/24", "192.0.2.0/40"};
  try {
    vornik::fenlock m(s);
    ADD_FAILURE() << "constructed";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("192.0.2.0/40"), std::string::npos) << e.what();
  }
}

TEST_F(operator_test, lift_ends_every_ban_of_the_text_with_one_command_and_forgets_its_failures) {
  auto& m = make(settings());
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::set(t0 + 5);
  ASSERT_TRUE(m.ban("198.51.100.2"));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  EXPECT_TRUE(m.lift("192.0.2.1"));
  EXPECT_FALSE(m.is_banned("192.0.2.1"));
  EXPECT_FALSE(m.unfail("192.0.2.1"));  // its failures are forgotten
  EXPECT_EQ(read_file(db), line("198.51.100.2", t0 + 5));
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("198.51.100.2"),
                                    deny_command("192.0.2.1"), delete_command("192.0.2.1")}));
  EXPECT_FALSE(m.lift("192.0.2.1"));  // nothing left to lift
  EXPECT_FALSE(m.lift("203.0.113.1"));
  EXPECT_EQ(fw.commands().size(), 4u);
  EXPECT_EQ(m.health().lifts, 2u);
}

TEST_F(operator_test,
       lift_keeps_a_rule_another_ban_needs_and_keeps_the_bans_when_the_delete_fails) {
  auto& m = make(settings());
  ASSERT_TRUE(m.ban("::ffff:192.0.2.2"));
  ASSERT_TRUE(m.ban("192.0.2.2"));  // the same rule
  EXPECT_TRUE(m.lift("192.0.2.2"));
  EXPECT_EQ(fw.commands().size(), 2u);  // no delete: the mapped ban needs the rule
  EXPECT_TRUE(m.is_banned("::ffff:192.0.2.2"));
  fw.reply_delete("ERROR: problem running\n");
  EXPECT_FALSE(m.lift("::ffff:192.0.2.2"));
  EXPECT_TRUE(m.is_banned("::ffff:192.0.2.2"));
  EXPECT_EQ(read_file(db), line("::ffff:192.0.2.2", t0));
  fw.reply_delete("Rule deleted\n");
  EXPECT_TRUE(m.lift("::ffff:192.0.2.2"));
  EXPECT_EQ(fw.commands().back(), delete_command("192.0.2.2"));
  EXPECT_EQ(read_file(db), "");
}

// A lift asked for while bans of the address are still to be carried out
// waits for them and lifts them too; it never waits for the sweep.
TEST_F(operator_test, lift_waits_for_the_bans_decided_before_it) {
  auto& m = make(settings());
  fw.delay("0.3");
  for (int n = 0; n < 3; ++n) m.fail("192.0.2.3");
  for (int n = 0; n < 3; ++n) m.fail("198.51.100.3");
  EXPECT_TRUE(m.lift("192.0.2.3"));
  EXPECT_FALSE(m.is_banned("192.0.2.3"));
  EXPECT_TRUE(m.is_banned("198.51.100.3"));
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.3"), deny_command("198.51.100.3"),
                                    delete_command("192.0.2.3")}));
  EXPECT_EQ(read_file(db), line("198.51.100.3", t0));
}

TEST_F(operator_test, events_tell_each_ban_and_lift_in_order_without_a_lock_held) {
  vornik::_settings s = settings();
  int answered = 0;  // only the events thread writes it
  std::atomic<vornik::fenlock*> self{nullptr};
  s.on_event = [&](const vornik::_event& e) {
    events.add(e);
    // No lock of fail(), unfail() or is_banned() is held here: these return.
    vornik::fenlock* m = self.load();
    m->fail("203.0.113.99");
    m->is_banned(e.ip);
    if (m->unfail("203.0.113.99")) ++answered;
  };
  auto& m = make(s);
  self = &m;
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fw.reply_deny("ERROR: problem running\n");
  fake_clock::set(t0 + 1);
  EXPECT_FALSE(m.ban("::ffff:198.51.100.1"));
  fw.reply_deny("Rule inserted\n");
  fw.reply_delete("ERROR: Could not find a profile\n");
  fake_clock::advance(60);  // both lifts fail
  fw.reply_delete("Rule deleted\n");
  fake_clock::advance(60);
  const strings seen = events_at_end();
  EXPECT_EQ(seen, (strings{"ban_decided 192.0.2.1", "ban_in_place 192.0.2.1",
                           "ban_decided ::ffff:198.51.100.1", "ban_failed ::ffff:198.51.100.1",
                           "lift_failed 192.0.2.1", "lift_failed ::ffff:198.51.100.1",
                           "lift_done 192.0.2.1", "lift_done ::ffff:198.51.100.1"}));
  EXPECT_EQ(answered, 8);
  const vornik::_event& failed = events.all[3];
  EXPECT_EQ(failed.reply, "ERROR: problem running\n");
  EXPECT_EQ(failed.address, "198.51.100.1");
  EXPECT_EQ(failed.time, t0 + 1);
}

TEST_F(operator_test, event_callback_exceptions_are_counted_in_health) {
  vornik::_settings s = settings();
  s.on_event = [](const vornik::_event&) { throw std::runtime_error("the logger is down"); };
  auto& m = make(s);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  ASSERT_TRUE(m.lift("192.0.2.1"));
  for (int i = 0; i < 500 && m.health().event_errors < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(m.health().event_errors, 3u);  // decided, in place, lift done
}

// "Skipping inserting existing rule" with no ban of the library's naming the
// rule: the rule is the operator's, and the library never deletes it.
TEST_F(operator_test, a_rule_the_library_did_not_add_is_never_deleted_before_or_after_a_restart) {
  auto& m = make(settings());
  fw.reply_deny("Skipping inserting existing rule\n");
  EXPECT_FALSE(m.ban("192.0.2.9"));
  EXPECT_TRUE(m.is_banned("192.0.2.9"));
  ASSERT_EQ(m.bans().size(), 1u);
  vornik::_health h = m.health();
  EXPECT_EQ(h.bans, 1u);
  EXPECT_EQ(h.bans_failed, 0u);
  EXPECT_EQ(h.bans_left_to_operator, 1u);
  // A second ban of it is left to that rule too; the file lists neither.
  fake_clock::set(t0 + 10);
  EXPECT_FALSE(m.ban("192.0.2.9"));
  fw.reply_deny("Rule inserted\n");
  ASSERT_TRUE(m.ban("198.51.100.9"));
  EXPECT_EQ(read_file(db), line("198.51.100.9", t0 + 10));
  fake_clock::advance(60);  // t0 + 60: the first ends, no command
  fake_clock::advance(60);  // t0 + 120: the others end; one delete, for the library's rule
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.9"), deny_command("192.0.2.9"),
                                    deny_command("198.51.100.9"), delete_command("198.51.100.9")}));
  EXPECT_FALSE(m.is_banned("192.0.2.9"));
  const strings seen = events_at_end();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ban_left_to_operator 192.0.2.9"), 2);

  // A restart finds nothing of it, so no lift can touch the operator's rule.
  make(settings());
  EXPECT_FALSE(manager->is_banned("192.0.2.9"));
}

// The decision of a ban left to an operator's rule is done at once: were it
// carried out again at the next start, its rule would be taken for the
// library's, and its lift would delete it.
TEST_F(operator_test, a_restart_right_after_a_ban_left_to_an_operator_leaves_the_rule_alone) {
  auto& m = make(settings());
  fw.reply_deny("Skipping inserting existing rule\n");
  EXPECT_FALSE(m.ban("192.0.2.9"));
  destroy();
  fw.reply_deny("Rule inserted\n");
  auto& again = make(settings());
  idle();
  EXPECT_TRUE(again.bans().empty());
  EXPECT_FALSE(again.lift("192.0.2.9"));
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.9")});
}

TEST_F(operator_test, existing_rule_that_a_listed_ban_of_the_library_made_is_the_librarys) {
  auto& m = make(settings());
  ASSERT_TRUE(m.ban("192.0.2.4"));
  fw.reply_deny("Skipping inserting existing rule\n");
  fake_clock::set(t0 + 30);
  EXPECT_TRUE(m.ban("192.0.2.4"));
  EXPECT_EQ(m.health().bans_left_to_operator, 0u);
  fake_clock::advance(90);  // t0 + 90: the first ends; the later one keeps the rule
  fake_clock::advance(60);  // t0 + 150: the later ends, and its rule goes
  EXPECT_EQ(fw.commands().back(), delete_command("192.0.2.4"));
  EXPECT_EQ(fw.commands().size(), 3u);
}

// A lift that leaves the rule standing because a ban of the same address is
// still pending leaves the library's own rule: that ban's "Skipping inserting
// existing rule" is the library's, and its lift deletes the rule.
TEST_F(operator_test, a_rule_kept_for_a_pending_ban_stays_the_librarys) {
  auto& m = make(settings());
  ASSERT_TRUE(m.ban("192.0.2.5"));  // at t0
  fw.delay("1");
  for (int n = 0; n < 3; ++n) m.fail("198.51.100.5");  // keeps the firewall thread busy
  fw.wait_for(deny_command("198.51.100.5"));
  for (int n = 0; n < 3; ++n) m.fail("192.0.2.5");  // pending behind it
  fw.reply_deny("Skipping inserting existing rule\n");
  fake_clock::advance(60);  // the first ban ends while the second is pending: no delete
  idle();
  fw.delay("0");
  const strings commands = fw.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), delete_command("192.0.2.5")), 0);
  EXPECT_TRUE(m.is_banned("192.0.2.5"));
  fake_clock::advance(60);  // the second ends: the rule is the library's, so it goes
  EXPECT_EQ(fw.commands().back(), delete_command("192.0.2.5"));
  EXPECT_FALSE(m.is_banned("192.0.2.5"));
}

// ufw disabled answers "Rules updated": the rule is stored and applies once
// ufw is enabled, so the ban is listed, written and lifted in time, also
// after a restart.
TEST_F(operator_test, a_ban_while_ufw_is_disabled_is_written_and_lifted_after_a_restart) {
  auto& m = make(settings());
  fw.reply_deny("Rules updated\n");
  EXPECT_TRUE(m.ban("192.0.2.7"));
  fw.reply_deny("Rules updated (v6)\n");
  EXPECT_TRUE(m.ban("2001:db8::7"));
  EXPECT_EQ(read_file(db), line("192.0.2.7", t0) + line("2001:db8::7", t0));
  EXPECT_TRUE(m.health().firewall_inactive);
  EXPECT_EQ(events_at_end(),
            (strings{"ban_decided 192.0.2.7", "ban_in_place 192.0.2.7 inactive",
                     "ban_decided 2001:db8::7", "ban_in_place 2001:db8::7 inactive"}));

  fw.reply_delete("Rules updated\n");
  auto& restarted = make(settings());
  fake_clock::advance(60);
  EXPECT_EQ(fw.commands().size(), 4u);
  EXPECT_EQ(fw.commands()[2], delete_command("192.0.2.7"));
  EXPECT_EQ(read_file(db), line("2001:db8::7", t0));  // the v6 lift wanted " (v6)"
  fw.reply_delete("Rules updated (v6)\n");
  fake_clock::advance(60);
  EXPECT_EQ(read_file(db), "");
  EXPECT_EQ(restarted.health().lifts, 2u);
}

// Two bans of one address decided while another command runs, both answered
// "Skipping inserting existing rule" for a rule nobody of the library's made.
TEST_F(operator_test, two_pending_bans_of_an_operators_rule_are_both_left_to_it) {
  auto& m = make(settings());
  fw.delay("1");
  for (int n = 0; n < 3; ++n) m.fail("198.51.100.5");  // keeps the firewall thread busy
  fw.wait_for(deny_command("198.51.100.5"));
  for (int n = 0; n < 6; ++n) m.fail("192.0.2.9");  // two bans, both pending
  fw.reply_deny("Skipping inserting existing rule\n");
  idle();
  fw.delay("0");
  EXPECT_EQ(m.health().bans_left_to_operator, 3u);  // the busy one's reply said so too
  EXPECT_EQ(m.bans().size(), 3u);
  fake_clock::advance(60);  // all end
  EXPECT_FALSE(m.is_banned("192.0.2.9"));
  const strings commands = fw.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), delete_command("192.0.2.9")), 0);
  const strings seen = events_at_end();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "ban_left_to_operator 192.0.2.9"), 2);
}

// The operator's rule outlives a later ban of the same address whose command
// failed: that ban made no rule, so neither its lift nor its sweep deletes one.
TEST_F(operator_test, an_operators_rule_stays_when_a_later_ban_of_it_failed) {
  for (const bool by_lift : {true, false}) {
    SCOPED_TRACE(by_lift ? "lift" : "sweep");
    auto& m = make(settings());
    fw.reply_deny("Skipping inserting existing rule\n");
    EXPECT_FALSE(m.ban("192.0.2.9"));
    fake_clock::set(fake_clock_now() + 10);
    fw.reply_deny("ERROR: problem running\n");
    EXPECT_FALSE(m.ban("192.0.2.9"));
    fw.reply_deny("Rule inserted\n");
    fake_clock::advance(50);  // the first ends
    EXPECT_TRUE(m.is_banned("192.0.2.9"));
    if (by_lift) {
      EXPECT_TRUE(m.lift("192.0.2.9"));
    } else {
      fake_clock::advance(60);  // the second ends
    }
    EXPECT_FALSE(m.is_banned("192.0.2.9"));
    const strings commands = fw.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), delete_command("192.0.2.9")), 0);
    destroy();
  }
}

TEST_F(operator_test, lift_of_a_text_listed_twice_tells_two_lifts) {
  auto& m = make(settings());
  ASSERT_TRUE(m.ban("192.0.2.1"));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  EXPECT_TRUE(m.lift("192.0.2.1"));
  EXPECT_EQ(m.health().lifts, 2u);
  const strings seen = events_at_end();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "lift_done 192.0.2.1"), 2);
}

// Threads deciding bans at the same moment: the events tell the decisions in
// the order their commands run.
TEST_F(operator_test, ban_decided_events_come_in_the_order_of_the_commands) {
  vornik::_settings s = settings();
  s.limit = 2;
  s.ipv6_prefix = 128;  // addresses alone: no prefix ban joins the decisions
  auto& m = make(s);
  const int rounds = 20, threads = 4, each = 5;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> ready{0};
    std::vector<std::thread> deciding;
    for (int t = 0; t < threads; ++t) {
      deciding.emplace_back([&, t] {
        ++ready;
        while (ready < threads) std::this_thread::yield();
        for (int i = 0; i < each; ++i) {
          const std::string ip =
              "2001:db8::" + std::to_string((round * threads + t) * each + i + 1);
          m.fail(ip);
          m.fail(ip);
        }
      });
    }
    for (std::thread& t : deciding) t.join();
  }
  idle();  // every decision carried out before the stop, whose time is bounded
  strings decided;
  for (const std::string& e : events_at_end()) {
    if (e.rfind("ban_decided ", 0) == 0) decided.push_back(deny_command(e.substr(12)));
  }
  strings commands;  // the denies; the destruction's sweeps may lift some
  for (const std::string& c : fw.commands()) {
    if (c.rfind("sudo -n ufw prepend deny ", 0) == 0) commands.push_back(c);
  }
  ASSERT_EQ(decided.size(), static_cast<std::size_t>(rounds * threads * each));
  ASSERT_EQ(commands.size(), decided.size());
  for (std::size_t i = 0; i < decided.size(); ++i) {
    ASSERT_EQ(decided[i], commands[i]) << "the " << i << "th decision";
  }
}

TEST_F(operator_test, events_keep_their_order_behind_a_slow_callback) {
  vornik::_settings s = settings();
  s.on_event = [this](const vornik::_event& e) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    events.add(e);
  };
  auto& m = make(s);
  for (const char* ip : {"192.0.2.1", "2001:db8::1", "198.51.100.1"}) ASSERT_TRUE(m.ban(ip));
  EXPECT_EQ(events_at_end(), (strings{"ban_decided 192.0.2.1", "ban_in_place 192.0.2.1",
                                      "ban_decided 2001:db8::1", "ban_in_place 2001:db8::1",
                                      "ban_decided 198.51.100.1", "ban_in_place 198.51.100.1"}));
}

TEST_F(operator_test, a_lift_answered_rules_updated_tells_ufw_is_disabled) {
  auto& m = make(settings());
  ASSERT_TRUE(m.ban("192.0.2.1"));
  EXPECT_FALSE(m.health().firewall_inactive);
  fw.reply_delete("Rules updated\n");
  EXPECT_TRUE(m.lift("192.0.2.1"));
  EXPECT_TRUE(m.health().firewall_inactive);
  EXPECT_EQ(events_at_end().back(), "lift_done 192.0.2.1 inactive");
}

// A lift right after the deciding failure finds the ban whatever the
// firewall thread is doing with it at that moment.
TEST_F(operator_test, lift_right_after_the_deciding_failure_always_lifts) {
  auto& m = make(settings());
  for (int round = 0; round < 100; ++round) {
    const std::string ip = "203.0.113." + std::to_string(round + 1);
    for (int n = 0; n < 3; ++n) m.fail(ip);
    ASSERT_TRUE(m.lift(ip)) << ip;
    ASSERT_FALSE(m.is_banned(ip)) << ip;
  }
  idle();
  EXPECT_EQ(read_file(db), "");
  EXPECT_TRUE(m.bans().empty());
}

TEST_F(operator_test, health_tells_whether_the_last_command_succeeded) {
  auto& m = make(settings());
  EXPECT_TRUE(m.health().last_command_ok);
  fw.reply_deny("");
  EXPECT_FALSE(m.ban("192.0.2.1"));
  EXPECT_FALSE(m.health().last_command_ok);
  fw.reply_deny("Rule inserted\n");
  EXPECT_TRUE(m.ban("192.0.2.2"));
  const vornik::_health h = m.health();
  EXPECT_TRUE(h.last_command_ok);
  EXPECT_FALSE(h.firewall_inactive);
  EXPECT_EQ(h.bans_failed, 1u);  // the count stays
}

}  // namespace
