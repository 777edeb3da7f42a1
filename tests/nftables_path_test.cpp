// The manager on the nftables path, against the fake tool: the start, the
// batches, the table set up again, the lifts and the failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/command_time_limit.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"
#include "support/nft_lanes.hpp"

namespace {

using strings = std::vector<std::string>;
using nftables_path_test = manager_test;

const std::string nft = "sudo -n /usr/sbin/nft ";
const std::string setup = nft + "-f /etc/fenlock/fenlock.nft";

std::string line(const std::string& ip, std::int64_t start) {
  return ip + "-" + std::to_string(start) + "\n";
}

// What nft 1.0.6 writes when the table is gone.
const char* const table_missing =
    "Error: No such file or directory\n"
    "add element inet fenlock ban4 { 192.0.2.1 timeout 60s }\n"
    "                 ^^^^^^^\n";

vornik::_settings nftables(std::uint32_t ban_minutes = 1) {
  vornik::_settings s;
  s.firewall = vornik::_firewall_path::nftables;
  s.ban_minutes = ban_minutes;
  s.window_minutes = 30;
  s.limit = 3;
  return s;
}

// The events a manager reported, as "KIND ADDRESS REPLY".
struct event_log {
  std::mutex mtx;
  strings lines;
  void operator()(const vornik::_event& e) {
    std::lock_guard<std::mutex> lock(mtx);
    lines.push_back(std::string(vornik::event_kind_name(e.kind)) + " " + e.address + " " + e.reply);
  }
  strings get() {
    std::lock_guard<std::mutex> lock(mtx);
    return lines;
  }
};

TEST_F(nftables_path_test, start_sets_up_the_table_and_adds_back_the_running_bans_per_family) {
  write_file(db, line("192.0.2.1", t0 - 20) + line("2001:db8::1", t0 - 50) +
                     line("::ffff:192.0.2.2", t0 - 10) + line("192.0.2.3", t0 - 3600) +
                     line("192.0.2.1", t0 - 5));
  auto& m = make(nftables());
  idle();
  EXPECT_EQ(fw.commands(),
            (strings{setup,
                     nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 55s , 192.0.2.2 "
                           "timeout 50s }",
                     nft + "add element inet fenlock ban6 { 2001:db8::1 timeout 10s }"}));
  EXPECT_TRUE(m.is_banned("192.0.2.3"));  // expired, lifted at the sweep
  EXPECT_EQ(m.health().setups, 1u);
}

// A start that adds back more elements than one command holds: each
// command's timeouts count from the moment it is made, not from the first's,
// or the later elements would outlive their bans. One lane, so that the
// second command is made after the first ran.
TEST_F(nftables_path_test, each_command_of_a_long_restore_counts_its_timeouts_from_its_making) {
  const test_nft_lanes::scoped one_lane(1);
  std::string listed;
  for (int i = 1; i <= 40000; ++i) {
    char ip[64];
    std::snprintf(ip, sizeof ip, "2001:db8::%x:%x", i >> 16, i & 0xffff);
    listed += line(ip, t0);
  }
  write_file(db, listed);
  fw.delay("1");
  make(nftables(60));
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fw.commands().size() < 2 && std::chrono::steady_clock::now() < given_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(fw.commands().size(), 2u);  // the setup, and the first add, still running
  fake_clock::advance_nowait(100);
  idle();
  const strings commands = fw.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_NE(commands[1].find(" timeout 3600s "), std::string::npos);
  EXPECT_EQ(commands[1].find(" timeout 3500s "), std::string::npos);
  EXPECT_NE(commands[2].find(" timeout 3500s "), std::string::npos);
  EXPECT_EQ(commands[2].find(" timeout 3600s "), std::string::npos);
}

TEST_F(nftables_path_test, bans_decided_while_a_command_runs_go_together_into_the_next) {
  auto& m = make(nftables(60));
  idle();
  fw.delay("0.3");
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  m.fail("192.0.2.1");
  fw.wait_for(nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 3600s }");
  for (const char* ip : {"192.0.2.2", "2001:db8::2", "::ffff:192.0.2.3", "192.0.2.4"}) {
    for (int i = 0; i < 3; ++i) m.fail(ip);
    EXPECT_TRUE(m.is_banned(ip));
  }
  idle();
  EXPECT_EQ(fw.commands(),
            (strings{setup, nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 3600s }",
                     nft + "add element inet fenlock ban4 { 192.0.2.2 timeout 3600s , 192.0.2.3 "
                           "timeout 3600s , 192.0.2.4 timeout 3600s }",
                     nft + "add element inet fenlock ban6 { 2001:db8::2 timeout 3600s }"}));
  EXPECT_TRUE(fw.overlaps().empty());
  EXPECT_EQ(read_file(db), line("192.0.2.1", t0) + line("192.0.2.2", t0) + line("2001:db8::2", t0) +
                               line("::ffff:192.0.2.3", t0) + line("192.0.2.4", t0));
  const vornik::_health h = m.health();
  EXPECT_EQ(h.bans, 5u);
  EXPECT_EQ(h.bans_failed, 0u);
}

TEST_F(nftables_path_test, a_repeated_ban_renews_its_element_in_one_transaction) {
  auto& m = make(nftables());
  idle();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::advance(30);
  // The same address, in another spelling: the element's timeout is set anew.
  ASSERT_TRUE(m.ban("::ffff:192.0.2.1"));
  // An element that went at its timeout meanwhile is added without the delete.
  fw.fail_nft(
      "Error: Could not process rule: No such file or directory\n"
      "delete element inet fenlock ban4 { 192.0.2.1 } ; add element inet fenlock ban4 { "
      "192.0.2.1 timeout 60s }\n"
      "                                   ^^^^^^^^^\n");
  ASSERT_TRUE(m.ban("192.0.2.1"));
  const std::string renew = nft +
                            "delete element inet fenlock ban4 { 192.0.2.1 } ; "
                            "add element inet fenlock ban4 { 192.0.2.1 timeout 60s }";
  EXPECT_EQ(fw.commands(),
            (strings{setup, nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 60s }", renew,
                     renew, nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 60s }"}));
  EXPECT_EQ(m.health().bans_failed, 0u);
}

TEST_F(nftables_path_test, a_missing_table_is_set_up_again_with_every_listed_ban) {
  write_file(db, line("192.0.2.1", t0 - 10) + line("2001:db8::1", t0 - 20));
  event_log events;
  auto s = nftables();
  s.on_event = std::ref(events);
  auto& m = make(s);
  idle();
  fake_clock::advance(30);  // t0 + 30: the second ban has 10 s left
  fw.fail_nft(table_missing);
  ASSERT_TRUE(m.ban("192.0.2.5"));
  const strings commands = fw.commands();
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[3], nft + "add element inet fenlock ban4 { 192.0.2.5 timeout 60s }");
  EXPECT_EQ(commands[4], setup);
  EXPECT_EQ(commands[5], nft +
                             "add element inet fenlock ban4 { 192.0.2.5 timeout 60s , "
                             "192.0.2.1 timeout 20s }");
  EXPECT_EQ(commands[6], nft + "add element inet fenlock ban6 { 2001:db8::1 timeout 10s }");
  const vornik::_health h = m.health();
  EXPECT_EQ(h.setups, 2u);
  EXPECT_EQ(h.bans_failed, 0u);
  destroy();
  EXPECT_EQ(events.get()[0], "setup_done  ");
}

TEST_F(nftables_path_test, a_refused_command_fails_the_ban_with_its_reason) {
  event_log events;
  auto s = nftables();
  s.on_event = std::ref(events);
  fw.fail_nft("sudo: a password is required\n");  // the setup
  fw.fail_nft("sudo: a password is required\n");  // the ban
  auto& m = make(s);
  idle();
  EXPECT_FALSE(m.ban("192.0.2.1"));
  EXPECT_TRUE(m.is_banned("192.0.2.1"));
  const vornik::_health h = m.health();
  EXPECT_EQ(h.setups_failed, 1u);
  EXPECT_EQ(h.bans_failed, 1u);
  EXPECT_FALSE(h.last_command_ok);
  EXPECT_EQ(h.last_failure.command,
            nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 60s }");
  EXPECT_EQ(h.last_failure.text, "sudo: a password is required\n");
  EXPECT_FALSE(h.setup_ok);
  EXPECT_EQ(h.last_setup_error, "sudo: a password is required\n");
  EXPECT_NE(m.metrics().find("\nfenlock_setup_ok 0\n"), std::string::npos);
  EXPECT_EQ(read_file(db), "");  // not written: nothing was banned
  destroy();
  EXPECT_EQ(events.get(),
            (strings{"setup_failed  sudo: a password is required\n", "ban_decided 192.0.2.1 ",
                     "ban_failed 192.0.2.1 sudo: a password is required\n"}));
}

TEST_F(nftables_path_test, the_kernel_lifts_on_time_and_the_sweep_deletes_nothing_it_dropped) {
  auto& m = make(nftables());
  idle();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::advance(60);  // the element's timeout is over
  fake_clock::advance(60);  // the sweep lifts the ban
  EXPECT_FALSE(m.is_banned("192.0.2.1"));
  EXPECT_EQ(read_file(db), "");
  EXPECT_EQ(fw.commands().size(), 2u) << "no delete for an element the kernel dropped";
  EXPECT_EQ(m.health().lifts, 1u);
}

TEST_F(nftables_path_test, lift_now_deletes_the_element_and_a_failed_delete_is_tried_again) {
  auto& m = make(nftables(60));
  idle();
  ASSERT_TRUE(m.ban("2001:db8::1"));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  EXPECT_TRUE(m.lift("2001:db8::1"));
  EXPECT_FALSE(m.is_banned("2001:db8::1"));
  // An element gone already counts as lifted.
  fw.fail_nft(
      "Error: Could not process rule: No such file or directory\n"
      "delete element inet fenlock ban4 { 192.0.2.1 }\n"
      "                                   ^^^^^^^^^\n");
  EXPECT_TRUE(m.lift("192.0.2.1"));
  ASSERT_TRUE(m.ban("192.0.2.2"));
  fw.fail_nft("sudo: a password is required\n");
  EXPECT_FALSE(m.lift("192.0.2.2"));  // refused: stays
  EXPECT_TRUE(m.is_banned("192.0.2.2"));
  EXPECT_TRUE(m.lift("192.0.2.2"));
  const strings commands = fw.commands();
  EXPECT_EQ(commands[3], nft + "delete element inet fenlock ban6 { 2001:db8::1 }");
  EXPECT_EQ(commands[4], nft + "delete element inet fenlock ban4 { 192.0.2.1 }");
  EXPECT_EQ(commands[6], nft + "delete element inet fenlock ban4 { 192.0.2.2 }");
  EXPECT_EQ(commands[7], commands[6]);
  EXPECT_EQ(read_file(db), "");
  const vornik::_health h = m.health();
  EXPECT_EQ(h.lifts, 3u);
  EXPECT_EQ(h.lifts_failed, 1u);
}

// Each element's timeout is its own ban's: a repeat offence's is longer, a
// ban until lifted (or longer than nft's longest timeout) has none, is added
// back so at the next start and is deleted when lifted.
// Each sweep reads the table's counter of dropped packets into health and
// the metrics; a table or sudo rule of before the counter fails the first
// read, and no other is tried.
TEST_F(nftables_path_test, each_sweep_reads_the_dropped_packets_unless_the_counter_is_missing) {
  {
    fw.set_dropped(12, 720);
    auto& m = make(nftables(60));
    fake_clock::advance(60);
    EXPECT_EQ(m.health().nft_dropped_packets, 12u);
    EXPECT_EQ(m.health().nft_dropped_bytes, 720u);
    fw.set_dropped(30, 1800);
    fake_clock::advance(60);
    EXPECT_EQ(m.health().nft_dropped_packets, 30u);
    EXPECT_NE(m.metrics().find("\nfenlock_nft_dropped_bytes_total 1800\n"), std::string::npos);
    EXPECT_EQ(fw.reads(), 2u);
    destroy();  // which sweeps once more
  }
  const std::size_t before = fw.reads();
  std::remove(fw.path("nft.dropped").c_str());
  auto& m = make(nftables(60));
  fake_clock::advance(60);
  fake_clock::advance(60);
  fake_clock::advance(60);
  EXPECT_EQ(m.health().nft_dropped_packets, 0u);
  EXPECT_EQ(m.health().last_command_ok, true) << "a missing counter is no failure";
  EXPECT_EQ(fw.reads(), before + 1) << "one read more, the first of this manager";
}

// The library's table as nft -j lists it: the four sets, holding
// `elements` ("192.0.2.1", "2001:db8:1::/48"; the first with a timeout, as
// nft prints an element that has one), and the input chain with its four
// rules unless `rules` is false (as after "nft flush chain").
std::string listing(const strings& elements, bool rules = true) {
  std::map<std::string, strings> in_set;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& e = elements[i];
    const bool six = e.find(':') != std::string::npos;
    const std::size_t slash = e.find('/');
    std::string value = slash == std::string::npos
                            ? "\"" + e + "\""
                            : "{\"prefix\": {\"addr\": \"" + e.substr(0, slash) +
                                  "\", \"len\": " + e.substr(slash + 1) + "}}";
    if (i == 0)
      value = "{\"elem\": {\"val\": " + value + ", \"timeout\": 3600, \"expires\": 3500}}";
    in_set[std::string(slash == std::string::npos ? "ban" : "net") + (six ? "6" : "4")].push_back(
        value);
  }
  std::string out =
      "{\"nftables\": [{\"metainfo\": {\"version\": \"1.0.6\", \"json_schema_version\": 1}}";
  for (const char* set : {"ban4", "ban6", "net4", "net6"}) {
    out += ", {\"set\": {\"family\": \"inet\", \"name\": \"" + std::string(set) +
           "\", \"table\": \"fenlock\", \"flags\": [\"timeout\"]";
    if (!in_set[set].empty()) {
      out += ", \"elem\": [";
      for (std::size_t i = 0; i < in_set[set].size(); ++i) out += (i ? ", " : "") + in_set[set][i];
      out += "]";
    }
    out += "}}";
  }
  out +=
      ", {\"chain\": {\"family\": \"inet\", \"table\": \"fenlock\", \"name\": \"input\", "
      "\"type\": \"filter\", \"hook\": \"input\", \"prio\": -10, \"policy\": \"accept\"}}";
  if (rules) {
    for (const char* set : {"ban4", "ban6", "net4", "net6"}) {
      out +=
          ", {\"rule\": {\"family\": \"inet\", \"table\": \"fenlock\", \"chain\": \"input\", "
          "\"expr\": [{\"match\": {\"op\": \"==\", \"left\": {\"payload\": {\"protocol\": "
          "\"ip\", \"field\": \"saddr\"}}, \"right\": \"@" +
          std::string(set) + "\"}}, {\"counter\": \"dropped\"}, {\"drop\": null}]}}";
    }
  }
  return out + "]}\n";
}

// Each sweep reads the table back and puts it right against the list: a
// listed ban missing from its set goes back with the rest of its time, a
// table whose rules are gone is set up again with every listed ban, an
// element no listed ban needs (another manager's) is left alone; health,
// the metrics and an event say what was found. A sudo rule without the listing fails the first
// check, and no other is tried.
TEST_F(nftables_path_test, each_sweep_puts_the_table_right_against_the_list) {
  event_log events;
  vornik::_settings s = nftables(60);
  s.on_event = std::ref(events);
  auto& m = make(s);
  idle();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  ASSERT_TRUE(m.ban("2001:db8::1"));
  ASSERT_TRUE(m.ban_until_lifted("192.0.2.2"));
  const std::size_t before = fw.commands().size();
  // 192.0.2.1 deleted by hand; 198.51.100.7 another manager's.
  fw.set_table(listing({"2001:db8::1", "192.0.2.2", "198.51.100.7"}));
  fake_clock::advance(60);
  // The commands run since the `from`-th.
  const auto since = [&](std::size_t from) {
    const strings all = fw.commands();
    return strings(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  };
  strings commands = since(before);
  EXPECT_EQ(commands, (strings{nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 3540s }"}));
  vornik::_health h = m.health();
  EXPECT_EQ(h.firewall_checks, 1u);
  EXPECT_EQ(h.bans_enforced, 3u);
  EXPECT_EQ(h.firewall_repairs, 1u);
  EXPECT_EQ(h.last_drift, t0 + 60);
  EXPECT_EQ(h.last_check_error, "");
  EXPECT_NE(m.metrics().find("\nfenlock_bans_enforced 3\n"), std::string::npos) << m.metrics();
  EXPECT_NE(m.metrics().find("\nfenlock_firewall_repairs_total 1\n"), std::string::npos);
  // The events come on the event thread: waited for, 10 s at most (on two
  // loaded cores one came after the sweep's end), until there are `n`.
  const auto repaired = [&](std::size_t n) {
    strings out;
    for (int i = 0; i < 1000 && out.size() < n; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out.clear();
      for (const std::string& e : events.get()) {
        if (e.rfind("firewall_repaired", 0) == 0) out.push_back(e);
      }
    }
    return out;
  };
  EXPECT_EQ(repaired(1), (strings{"firewall_repaired  1 listed bans added back; 1 elements of no "
                                  "ban of this manager's list left alone"}));

  // As listed: nothing to do.
  fw.set_table(listing({"192.0.2.1", "2001:db8::1", "192.0.2.2"}));
  fake_clock::advance(60);
  EXPECT_EQ(fw.commands().size(), before + 1);
  EXPECT_EQ(m.health().firewall_repairs, 1u);
  EXPECT_EQ(m.health().last_drift, t0 + 60);

  // The rules flushed, the sets kept: set up again, every listed ban added.
  fw.set_table(listing({"192.0.2.1", "2001:db8::1", "192.0.2.2"}, false));
  fake_clock::advance(60);
  commands = since(before + 1);
  EXPECT_EQ(
      commands,
      (strings{setup, nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 3420s , 192.0.2.2 }",
               nft + "add element inet fenlock ban6 { 2001:db8::1 timeout 3420s }"}));
  EXPECT_EQ(m.health().firewall_repairs, 1u + 3u + 1u);
  EXPECT_EQ(m.health().setup_ok, true);
  EXPECT_EQ(repaired(2).size(), 2u);
  destroy();

  // A sudo rule of before the check: refused once, not asked again.
  std::remove(fw.path("nft.table").c_str());
  const std::size_t lists = fw.lists();
  auto& again = make(nftables(60));
  fake_clock::advance(60);
  fake_clock::advance(60);
  EXPECT_EQ(fw.lists(), lists + 1);
  EXPECT_NE(again.health().last_check_error.find("a password is required"), std::string::npos)
      << again.health().last_check_error;
}

TEST_F(nftables_path_test, each_element_times_out_with_its_own_ban_or_never) {
  vornik::_settings s = nftables();
  s.escalation.factor = 2;
  s.escalation.max_minutes = 4000000;  // past nft's longest timeout
  auto* m = &make(s);
  idle();
  ASSERT_TRUE(m->ban("192.0.2.1"));
  fake_clock::advance(60);  // the sweep lifts it; the kernel dropped it
  ASSERT_TRUE(m->ban("192.0.2.1"));
  ASSERT_TRUE(m->ban_until_lifted("2001:db8::1"));
  // The 22nd offence: 2^21 minutes, past nft's longest timeout.
  for (int n = 0; n < 22; ++n) ASSERT_TRUE(m->ban("192.0.2.2"));
  const strings commands = fw.commands();
  ASSERT_EQ(commands.size(), 26u);
  EXPECT_EQ(commands[1], nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 60s }");
  EXPECT_EQ(commands[2], nft + "add element inet fenlock ban4 { 192.0.2.1 timeout 120s }");
  EXPECT_EQ(commands[3], nft + "add element inet fenlock ban6 { 2001:db8::1 }");
  EXPECT_EQ(commands[24], nft + "delete element inet fenlock ban4 { 192.0.2.2 } ; " +
                              "add element inet fenlock ban4 { 192.0.2.2 timeout 62914560s }");
  EXPECT_EQ(commands[25], nft + "delete element inet fenlock ban4 { 192.0.2.2 } ; " +
                              "add element inet fenlock ban4 { 192.0.2.2 }");
  destroy();
  fake_clock::set(t0 + 3600);
  m = &make(s);
  idle();
  const strings all = fw.commands();
  EXPECT_EQ(strings(all.begin() + 26, all.end()),
            (strings{setup, nft + "add element inet fenlock ban4 { 192.0.2.2 }",
                     nft + "add element inet fenlock ban6 { 2001:db8::1 }"}));
  ASSERT_TRUE(m->lift("2001:db8::1"));
  EXPECT_EQ(fw.commands().back(), nft + "delete element inet fenlock ban6 { 2001:db8::1 }");
}

// The element stays until the last ban of its address is lifted, whichever
// ban ends first.
TEST_F(nftables_path_test, lift_deletes_the_element_after_another_ban_of_it_was_swept) {
  auto& m = make(nftables());
  idle();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::set(t0 + 30);
  ASSERT_TRUE(m.ban("::ffff:192.0.2.1"));  // renews the element until t0 + 90
  fake_clock::advance(30);                 // t0 + 60: the sweep lifts the first
  EXPECT_EQ(m.bans().size(), 1u);
  EXPECT_TRUE(m.lift("::ffff:192.0.2.1"));
  EXPECT_EQ(fw.commands().back(), nft + "delete element inet fenlock ban4 { 192.0.2.1 }");
  EXPECT_EQ(read_file(db), "");
}

// One batch with an element of each family, one of the two commands refused:
// only the bans of that family fail.
TEST_F(nftables_path_test, a_refused_family_fails_only_its_own_bans_in_a_batch) {
  // By address, so that the busy command's own answer is not refused. Each
  // round has a list of its own and a busy address of its own, so that
  // nothing of the first round is renewed or awaited in the second.
  int round = 0;
  for (const std::string refused : {"2001:db8::1", "192.0.2.1"}) {
    SCOPED_TRACE(refused);
    ++round;
    vornik::_settings s = nftables(60);
    s.db_path = fw.path("bans" + std::to_string(round) + ".db");
    auto& m = make(s);
    idle();
    fw.delay("0.5");
    const std::string busy = "198.51.100." + std::to_string(round);
    for (int i = 0; i < 3; ++i) m.fail(busy);  // keeps the firewall thread busy
    fw.wait_for(nft + "add element inet fenlock ban4 { " + busy + " timeout 3600s }");
    fw.refuse_nft(refused, "Error: Could not process rule: Operation not permitted\n");
    auto v4 = std::async(std::launch::async, [&m] { return m.ban("192.0.2.1"); });
    auto v6 = std::async(std::launch::async, [&m] { return m.ban("2001:db8::1"); });
    EXPECT_EQ(v4.get(), refused != "192.0.2.1");
    EXPECT_EQ(v6.get(), refused != "2001:db8::1");
    EXPECT_EQ(m.health().bans_failed, 1u) << testing::PrintToString(fw.commands());
    fw.refuse_nft("", "");
    fw.delay("0");
    destroy();
  }
}

// A batch of thousands of elements goes in one command per lane, run side by
// side, each element in exactly one of them; a refused command fails its own
// bans alone.
TEST_F(nftables_path_test, a_large_batch_runs_its_commands_side_by_side_each_failing_alone) {
  vornik::_settings s = nftables(60);
  s.prefix56_limit = s.prefix48_limit = 0;  // 768 failures in each /56: no wider ban here
  auto& m = make(s);
  idle();
  // Each command takes a second: the bans below are all decided while the
  // first one's runs, so that they make one batch, and the commands of
  // that batch run one after the other or together, never by chance.
  fw.delay("1");
  for (int i = 0; i < 3; ++i) m.fail("198.51.100.1");
  fw.wait_for(nft + "add element inet fenlock ban4 { 198.51.100.1 timeout 3600s }");
  std::vector<std::string> addresses;
  for (int i = 1; i <= 3000; ++i) {
    char ip[40];
    std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", 0x100 + (i >> 8),
                  0x100 + (i & 0xff));  // a /64 each
    addresses.push_back(ip);
  }
  fw.refuse_nft(" " + addresses[1500] + " timeout",
                "Error: Could not process rule: Operation not permitted\n");
  for (const std::string& ip : addresses) {
    for (int k = 0; k < 3; ++k) m.fail(ip);
  }
  idle();
  const strings commands = fw.commands();
  ASSERT_EQ(commands.size(), 5u) << "setup, the first ban, three parts of a thousand";
  std::map<std::string, int> added;
  for (std::size_t i = 2; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    ASSERT_EQ(c.rfind(nft + "add element inet fenlock ban6 { ", 0), 0u) << c;
    std::size_t elements = 0;
    for (std::size_t at = c.find(" timeout "); at != std::string::npos;
         at = c.find(" timeout ", at + 1)) {
      const std::size_t begin = c.rfind(' ', at - 1) + 1;
      ++added[c.substr(begin, at - begin)];
      ++elements;
    }
    EXPECT_EQ(elements, 1000u);
  }
  ASSERT_EQ(added.size(), addresses.size());
  for (const std::string& ip : addresses) EXPECT_EQ(added[ip], 1) << ip;
  EXPECT_FALSE(fw.overlaps().empty()) << "the parts ran one after the other";
  const vornik::_health h = m.health();
  EXPECT_EQ(h.bans, 3001u);
  EXPECT_EQ(h.bans_failed, 1000u);
  EXPECT_TRUE(m.is_banned(addresses[0]));
  fw.refuse_nft("", "");
  fw.delay("0");
}

// A command of a large batch that throws (as one that cannot start for want
// of memory would) fails its own thousand bans alone: the other parts' are
// in place, and the manager goes on.
TEST_F(nftables_path_test, a_command_of_a_large_batch_that_throws_fails_its_own_bans_alone) {
  vornik::_settings s = nftables(60);
  s.prefix56_limit = s.prefix48_limit = 0;
  auto& m = make(s);
  idle();
  fw.delay("1");  // the bans below are decided while the first one's command runs
  for (int i = 0; i < 3; ++i) m.fail("198.51.100.1");
  fw.wait_for(nft + "add element inet fenlock ban4 { 198.51.100.1 timeout 3600s }");
  test_command_limit::throw_once();  // one of the next batch's three commands
  for (int i = 1; i <= 3000; ++i) {
    char ip[40];
    std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", 0x100 + (i >> 8), 0x100 + (i & 0xff));
    for (int k = 0; k < 3; ++k) m.fail(ip);
  }
  idle();
  EXPECT_EQ(fw.commands().size(), 4u) << "setup, the first ban, two parts of a thousand";
  const vornik::_health h = m.health();
  EXPECT_EQ(h.bans, 3001u);
  EXPECT_EQ(h.bans_failed, 1000u);
  EXPECT_NE(h.last_failure.text.find("a command made to throw by the test"), std::string::npos)
      << h.last_failure.text;
  EXPECT_TRUE(m.ban("192.0.2.77")) << "the manager goes on";
  fw.delay("0");
}

TEST_F(nftables_path_test, setup_file_must_be_an_absolute_path_without_spaces) {
  for (const char* path : {"fenlock.nft", "/etc/fenlock/my file.nft", ""}) {
    auto s = nftables();
    s.db_path = db;
    s.nft_setup = path;
    EXPECT_THROW(vornik::fenlock{s}, std::invalid_argument) << path;
  }
}

}  // namespace

namespace {

// Waits, 10 s at most, until `done` holds.
template <typename Done>
bool within_ten_seconds(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// How many of `commands` are `command`.
std::size_t count_of(const strings& commands, const std::string& command) {
  return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), command));
}

// The listener, on the monitor's lines: the library's own deletion of an
// element (a lift) is no one else's; after it and a new ban of the address,
// a second deletion is another's and is repaired; a burst of over 10,000
// deletions of others is found by listing the table once; and a monitor
// that ends is started again, each restart counted.
TEST_F(nftables_path_test, the_listener_repairs_only_others_deletions_and_counts_its_restarts) {
  const int monitor = fw.open_monitor();
  ASSERT_GE(monitor, 0);
  auto& m = make(nftables(60));
  ASSERT_TRUE(within_ten_seconds([&] { return m.health().firewall_listener_up; }));
  const std::string add = nft + "add element inet fenlock ban4 { 192.0.2.5 timeout 3600s }";
  const std::string deleted = "delete element inet fenlock ban4 { 192.0.2.5 }\n";
  ASSERT_TRUE(m.ban("192.0.2.5"));
  ASSERT_TRUE(m.lift("192.0.2.5"));
  fake_firewall::monitor_says(monitor, deleted);  // the lift's own
  ASSERT_TRUE(m.ban("192.0.2.5"));
  const std::size_t repairs = m.health().firewall_repairs;
  EXPECT_EQ(count_of(fw.commands(), add), 2u) << "the lift's own deletion was repaired";
  fake_firewall::monitor_says(monitor, deleted);  // another's
  EXPECT_TRUE(within_ten_seconds([&] { return count_of(fw.commands(), add) == 3; }))
      << "another's deletion after a lift and a ban was not repaired";
  EXPECT_TRUE(within_ten_seconds([&] { return m.health().firewall_repairs == repairs + 1; }));

  // Over 10,000 deletions in one burst: one listing of the table.
  fw.set_table(listing({"192.0.2.5"}));
  const std::size_t lists = fw.lists();
  std::string burst;
  for (int i = 1; i <= 10001; ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "delete element inet fenlock ban6 { 2001:db8:e::%x }\n", i);
    burst += text;
  }
  fake_firewall::monitor_says(monitor, burst);
  EXPECT_TRUE(within_ten_seconds([&] { return fw.lists() == lists + 1; }))
      << "the burst was not checked against the table";

  // Ended: started again a second later, and counted once.
  EXPECT_EQ(m.health().firewall_listener_restarts, 0u);
  fake_firewall::monitor_says(monitor, "end\n");
  EXPECT_TRUE(within_ten_seconds([&] { return fw.monitors() == 2; }));
  EXPECT_TRUE(within_ten_seconds([&] { return m.health().firewall_listener_up; }));
  EXPECT_EQ(m.health().firewall_listener_restarts, 1u);
  destroy();
  ::close(monitor);
}

}  // namespace
