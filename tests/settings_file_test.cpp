// The settings file: every key read and written back, the example file's
// values the library's own defaults, and each kind of fault told with its
// file, line and key.
#include "fenlock/settings_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "fenlock/fenlock.hpp"
#include "support/fake_firewall.hpp"

namespace {

// Each test runs on a fixture of its own and so in a folder of its own. Both helpers write one
// fixed name in it, so within a test a later call replaces the text of an earlier one.
class settings_file_test : public ::testing::Test {
 protected:
  // The settings text in a file of the test's own; its path.
  std::string file_of(const std::string& text) {
    const std::string path = folder.path("fenlock.toml");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anybody is given its path.
    std::ofstream(path) << text;
    return path;
  }

  // What load_settings says of `text`; empty when it is taken.
  std::string faults_of(const std::string& text) {
    try {
      vornik::load_settings(file_of(text));
      return {};
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  }

  fake_firewall folder;  // only for its folder
};

// Every member set away from its default, the fleet's password as a file.
vornik::_settings every_member_changed() {
  // A new member belongs here too: one left at its default would come back equal even if its key
  // were neither written nor read. The values must also pass the loader's checks together.
  vornik::_settings s;
  s.ban_minutes = 90;
  s.window_minutes = 15;
  s.limit = 7;
  // The quotes and the backslash have a meaning inside a TOML text, so this path comes back whole
  // only if the writer escapes them.
  s.db_path = "/var/lib/fenlock/bans with \"quotes\" and \\";
  s.db_group = "adm";
  s.ipv6_prefix = 56;
  s.ipv4_prefix = 24;
  s.prefix_limit = 40;
  s.prefix56_limit = 300;
  s.prefix48_limit = 0;
  s.widen_at = 0;
  // Above 4294967295, the most that 32 bits hold: cut to 32 bits anywhere on the way it would come
  // back as 705032704.
  s.failure_records = 5000000000;
  s.stop_seconds = 2.5;
  s.never_ban = {"192.0.2.0/24", "2001:db8::/32"};
  s.firewall = vornik::_firewall_path::nftables;
  s.dry_run = true;
  s.nft_setup = "/etc/fenlock/fenlock-forward.nft";
  s.check_firewall = false;
  s.control_socket = "/run/fenlock/control.sock";
  s.control_mode = 0640;
  s.control_group = "fenlock-admin";
  s.escalation.factor = 1.5;
  s.escalation.max_minutes = 2000;
  s.escalation.permanent_from = 6;
  s.escalation.jitter = 0.1;
  s.escalation.memory_days = 7;
  s.fleet.enabled = true;
  s.fleet.host = "192.0.2.7";
  s.fleet.port = 6380;
  s.fleet.unix_socket = "/run/redis/redis.sock";
  s.fleet.username = "fenlock";
  s.fleet.password_file = "/etc/fenlock/redis-password";
  // One of each form the loader takes: a host with its port, an IPv6 address in brackets with its
  // port, and the absolute path of a socket. They are refused unless master_name is set too.
  s.fleet.sentinels = {"192.0.2.10:26379", "[2001:db8::10]:26379", "/run/sentinel/s.sock"};
  s.fleet.master_name = "bans";
  s.fleet.sentinel_username = "fenlock-sentinel";
  s.fleet.sentinel_password_file = "/etc/fenlock/sentinel-password";
  s.fleet.masters = {"192.0.2.0/28", "2001:db8::10"};
  s.fleet.secret_file = "/etc/fenlock/fleet-secret";
  s.fleet.prefix = "web:";
  s.fleet.count_failures = false;
  s.fleet.most_bans_per_minute = 50;
  return s;
}

TEST_F(settings_file_test, every_key_written_is_read_back_as_the_same_settings) {
  const vornik::_settings s = every_member_changed();
  const std::string text = vornik::settings_text(s);
  const vornik::_settings read = vornik::load_settings(file_of(text));
  EXPECT_EQ(vornik::settings_text(read), text);
  // A few members by hand, so that a key the writer and the reader both
  // left out cannot pass.
  EXPECT_EQ(read.ban_minutes, 90u);
  EXPECT_EQ(read.db_path, s.db_path);
  EXPECT_EQ(read.failure_records, 5000000000u);
  EXPECT_EQ(read.never_ban, s.never_ban);
  EXPECT_EQ(read.firewall, vornik::_firewall_path::nftables);
  EXPECT_EQ(read.control_mode, 0640u);
  EXPECT_DOUBLE_EQ(read.escalation.jitter, 0.1);
  EXPECT_EQ(read.fleet.port, 6380);
  EXPECT_EQ(read.fleet.password_file, "/etc/fenlock/redis-password");
  EXPECT_TRUE(read.fleet.password.empty()) << "the file's path, never its text, is read";
  EXPECT_FALSE(read.fleet.count_failures);
  EXPECT_EQ(read.fleet.sentinels, s.fleet.sentinels);
  EXPECT_EQ(read.fleet.master_name, "bans");
  EXPECT_EQ(read.fleet.masters, s.fleet.masters);
}

TEST_F(settings_file_test, the_example_file_holds_the_defaults_and_a_missing_key_keeps_its_own) {
  vornik::_settings defaults;
  // The example is expected to name these two paths; for the rest it must agree with a plain
  // _settings, so a default changed in the library has to be changed in the example as well.
  defaults.db_path = "/var/lib/fenlock/bans";
  defaults.control_socket = "/run/fenlock/control.sock";
  EXPECT_EQ(vornik::settings_text(vornik::load_settings(FENLOCK_EXAMPLE_SETTINGS)),
            vornik::settings_text(defaults));
  // limit stands before [fleet] because in TOML a key after a table's header belongs to that
  // table: further down it would be read as fleet.limit.
  const vornik::_settings few =
      vornik::load_settings(file_of("db_path = \"bans\"\nlimit = 3\n[fleet]\nport = 7000\n"));
  vornik::_settings expected;
  expected.db_path = "bans";
  expected.limit = 3;
  expected.fleet.port = 7000;
  EXPECT_EQ(vornik::settings_text(few), vornik::settings_text(expected));
}

TEST_F(settings_file_test, each_fault_is_told_with_its_file_line_and_key) {
  struct row {
    const char* text;
    const char* fault;  // after "FILE:"
  };
  const row rows[] = {
      {"db_path = \"b\"\nban_minute = 5\n", "2: ban_minute: unknown key"},
      {"db_path = \"b\"\n[fleet]\nhost = \"h\"\npasword = \"x\"\n",
       "4: fleet.pasword: unknown key"},
      {"db_path = \"b\"\n[fleet]\npassword = \"x\"\n", "3: fleet.password: unknown key"},
      {"db_path = \"b\"\n[firewal]\n", "2: firewal: unknown key"},
      {"db_path = \"b\"\nban_minutes = \"60\"\n", "2: ban_minutes: must be a whole number"},
      {"db_path = \"b\"\nlimit = -1\n", "2: limit: must be from 0 to 4294967295"},
      {"db_path = \"b\"\nban_minutes = 4294967296\n", "2: ban_minutes: must be from 0"},
      {"db_path = \"b\"\nipv6_prefix = 8\n", "2: ipv6_prefix: must be from 16 to 128"},
      {"db_path = \"b\"\nipv4_prefix = 33\n", "2: ipv4_prefix: must be from 8 to 32"},
      {"db_path = \"b\"\ncontrol_mode = 0o1777\n", "2: control_mode: must be from 0 to 511"},
      {"db_path = \"b\"\ndry_run = 1\n", "2: dry_run: must be true or false"},
      {"db_path = \"b\"\nstop_seconds = -1.0\n",
       "2: stop_seconds: must be a number from 0 to 86400"},
      {"db_path = \"b\"\nstop_seconds = 1e308\n",
       "2: stop_seconds: must be a number from 0 to 86400"},
      {"db_path = \"b\"\nfirewall = \"iptables\"\n",
       "2: firewall: must be \"ufw\" or \"nftables\""},
      {"db_path = \"b\"\nnever_ban = [\"192.0.2.0/24\",\n  \"192.0.2.300\"]\n",
       "3: never_ban: not an address or network: \"192.0.2.300\""},
      {"db_path = \"b\"\nnever_ban = \"192.0.2.0/24\"\n", "2: never_ban: must be a list of texts"},
      {"db_path = \"b\"\nnft_setup = \"fenlock.nft\"\n",
       "2: nft_setup: must be an absolute path without spaces"},
      {"db_path = \"b\"\ncontrol_socket = \"control.sock\"\n",
       "2: control_socket: must be an absolute path"},
      {"db_path = \"\"\n", "1: db_path: must not be empty"},
      {"limit = 3\n", " db_path: must be given"},  // on no line
      {"db_path = \"b\"\n[escalation]\nfactor = 0.5\n",
       "3: escalation.factor: must be a number of 1 or more"},
      {"db_path = \"b\"\n[escalation]\njitter = 1\n",
       "3: escalation.jitter: must be a number from 0 to under 1"},
      {"db_path = \"b\"\nban_minutes = 600\n[escalation]\nfactor = 2\nmax_minutes = 60\n",
       "5: escalation.max_minutes: must be ban_minutes (600) or more"},
      {"db_path = \"b\"\n[fleet]\nport = 0\n", "3: fleet.port: must be from 1 to 65535"},
      {"db_path = \"b\"\n[fleet]\nsecret_file = \"secret\"\n",
       "3: fleet.secret_file: must be an absolute path"},
      {"db_path = \"b\"\nfleet = 3\n", "2: fleet: must be a table"},
      {"db_path = \"b\"\n[fleet]\nmaster_name = \"m\"\nsentinels = [\"192.0.2.1\"]\n",
       "4: fleet.sentinels: 192.0.2.1: must be HOST:PORT or the absolute path of a socket"},
      {"db_path = \"b\"\n[fleet]\nmaster_name = \"m\"\nsentinels = [\"h:0\"]\n",
       "4: fleet.sentinels: h:0: its port must be from 1 to 65535"},
      {"db_path = \"b\"\n[fleet]\nmaster_name = \"m\"\nsentinels = [\"2001:db8::1:26379\"]\n",
       "4: fleet.sentinels: 2001:db8::1:26379: an IPv6 address goes in brackets"},
      {"db_path = \"b\"\n[fleet]\nmasters = [\"192.0.2.300\"]\n", "3: fleet.masters: "},
      {"db_path = \"b\"\n[fleet]\nsentinels = [\"h:26379\"]\n",
       "3: fleet.sentinels: needs fleet.master_name"},
      {"db_path = \"b\"\n[fleet]\nsentinel_password_file = \"p\"\n",
       "3: fleet.sentinel_password_file: must be an absolute path"},
      {"db_path = \"b\"\nlimit = = 3\n", "2: "},
  };
  for (const row& r : rows) {
    const std::string faults = faults_of(r.text);
    const std::string expected = folder.path("fenlock.toml") + ":" + r.fault;
    // rfind from position 0 can match only at the very start, so this asks whether the message
    // begins with the expected text. A row may therefore stop early, as "2: " does for the doubled
    // equals sign, and a further fault behind the first does not fail it.
    EXPECT_EQ(faults.rfind(expected, 0), 0u) << r.text << "\ngave: " << faults;
  }
}

// The longest escalated ban may be the first ban's own length: no faster
// growth than none, and no fault.
TEST_F(settings_file_test, a_max_minutes_equal_to_ban_minutes_loads_and_makes_a_manager) {
  // The ban list lies in the test's folder because a manager is really made from these settings,
  // and dry_run is on because a ban is then asked of it.
  const std::string text =
      "db_path = \"" + folder.path("bans") +
      "\"\ndry_run = true\nban_minutes = 600\n[escalation]\nfactor = 2\nmax_minutes = 600\n";
  EXPECT_EQ(faults_of(text), "");
  const vornik::_settings s = vornik::load_settings(file_of(text));
  EXPECT_EQ(s.escalation.max_minutes, 600u);
  vornik::fenlock made(s);
  EXPECT_TRUE(made.ban("192.0.2.90"));
}

TEST_F(settings_file_test, every_fault_of_a_file_is_told_at_once_and_a_missing_file_is_named) {
  const std::string path = file_of("db_path = \"b\"\nlimit = \"5\"\nban_minits = 3\n");
  try {
    vornik::load_settings(path);
    ADD_FAILURE() << "taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              path + ":2: limit: must be a whole number\n" + path + ":3: ban_minits: unknown key");
  }
  const std::string missing = folder.path("none.toml");
  try {
    vornik::load_settings(missing);
    ADD_FAILURE() << "taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "settings file " + missing + ": cannot be read: No such file or directory");
  }
}

// What the settings steer (never_ban among them) is read only from a file
// no other user could have changed, of a bounded size, never waited on.
TEST_F(settings_file_test, a_file_another_user_could_change_or_no_regular_file_is_refused) {
  // Takes a path where faults_of takes a text, so that the mode and the owner set beforehand, or a
  // path that is no regular file, reach the loader unchanged.
  const auto refusal = [](const std::string& path) {
    try {
      vornik::load_settings(path);
      return std::string("taken");
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  const std::string open = file_of("db_path = \"b\"\nnever_ban = [\"0.0.0.0/0\", \"::/0\"]\n");
  // Set by chmod because the umask usually takes these write bits away when a file is created.
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  EXPECT_NE(refusal(open).find("writable by its group or by others"), std::string::npos);
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  EXPECT_EQ(refusal(open), "taken");
  // Giving a file to another user takes root's rights, so other users skip this step. The mode is
  // still 0644, which leaves the owner as the ground for refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);  // nobody's
    EXPECT_NE(refusal(open).find("owned by another user"), std::string::npos);
  }
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here: a loader
  // that opened it plainly would hang the test.
  const std::string fifo = folder.path("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(refusal(fifo).find("not a regular file"), std::string::npos);  // at once
  // Reading this device never meets an end, so it has to be refused by its kind and not after its
  // content is read.
  EXPECT_NE(refusal("/dev/zero").find("not a regular file"), std::string::npos);
  const std::string large = folder.path("large.toml");
  // The long line is a TOML comment, so only the size can be at fault: 14 bytes, then 1048576,
  // then a newline make 1048591, which is 15 over the bound.
  std::ofstream(large) << "db_path = \"b\"\n" << std::string(1 << 20, '#') << '\n';
  EXPECT_NE(refusal(large).find("larger than 1048576 bytes"), std::string::npos);
}

}  // namespace
