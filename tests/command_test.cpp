// The fenlock command: each verb against a running manager, its exit
// statuses, and a ban-list file read offline; with the fake firewall tool
// and the test clock (the manager's; the command reads the real one).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "fenlock/fenlock.hpp"
#include "journal.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

// Runs the built command as a separate process through the shell and compares its exit status,
// output and error text with what is expected. For the live verbs a manager runs inside the test
// process, and the command reaches it over a control socket in the fixture's directory. The other
// tests need no manager: they write settings, logs, jail files or a ban list with its journal to
// disk and let the command read them. Because the manager's clock stands near 1700000000 while the
// command reads the real time, bans with an end are listed with 0 seconds left.
struct outcome {
  int status;
  std::string out, err;
};

// Adds the shell call and a manager with a control socket to the common fixture. A test that works
// offline uses run() and never calls start().
class command_test : public manager_test {
 protected:
  // Runs the command with `args` (the test's own words, no quoting needed).
  outcome run(const std::string& args) {
    // The two streams go to separate files, so a test can tell a result from a complaint, and the
    // empty input keeps the command from waiting for a terminal. Every run overwrites both files;
    // the outcome holds copies of their text.
    const std::string line = std::string(FENLOCK_COMMAND) + " " + args + " >" + fw.path("out") +
                             " 2>" + fw.path("err") + " </dev/null";
    const int status = std::system(line.c_str());
    // A command that did not exit normally, for instance one ended by a signal, gives -1, which
    // equals none of the expected statuses.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(fw.path("out")),
            read_file(fw.path("err"))};
  }
  vornik::fenlock& start() {
    vornik::_settings s;
    // One minute is the length of a ban made without --minutes, which the list test below relies
    // on.
    s.ban_minutes = 1;
    s.limit = 3;
    s.control_socket = socket;
    return make(s);
  }
  const std::string socket = fw.path("control.sock");
};

TEST_F(command_test, each_verb_lists_bans_lifts_and_tells_the_manager_state) {
  auto& m = start();
  // Ends in a space so that a verb can be appended; the list call further down puts the verb first
  // to show that either order works.
  const std::string on = "--socket " + socket + " ";
  outcome o = run(on + "ban 192.0.2.7 --minutes 90");
  EXPECT_EQ(o.status, 0) << o.err;
  // A ban that succeeds says nothing on either stream.
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_TRUE(m.is_banned("192.0.2.7"));
  EXPECT_EQ(run(on + "ban 2001:db8:1:2::/64").status, 0);
  o = run(on + "list --json");
  EXPECT_EQ(o.status, 0) << o.err;
  // The first ban was given 90 minutes: 1700000000 + 5400 = 1700005400. The network took the
  // manager's one minute and ends 60 seconds after its start.
  EXPECT_EQ(o.out,
            "[\n  {\"ip\": \"192.0.2.7\", \"start\": 1700000000, \"end\": 1700005400, "
            "\"left_seconds\": 0, \"offence\": 0},\n  {\"ip\": \"2001:db8:1:2::/64\", \"start\": "
            "1700000000, \"end\": 1700000060, \"left_seconds\": 0, \"offence\": 0}\n]\n");
  // The same two bans as text for a reader: 22:13:20 plus 90 minutes is 23:43:20.
  o = run("list " + on);
  EXPECT_EQ(o.out,
            "192.0.2.7  2023-11-14T22:13:20Z  2023-11-14T23:43:20Z  0s  offence 0\n"
            "2001:db8:1:2::/64  2023-11-14T22:13:20Z  2023-11-14T22:14:20Z  0s  offence 0\n"
            "2 bans\n");
  o = run(on + "status");
  EXPECT_EQ(o.status, 0) << o.err;
  // Each expected piece ends with its line break, so "bans made: 2" cannot be satisfied by 20 or
  // more.
  for (const char* line : {"firewall path: ufw\n", "dry run (no command runs): no\n",
                           "bans listed: 2\n", "bans made: 2\n", "fleet link: none\n",
                           "checks of the firewall: 0\n", "repairs made by checks: 0\n",
                           "last time a check found the firewall not as listed: never\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << " in " << o.out;
  }
  // Before the first check, nothing is claimed of what is in force.
  EXPECT_EQ(o.out.find("bans in force at the last check"), std::string::npos) << o.out;
  o = run(on + "metrics");
  EXPECT_NE(o.out.find("\nfenlock_bans_total 2\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - 1), "\n");
  EXPECT_EQ(run(on + "lift 192.0.2.7").status, 0);
  EXPECT_FALSE(m.is_banned("192.0.2.7"));
  // The first lift removed the ban, so the second finds none: a refusal by the manager is status
  // 1, apart from the usage and connection statuses tested below.
  o = run(on + "lift 192.0.2.7");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "fenlock: 192.0.2.7 has no ban of its own in the list\n");
  EXPECT_EQ(o.out, "");
}

// No manager is started. Rows with status 2 are turned down for their words alone; the last two
// are well formed and give 3, because the socket or the ban-list file is not there.
TEST_F(command_test, usage_errors_and_an_unreachable_manager_have_their_own_exit_status) {
  struct row {
    std::string args;
    int status;
    std::string err;  // its start
  };
  for (const row& r : {
           row{"", 2,
               "fenlock: which: list, ban, lift, status, metrics, check, check-config, "
               "test-rule or import-jails?"},
           row{"test-rule sshd", 2, "fenlock: test-rule takes a rule and a log"},
           row{"import-jails", 2, "fenlock: import-jails takes one jail file"},
           row{"check-config", 2, "fenlock: check-config takes one file"},
           row{"ban", 2, "fenlock: not a command: ban"},
           row{"ban 192.0.2.1 --minutes 0", 2, "fenlock: --minutes takes 1 to 5270400"},
           row{"lift 192.0.2.1 --minutes 5", 2, "fenlock: --minutes is for ban alone"},
           row{"check --minutes 5", 2, "fenlock: --minutes is for ban alone"},
           row{"status --file x", 2, "fenlock: --file is for list and check alone"},
           row{"status --firewall nftables", 2,
               "fenlock: --firewall, --setup and --helper are for check alone"},
           row{"check --firewall iptables", 2, "fenlock: --firewall takes ufw or nftables"},
           row{"list --colour", 2, "fenlock: no such option: --colour"},
           row{"list --socket " + fw.path("none.sock"), 3,
               "fenlock: cannot reach the manager at " + fw.path("none.sock") +
                   ": No such file or directory"},
           row{"list --file " + fw.path("missing.db"), 3,
               "fenlock: no ban-list file at " + fw.path("missing.db")},
       }) {
    const outcome o = run(r.args);
    EXPECT_EQ(o.status, r.status) << r.args << ": " << o.err;
    EXPECT_EQ(o.err.substr(0, r.err.size()), r.err) << r.args;
    // The only line break is the last character. Empty text would pass here, as npos equals 0 - 1
    // in an unsigned size, but the check of the start above already fails for it.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
  }
  const outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 looks only at the very start, so this is a starts-with test; the same
  // form is used throughout the file.
  EXPECT_EQ(help.out.rfind("NAME\n    fenlock - ", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("EXIT STATUS"), std::string::npos);
}

#ifdef FENLOCK_WITH_FLEET
// A fleet link that cannot come up: status says since when and why.
TEST_F(command_test, status_tells_why_the_fleet_link_is_down) {
  // Builds its own settings, since start() sets up no fleet link.
  vornik::_settings s;
  s.control_socket = socket;
  s.fleet.enabled = true;
  // Nothing listens at this path, so each attempt to connect fails without a Redis server being
  // needed.
  s.fleet.unix_socket = fw.path("no-redis.sock");
  auto& m = make(s);
  // The link is found down some time after the manager is made. This polls in real time for up to
  // 500 times 10 ms, about 5 seconds, and stops as soon as the time of the fault is set.
  for (int i = 0; i < 500 && m.health().fleet_down_since == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const outcome o = run("--socket " + socket + " status");
  EXPECT_EQ(o.status, 0) << o.err;
  // Starts with the colon that follows the time in the status line. The health text has no such
  // prefix, hence substr(2) below, and the system's own reason after the last colon is left open.
  const std::string why = ": cannot reach Redis at " + fw.path("no-redis.sock") + ": ";
  EXPECT_NE(o.out.find("fleet link: down since "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(why), std::string::npos) << o.out;
  EXPECT_NE(m.health().fleet_down_reason.find(why.substr(2)), std::string::npos);
}
#endif

// A helper that sudo does not start: check names that, not a table that
// may well be there.
TEST_F(command_test, check_through_a_helper_sudo_refuses_names_the_refusal_not_the_table) {
  const std::string dir = fw.path("refusing");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  write_file(dir + "/sudo", R"(#!/bin/sh
case "$*" in *"-l "*) exit 0 ;; esac
echo "sudo: unable to resolve host h1: Name or service not known" >&2
echo "sudo: a password is required" >&2
exit 1
)");
  // Without the execute bit the shell's search would pass over this file and go on to a real sudo.
  ASSERT_EQ(::chmod((dir + "/sudo").c_str(), 0755), 0);
  // Written out instead of using run(), because the changed PATH has to stand before the command
  // and both streams are wanted in one file.
  const std::string line = "PATH=" + dir + ":$PATH " + FENLOCK_COMMAND +
                           " check --firewall nftables --helper /usr/libexec/fenlock/"
                           "fenlock-nft-helper --setup /etc/fenlock/fenlock.nft >" +
                           fw.path("out") + " 2>&1 </dev/null";
  const int status = std::system(line.c_str());
  const std::string out = read_file(fw.path("out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  // The two lines of the script's error output come back joined by a semicolon in one fix line.
  EXPECT_NE(out.find("FAULT  the nft helper starts and answers\n"
                     "       fix: see what it or sudo said: sudo: unable to resolve host h1: Name "
                     "or service not known; sudo: a password is required\n"),
            std::string::npos)
      << out;
  // With the helper not started nothing is known of the table, so the report must not mention it.
  EXPECT_EQ(out.find("the table inet fenlock"), std::string::npos) << out;
}

#ifdef FENLOCK_WITH_SETTINGS_FILE  // a build without the reader has no settings file
// check-config prints the settings in effect or the file's faults; --config
// takes the control socket from the file.
TEST_F(command_test, check_config_prints_the_settings_or_the_faults_and_config_names_the_socket) {
  const std::string file = fw.path("fenlock.toml");
  write_file(file, "db_path = \"/var/lib/fenlock/bans\"\nlimit = 3\ncontrol_socket = \"" +
                       fw.path("none.sock") + "\"\n");
  outcome o = run("check-config " + file);
  EXPECT_EQ(o.status, 0) << o.err;
  // Only the limit of 3 comes from the file; 60 and 10 are defaults, which shows that the settings
  // in effect are printed and not just the file's own.
  EXPECT_EQ(o.out.rfind("ban_minutes = 60\nwindow_minutes = 10\nlimit = 3\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\n[fleet]\nenabled = false\n"), std::string::npos) << o.out;
  // No --socket is given, so the path in the error can only have come from control_socket in the
  // file.
  o = run("--config " + file + " list");
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err.rfind("fenlock: cannot reach the manager at " + fw.path("none.sock"), 0), 0u)
      << o.err;
  write_file(file, "db_path = \"b\"\nlimit = \"3\"\n");
  o = run("check-config " + file);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, file + ":2: limit: must be a whole number\n");
  // With a fault in the file no settings are printed, so nobody can mistake part of them for the
  // whole.
  EXPECT_EQ(o.out, "");
  // Sentinels that ask for no password: taken, and warned of.
  write_file(file,
             "db_path = \"b\"\n[fleet]\nenabled = true\nsentinels = [\"192.0.2.10:26379\"]\n"
             "master_name = \"fleet\"\n");
  o = run("check-config " + file);
  EXPECT_EQ(o.status, 0) << o.err;
  // The warning goes to the error stream and the status stays 0: the file is usable as it is.
  EXPECT_EQ(
      o.err.rfind(file + ": warning: fleet.sentinels without fleet.sentinel_password_file", 0), 0u)
      << o.err;
}
#endif

#ifdef FENLOCK_WITH_SERVICE
// fenlockd's sections: check-config names each fault with its line and
// prints the watches; test-rule runs a rule over a log the operator has.
TEST_F(command_test, check_config_checks_the_watches_and_test_rule_runs_a_rule_over_a_log) {
  const std::string file = fw.path("fenlock.toml");
  const std::string log = std::string(FENLOCK_TEST_LOGS) + "/sshd_debian12.log";
  write_file(file, "db_path = \"b\"\n[[watch]]\nrule = \"sshd\"\nfile = \"" + log + "\"\n");
  outcome o = run("check-config " + file);
  EXPECT_EQ(o.status, 0) << o.err;
  // The watch is printed as a comment line, with the log file it reads and the rules it applies.
  EXPECT_NE(o.out.find("\n# watch sshd: file " + log + "; rules sshd\n"), std::string::npos)
      << o.out;
  // Two faults in one file, an unknown rule name and a pattern with an unclosed bracket. Both must
  // be told in a single run, each with the line of its table header: 2 for the watch and 5 for the
  // rule.
  write_file(file,
             "db_path = \"b\"\n[[watch]]\nrule = \"nosuch\"\nfile = \"/a\"\n"
             "[[rule]]\nname = \"bad\"\nfailures = ['(<ADDRESS>']\n");
  o = run("check-config " + file);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(file + ":2: watch.rule: no rule is called nosuch\n"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find(file + ":5: rule.failures: rule bad: failure 1: "), std::string::npos)
      << o.err;

  o = run("test-rule sshd " + log);
  EXPECT_EQ(o.status, 0) << o.err;
  // A counted line is shown with the address taken from it, followed by the log line as it stands.
  EXPECT_NE(o.out.find("\nfailure 203.0.113.9: Jan  3 07:19:04 host sshd[32559]: Connection "
                       "closed by 203.0.113.9 port 54466\n"),
            std::string::npos)
      << o.out;
  // This log line names two addresses, one of them within the text after the user name. It is
  // expected among the near-misses and not as a failure of either address.
  EXPECT_NE(o.out.find("near-miss: Jan  3 07:19:04 host sshd[32555]: Invalid user y from "
                       "198.51.100.8 port 2 [preauth] from 203.0.113.9 port 54452\n"),
            std::string::npos);
  // These totals belong to the sample log and the ready sshd rule together; a change to either one
  // changes them.
  EXPECT_NE(o.out.find("\n70 lines, 22 failures of 1 addresses, 32 near-misses, 0 not addresses, "
                       "0 cut; "),
            std::string::npos)
      << o.out;
  // status with --config: the watches, from fenlockd's last counts; with no
  // control socket in the file, nothing else is asked.
  write_file(file, "db_path = \"b\"\n[service]\nstate_directory = \"" + fw.path("") +
                       "\"\n[[watch]]\nrule = \"sshd\"\nfile = \"" + log + "\"\n");
  o = run("--config " + file + " status");
  EXPECT_EQ(o.status, 0) << o.err;
  // The state directory holds no counts file yet, and that is said instead of showing zeros.
  EXPECT_EQ(o.out, "watch sshd: file " + log + ", no counts yet (fenlockd not run since)\n");
  // Written by hand in place of fenlockd. There is no line for failures, so the status below shows
  // 0 of them beside the 70 lines read and the 5 counted.
  write_file(fw.path("watches.prom"),
             "fenlockd_lines_total{watch=\"sshd\"} 70\n"
             "fenlockd_counted_total{watch=\"sshd\"} 5\n"
             "fenlockd_reading{watch=\"sshd\"} 1\n");
  o = run("--config " + file + " status");
  EXPECT_EQ(
      o.out.rfind("watch sshd: file " + log + ", reading; 70 lines, 0 failures (5 counted, ", 0),
      0u)
      << o.out;

  // An operator's jail file of another tool, written for the test: the
  // jails with a ready rule become watches, what cannot be carried over is
  // told, and the result is a sound settings file.
  const std::string jails = fw.path("jail.local");
  // The [DEFAULT] section gives the general settings: 2h becomes 120 minutes, 15m becomes 15, and
  // maxretry 4 becomes the limit. The ignore list mixes spaces and a comma as separators and holds
  // one entry that is no address.
  write_file(jails,
             "[DEFAULT]\nbantime  = 2h\nfindtime = 15m\nmaxretry = 4\n"
             "ignoreip = 127.0.0.1/8 ::1 192.0.2.0/24, 198.51.100.7 not-an-address\n\n"
             "[sshd]\nenabled = true\nbackend = systemd\n\n"
             "[nginx-http-auth]\nenabled  = true\nlogpath  = /var/log/nginx/error.log\n"
             "maxretry = 3\n\n[apache-auth]\nenabled = true\n\n[dovecot]\nenabled = false\n");
  o = run("import-jails " + jails);
  EXPECT_EQ(o.status, 0) << o.err;
  for (const std::string& part :
       {std::string("ban_minutes = 120\nwindow_minutes = 15\nlimit = 4\n"),
        std::string("never_ban = [\"127.0.0.0/8\", \"::1\", \"192.0.2.0/24\", \"198.51.100.7\"]\n"),
        std::string("[[watch]]\nname = \"sshd\"\nrule = \"sshd\"\njournal = true\n"),
        std::string("[[watch]]\nname = \"nginx-auth\"\nrule = \"nginx-auth\"\n"
                    "file = \"/var/log/nginx/error.log\"\n"),
        std::string("# [apache-auth] (line 16): no ready rule for it"),
        std::string("# [nginx-http-auth] (line 11): its bantime, findtime or maxretry differ"),
        std::string("ignoreip not-an-address is no address or network")}) {
    EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
  }
  EXPECT_EQ(o.out.find("dovecot"), std::string::npos) << "a jail not enabled";
  // The output, notes included, is saved as a settings file and must pass check-config unchanged.
  write_file(file, o.out);
  ::chmod(file.c_str(), 0600);
  o = run("check-config " + file);
  EXPECT_EQ(o.status, 0) << o.err;

  // An unknown rule on the command line is a usage error, 2, whereas the same mistake inside a
  // settings file gave 1 above.
  o = run("test-rule nosuch " + log);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("fenlock: no rule is called nosuch (the ready rules: sshd", 0), 0u)
      << o.err;
}
#endif

// Offline: the file's bans, the journal's changes since the file was written
// whole, and a ban decided and not carried out yet; nothing is written.
TEST_F(command_test, a_file_and_its_journal_are_listed_without_a_manager) {
  // One ban with no length of its own, which takes the one given by --ban-minutes, and one that
  // never ends.
  const std::string file = "192.0.2.1-1700000000\n192.0.2.2-1700000000-permanent\n";
  write_file(db, file);
  char hash[32];
  // The journal's first line holds the hash of the ban-list file it continues. Here it is written
  // without leading zeros, in the next test padded to 16 digits; both forms have to be read.
  std::snprintf(hash, sizeof hash, "%llx",
                static_cast<unsigned long long>(vornik::internal::table_hash(file)));
  const std::string journal = std::string("table ") + hash +
                              "\n+ 1700000100 198.51.100.3\n- 1700000000 192.0.2.1\n"
                              "decide 7 1700000200 0 203.0.113.4\n";
  write_file(db + ".journal", journal);
  // The offence history beside them, as the live list tells it: the last
  // line of a key holds, one whose memory is over counts none.
  write_file(db + ".offences",
             "1 9999999999 198.51.100.3\n2 9999999999 198.51.100.3\n1 9999999999 192.0.2.2\n"
             "1 1 192.0.2.2\n");
  const outcome o = run("list --json --ban-minutes 30 --file " + db);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "[\n  {\"ip\": \"192.0.2.2\", \"start\": 1700000000, \"end\": null, \"left_seconds\": "
            "null, \"offence\": 0},\n  {\"ip\": \"198.51.100.3\", \"start\": 1700000100, "
            "\"end\": 1700001900, \"left_seconds\": 0, \"offence\": 2},\n  {\"ip\": "
            "\"203.0.113.4\", \"start\": 1700000200, \"end\": 1700002000, \"left_seconds\": 0, "
            "\"offence\": 0, \"pending\": true}\n]\n");
  // Byte for byte as before: the listing neither folds the journal into the file nor clears it.
  EXPECT_EQ(read_file(db), file);
  EXPECT_EQ(read_file(db + ".journal"), journal);
#ifdef FENLOCK_WITH_SETTINGS_FILE
  // The ban length of --config's file, unless --ban-minutes says another.
  const std::string settings = fw.path("fenlock.toml");
  write_file(settings, "db_path = \"" + db + "\"\nban_minutes = 10\n");
  // For the ban that starts at 1700000100, the file's 10 minutes give 1700000700 and the option's
  // 30 give 1700001900, so the option wins over the file.
  for (const auto& [options, end] : {std::pair<std::string, std::string>{"", "1700000700"},
                                     {"--ban-minutes 30 ", "1700001900"}}) {
    const outcome c = run("--config " + settings + " list --json " + options + "--file " + db);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("\"start\": 1700000100, \"end\": " + end + ","), std::string::npos)
        << options << c.out;
  }
#endif
}

// A crash before the first ban was carried out leaves a journal alone; a
// removal takes the ban of its own start; a decision whose ban is listed
// from its own second was carried out, and is not shown again as pending.
TEST_F(command_test, a_journal_alone_is_listed_and_each_record_names_its_own_ban) {
  // Builds the journal's opening line for a given ban-list text. Each journal below must start
  // with the line of the list it belongs to.
  const auto table = [](const std::string& file) {
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(vornik::internal::table_hash(file)));
    return std::string("table ") + hash + "\n";
  };
  // The journal opens with the hash of an empty list, and no ban-list file has been written yet.
  // The pending ban alone must be listed, with status 0 and not the 3 of a missing file.
  write_file(db + ".journal", table("") + "decide 1 1700000200 0 203.0.113.4\n");
  outcome o = run("list --json --ban-minutes 30 --file " + db);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "[\n  {\"ip\": \"203.0.113.4\", \"start\": 1700000200, \"end\": 1700002000, "
            "\"left_seconds\": 0, \"offence\": 0, \"pending\": true}\n]\n");

  // The same address stands twice with different starts, so a removal that went by address alone
  // could take the wrong ban or both.
  const std::string file = "192.0.2.1-1700000000\n192.0.2.1-1700000050\n198.51.100.9-1700000300\n";
  write_file(db, file);
  write_file(db + ".journal",
             table(file) + "- 1700000050 192.0.2.1\ndecide 2 1700000300 0 198.51.100.9\n");
  o = run("list --json --ban-minutes 30 --file " + db);
  EXPECT_EQ(o.status, 0) << o.err;
  // The surviving bans end 1800 seconds after their starts, at 1700001800 and 1700002100, and
  // neither is marked pending.
  EXPECT_EQ(o.out,
            "[\n  {\"ip\": \"192.0.2.1\", \"start\": 1700000000, \"end\": 1700001800, "
            "\"left_seconds\": 0, \"offence\": 0},\n  {\"ip\": \"198.51.100.9\", \"start\": "
            "1700000300, \"end\": 1700002100, \"left_seconds\": 0, \"offence\": 0}\n]\n");
}

}  // namespace
