// The Prometheus text: each metric reads its own count, the format passes
// promtool's check, and the counts move as a manager bans and lifts; with
// the fake firewall tool and the test clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "fenlock/fenlock.hpp"
#include "metrics.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

// The samples of `text`, by name; and a test failure for a sample without
// its HELP and TYPE lines just before it, or a counter not named "_total".
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string help, type, line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("# HELP ", 0) == 0) {
      help = line;
      continue;
    }
    if (line.rfind("# TYPE ", 0) == 0) {
      type = line;
      continue;
    }
    // The name ends at the first space, and what follows is kept as text, so the tests also pin
    // how a number is written.
    const std::size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    // The space after the name makes the match exact: help for fenlock_bans_total does not pass
    // for a sample named fenlock_bans. An empty help fails too.
    EXPECT_EQ(help.rfind("# HELP " + name + " ", 0), 0u) << line;
    EXPECT_TRUE(type == "# TYPE " + name + " counter" || type == "# TYPE " + name + " gauge")
        << line;
    // " counter" is 8 characters long. The size check comes first because the subtraction would
    // wrap round on a shorter type, such as one that was cleared.
    if (type.size() > 8 && type.compare(type.size() - 8, 8, " counter") == 0) {
      EXPECT_EQ(name.compare(name.size() - 6, 6, "_total"), 0) << name;
    }
    // emplace leaves an existing entry alone and returns false, so a name that comes twice fails
    // here instead of hiding behind the first value.
    EXPECT_TRUE(out.emplace(name, line.substr(space + 1)).second) << "twice: " << name;
    // Clearing both makes each sample bring its own HELP and TYPE lines; otherwise a sample
    // without them could be checked against those of the sample before it.
    help.clear();
    type.clear();
  }
  return out;
}

// Gives the counts distinct values, renders the struct once and compares every sample with the
// text expected for it. A metric wired to the wrong count shows that count's number, which tells
// which field it read.
TEST(metrics_test, each_metric_reads_its_own_count_of_health) {
  vornik::_health h;
  std::uint64_t n = 0;
  // The place in this list is the value: failures_counted gets 1, bans gets 3 and
  // firewall_listener_restarts, the last, gets 40. The expected numbers below follow this order,
  // so a field put in the middle shifts all those after it; a new one is best added at the end.
  for (std::uint64_t* count : {&h.failures_counted,
                               &h.fails_refused,
                               &h.bans,
                               &h.bans_failed,
                               &h.bans_left_to_operator,
                               &h.prefix_bans,
                               &h.bans_repeat_offence,
                               &h.lifts,
                               &h.lifts_failed,
                               &h.failure_records_evicted,
                               &h.file_writes_failed,
                               &h.event_errors,
                               &h.setups,
                               &h.setups_failed,
                               &h.fleet_bans_applied,
                               &h.fleet_dropped,
                               &h.fleet_refused,
                               &h.fleet_never_ban,
                               &h.fleet_restored,
                               &h.control_requests,
                               &h.control_refused,
                               &h.nft_dropped_packets,
                               &h.nft_dropped_bytes,
                               &h.bans_listed,
                               &h.bans_permanent,
                               &h.pending,
                               &h.failure_records,
                               &h.control_accept_failed,
                               &h.events_dropped,
                               &h.bans_held,
                               &h.offences_forgotten,
                               &h.journal_records_skipped,
                               &h.firewall_checks,
                               &h.firewall_repairs,
                               &h.bans_enforced,
                               &h.fleet_switches,
                               &h.fleet_sentinels_skipped,
                               &h.nft_helper_restarts,
                               &h.fleet_lifts_applied,
                               &h.firewall_listener_restarts}) {
    *count = ++n;
  }
  // Seconds held as a fraction are written with three decimals, so this one is expected as
  // "2.500".
  h.oldest_pending_seconds = 2.5;
  // Flags are written as 0 or 1. This one and setup_ok are false and the others set here are true,
  // so both forms are seen.
  h.last_command_ok = false;
  h.firewall_inactive = true;
  h.file_behind = true;
  h.dry_run = true;
  h.fleet_up = true;
  // The four times lie 60 seconds apart, so that one read in place of another shows, and they are
  // expected as whole seconds with all their digits.
  h.fleet_down_since = 1700000000;
  h.last_drift = 1700000060;
  h.setup_ok = false;
  h.nft_helper_up = true;
  h.firewall_listener_up = true;
  h.fleet_last_switch = 1700000120;
  h.last_failure.time = 1700000180;
  h.last_failure.timed_out = true;
  // Keyed by name, so the order of the metrics in the text does not matter. A new metric needs an
  // entry here, as the comparison is of the whole map.
  const std::map<std::string, std::string> expected = {
      {"fenlock_failures_total", "1"},
      {"fenlock_failures_refused_total", "2"},
      {"fenlock_bans_total", "3"},
      {"fenlock_bans_failed_total", "4"},
      {"fenlock_bans_left_to_operator_total", "5"},
      {"fenlock_prefix_bans_total", "6"},
      {"fenlock_bans_repeat_offence_total", "7"},
      {"fenlock_lifts_total", "8"},
      {"fenlock_lifts_failed_total", "9"},
      {"fenlock_failure_records_evicted_total", "10"},
      {"fenlock_file_writes_failed_total", "11"},
      {"fenlock_event_errors_total", "12"},
      {"fenlock_setups_total", "13"},
      {"fenlock_setups_failed_total", "14"},
      {"fenlock_fleet_bans_applied_total", "15"},
      {"fenlock_fleet_dropped_total", "16"},
      {"fenlock_fleet_refused_total", "17"},
      {"fenlock_fleet_never_ban_total", "18"},
      {"fenlock_fleet_restored_total", "19"},
      {"fenlock_control_requests_total", "20"},
      {"fenlock_control_refused_total", "21"},
      {"fenlock_nft_dropped_packets_total", "22"},
      {"fenlock_nft_dropped_bytes_total", "23"},
      {"fenlock_bans_listed", "24"},
      {"fenlock_bans_permanent", "25"},
      {"fenlock_bans_pending", "26"},
      {"fenlock_failure_records", "27"},
      {"fenlock_control_accept_failed_total", "28"},
      {"fenlock_events_dropped_total", "29"},
      {"fenlock_bans_held", "30"},
      {"fenlock_offences_forgotten_total", "31"},
      {"fenlock_journal_records_skipped_total", "32"},
      {"fenlock_firewall_checks_total", "33"},
      {"fenlock_firewall_repairs_total", "34"},
      {"fenlock_bans_enforced", "35"},
      {"fenlock_fleet_switches_total", "36"},
      {"fenlock_fleet_sentinels_skipped_total", "37"},
      {"fenlock_nft_helper_restarts_total", "38"},
      {"fenlock_fleet_lifts_applied_total", "39"},
      {"fenlock_firewall_listener_restarts_total", "40"},
      {"fenlock_firewall_listener_up", "1"},
      {"fenlock_fleet_last_switch_seconds", "1700000120"},
      {"fenlock_last_failure_time_seconds", "1700000180"},
      {"fenlock_last_failure_timed_out", "1"},
      {"fenlock_nft_helper_up", "1"},
      {"fenlock_last_drift_seconds", "1700000060"},
      {"fenlock_setup_ok", "0"},
      {"fenlock_oldest_pending_seconds", "2.500"},
      {"fenlock_last_command_ok", "0"},
      {"fenlock_firewall_inactive", "1"},
      {"fenlock_file_behind", "1"},
      {"fenlock_dry_run", "1"},
      {"fenlock_fleet_up", "1"},
      {"fenlock_fleet_down_since_seconds", "1700000000"},
  };
  // A metric that is missing, extra or renamed fails here as well as one with a wrong value, while
  // samples() checks the HELP and TYPE lines on the way.
  EXPECT_EQ(samples(vornik::internal::metrics_text(h)), expected);
}

// promtool (Debian's prometheus package) parses the text and lints its
// names, help and types.
TEST(metrics_test, promtool_finds_nothing_to_fix) {
  // The shell's own lookup tells whether the tool is there: a status other than 0 means it was not
  // found.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    const char* ci = std::getenv("CI");
    // Where CI is "true" a missing tool is a failure, so the check cannot drop out unnoticed;
    // elsewhere the test is only skipped. Both macros return from the test, so nothing below runs
    // without the tool.
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "promtool is not installed";
    GTEST_SKIP() << "promtool is not installed";
  }
  fake_firewall folder;  // only for its folder
  vornik::_health h;
  h.bans = 3;
  h.oldest_pending_seconds = 0.25;
  write_file(folder.path("metrics.prom"), vornik::internal::metrics_text(h));
  // The text goes in on standard input. The redirection of stderr comes after that of stdout, so
  // both end up in promtool.out.
  const std::string run = "promtool check metrics <" + folder.path("metrics.prom") + " >" +
                          folder.path("promtool.out") + " 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0) << read_file(folder.path("promtool.out"));
  // Any output fails the test, even with an exit status of 0, so a mere remark from the tool
  // counts too.
  EXPECT_EQ(read_file(folder.path("promtool.out")), "");
}

// GoogleTest does not let one suite mix TEST and TEST_F, so the test that needs the manager
// fixture gets a suite name apart from metrics_test.
class metrics_manager_test : public manager_test {};

// Drives a real manager through a ban and a lift and reads its metrics after each, to tell the
// totals, which only grow, from the gauges, which fall again.
TEST_F(metrics_manager_test, metrics_move_as_the_manager_counts_bans_and_lifts) {
  auto& m = make(3);
  // The third failure reaches the limit of 3 and gives the one ban expected below; the single
  // failure of the next address stays a count.
  for (int n = 0; n < 3; ++n) m.fail("192.0.2.7");
  m.fail("2001:db8::1");
  m.fail("not an address");
  // The ban has to be carried out before the metrics are read, or the ban counts could still be
  // behind.
  idle();
  std::map<std::string, std::string> s = samples(m.metrics());
  // Three failures and one make 4; the text that is no address goes to the refused count alone.
  EXPECT_EQ(s["fenlock_failures_total"], "4");
  EXPECT_EQ(s["fenlock_failures_refused_total"], "1");
  EXPECT_EQ(s["fenlock_bans_total"], "1");
  EXPECT_EQ(s["fenlock_bans_listed"], "1");
  // The banned address adds nothing to these four: its failures are no longer held once it is
  // banned.
  EXPECT_EQ(s["fenlock_failure_records"], "4") << "2001:db8::1, its /64, /56 and /48";
  EXPECT_TRUE(m.lift("192.0.2.7"));
  // The map is a snapshot, so it has to be read again after the lift. There is no idle() between:
  // the lift must already be counted when lift() returns.
  s = samples(m.metrics());
  EXPECT_EQ(s["fenlock_lifts_total"], "1");
  EXPECT_EQ(s["fenlock_bans_listed"], "0");
  // The lift takes the address off the list but does not take back the ban already counted.
  EXPECT_EQ(s["fenlock_bans_total"], "1");
}

}  // namespace
