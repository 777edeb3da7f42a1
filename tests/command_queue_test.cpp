// The process's one queue of firewall commands: commands never overlap,
// across managers too, a ban waits only for the command that is running, and
// the order of decisions is the order of commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using strings = std::vector<std::string>;
using command_queue_test = manager_test;

std::string line(const std::string& ip, std::int64_t start) {
  return ip + "-" + std::to_string(start) + "\n";
}

// The addresses a ban-list file lists, in order.
strings listed(const std::string& file) {
  strings ips;
  for (const std::string& l : lines_of(read_file(file))) ips.push_back(l.substr(0, l.find('-')));
  return ips;
}

// The firewall the commands leave behind, replayed in the order they ran.
std::set<std::string> replay(const strings& commands) {
  std::set<std::string> rules;
  for (const std::string& c : commands) {
    const std::size_t from = c.find(" from ") + 6;
    const std::string ip = c.substr(from, c.find(' ', from) - from);
    if (c == deny_command(ip)) rules.insert(ip);
    if (c == delete_command(ip)) rules.erase(ip);
  }
  return rules;
}

TEST_F(command_queue_test, two_managers_banning_while_a_third_lifts_never_overlap_or_lose_a_rule) {
  fw.delay("0.02");
  std::string old;
  std::vector<std::string> first, second, lifted;
  for (int i = 1; i <= 10; ++i) {
    first.push_back("192.0.2." + std::to_string(i));
    second.push_back("198.51.100." + std::to_string(i));
    lifted.push_back("203.0.113." + std::to_string(i));
    old += line(lifted.back(), t0 - 60);
  }
  const std::string db1 = fw.path("first.db"), db2 = fw.path("second.db");
  write_file(db, old);
  make(3, 1);  // the third manager, whose sweep lifts the ten old bans
  auto m1 = std::make_unique<vornik::fenlock>(1, 30, 3, db1);
  auto m2 = std::make_unique<vornik::fenlock>(1, 30, 3, db2);
  fake_clock::wait_asleep(3);

  fake_clock::advance_nowait(60);  // every worker sweeps; only the third has work
  fw.wait_for(delete_command(lifted[0]));
  auto ban_all = [](vornik::fenlock& m, const std::vector<std::string>& ips) {
    for (const auto& ip : ips) EXPECT_TRUE(m.ban(ip)) << ip;
  };
  std::thread a(ban_all, std::ref(*m1), first), b(ban_all, std::ref(*m2), second);
  a.join();
  b.join();
  fw.wait_for(delete_command(lifted.back()));
  fake_clock::wait_asleep(3);

  EXPECT_EQ(fw.overlaps(), strings{});
  EXPECT_EQ(fw.commands().size(), 30u);
  EXPECT_EQ(listed(db1), first);
  EXPECT_EQ(listed(db2), second);
  EXPECT_EQ(read_file(db), "");
  std::set<std::string> expected(first.begin(), first.end());
  expected.insert(second.begin(), second.end());
  EXPECT_EQ(replay(fw.commands()), expected);
  destroy(m1);
  destroy(m2);
}

TEST_F(command_queue_test, ban_during_a_slow_sweep_waits_for_one_command_not_the_sweep) {
  constexpr double delay = 0.2;
  fw.delay("0.2");
  std::string old;
  for (int i = 1; i <= 15; ++i) old += line("203.0.113." + std::to_string(i), t0 - 60);
  write_file(db, old);
  auto& m = make(3, 1);
  fake_clock::advance_nowait(60);
  fw.wait_for(delete_command("203.0.113.2"));

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.ban("192.0.2.1"));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
  std::printf("ban during a sweep of 15 lifts at %.1f s each: %.2f s\n", delay, took.count());
  // Its own command and at most the one running; the sweep takes 3 s.
  EXPECT_LT(took.count(), 3.5 * delay);

  fw.wait_for(delete_command("203.0.113.15"));
  fake_clock::wait_asleep();
  EXPECT_EQ(fw.overlaps(), strings{});
  EXPECT_EQ(listed(db), strings{"192.0.2.1"});
}

// A ban and a lift of the same rule decided at about the same moment: the
// firewall ends with the rule whichever was decided first, and the list holds
// only the new ban.
TEST_F(command_queue_test, ban_and_lift_of_one_rule_keep_the_rule_in_either_order) {
  for (const bool ban_first : {true, false}) {
    SCOPED_TRACE(ban_first ? "the ban decided first" : "the lift decided first");
    fake_clock::start(t0);
    const auto before = fw.commands().size();
    fw.delay("0.2");
    write_file(db, line("::ffff:192.0.2.1", t0 - 60));
    auto& m = make(3, 1);
    std::future<bool> ban;
    if (ban_first) {
      ban = std::async(std::launch::async, [&] { return m.ban("192.0.2.1"); });
      fw.wait_for(deny_command("192.0.2.1"));
      fake_clock::advance_nowait(60);  // the sweep finds the rule still needed
    } else {
      fake_clock::advance_nowait(60);
      fw.wait_for(delete_command("192.0.2.1"));
      ban = std::async(std::launch::async, [&] { return m.ban("192.0.2.1"); });
    }
    EXPECT_TRUE(ban.get());
    fake_clock::wait_asleep();
    const strings all = fw.commands();
    const strings commands(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (ban_first) {
      EXPECT_EQ(commands, strings{deny_command("192.0.2.1")});
    } else {
      EXPECT_EQ(commands, (strings{delete_command("192.0.2.1"), deny_command("192.0.2.1")}));
    }
    EXPECT_EQ(replay(commands), std::set<std::string>{"192.0.2.1"});
    EXPECT_EQ(listed(db), strings{"192.0.2.1"});
    destroy();
  }
}

}  // namespace
