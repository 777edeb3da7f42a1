// fenlockd itself, a process of its own on a dry-run manager: a followed
// file's failures ban at the limit, a forged program's ban nobody, standard
// input is read to its end, and a restart after kill -9 reads what was
// written while it was down and nothing twice.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifdef FENLOCK_WITH_JOURNAL
#include "support/journal_files.hpp"
#endif

#ifndef FENLOCK_FENLOCKD
#error "FENLOCK_FENLOCKD names the fenlockd binary"
#endif

namespace {

// A file that can't be opened reads as empty, so a poll may ask for a file before the process has
// made it and simply try again.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a folder of its own under /tmp with the log, settings, state, ban list and
// captured standard error. The tests steer the process by files, standard input and signals, and
// judge it by the files it writes and its exit status.
class fenlockd_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a string literal.
    char name[] = "/tmp/fenlockd-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    log = dir + "/auth.log";
    std::ofstream(log) << "";
    ASSERT_EQ(::mkdir((dir + "/state").c_str(), 0700), 0);
    write_settings("file = \"" + log + "\"");
  }
  void TearDown() override {
    // Still set when a failed assertion ended the test early. Without the check, kill() with -1
    // would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  // The settings: a dry run with a limit of 3, and one watch of `rules`
  // with `source`; `more` after it.
  void write_settings(const std::string& source, const std::string& rules = "\"sshd\"",
                      const std::string& more = "") {
    const std::string path = dir + "/fenlock.toml";
    std::ofstream(path) << "db_path = \"" << dir << "/bans.db\"\ndry_run = true\nlimit = 3\n"
                        << "[service]\nstate_directory = \"" << dir << "/state\"\n"
                        << "journal_directory = \"" << dir << "/journal\"\n"
                        << "[[watch]]\nrules = [" << rules << "]\n"
                        << source << "\n"
                        << more;
    ::chmod(path.c_str(), 0600);
  }
  // Standard error is appended to, so the count covers every run started within one test.
  std::size_t told(const std::string& text) {
    const std::string err = read_file(dir + "/fenlockd.err");
    std::size_t n = 0;
    for (std::size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  }
  void start_reading(const std::string& input) { start(input, "reading standard input"); }
  void start(const std::string& input = "", const std::string& told = "following") {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The file put in place of standard input survives the exec, and its end is the end of input
      // the process sees. With no input given, the test's own standard input is passed on.
      if (!input.empty()) {
        const std::string in = dir + "/input";
        std::ofstream(in) << input;
        std::freopen(in.c_str(), "r", stdin);
      }
      std::freopen((dir + "/fenlockd.err").c_str(), "a", stderr);
      ::execl(FENLOCK_FENLOCKD, "fenlockd", "--config", (dir + "/fenlock.toml").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Started once it says it reads its source.
    ASSERT_TRUE(wait_for([&] {
      const std::string err = read_file(dir + "/fenlockd.err");
      return err.find(told) != std::string::npos;
    })) << read_file(dir + "/fenlockd.err");
  }
  // Waits for the process's end, not for a message. If it keeps running for the 20 seconds, the
  // assertion returns with pid still set, and TearDown kills it.
  void start_expecting_exit(int code) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::freopen((dir + "/fenlockd.err").c_str(), "a", stderr);
      ::execl(FENLOCK_FENLOCKD, "fenlockd", "--config", (dir + "/fenlock.toml").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << status;
  }
  // Returns the raw wait status, not an exit code: 0 for a clean exit with code 0, and the
  // signal's number for a death by SIGKILL.
  int stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  // Calls `done` at least once and never again after it has answered true, so a condition may have
  // an effect, such as a waitpid that reaps the child.
  template <typename F>
  static bool wait_for(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // `n` may be at most 10, as the loop index is the last digit of the seconds: i = 2 gives
  // 07:18:02 and port 40002. Closing the stream on return flushes the lines to the log.
  void failures(const std::string& program, const std::string& address, int n) {
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < n; ++i) {
      out << "Jan  3 07:18:0" << i << " host " << program << "[42]: Failed password for root from "
          << address << " port 4000" << i << " ssh2\n";
    }
  }
  bool banned(const std::string& address) {
    return read_file(dir + "/bans.db").find(address + "-") != std::string::npos;
  }
  // The offset saved for the watch.
  std::uint64_t saved_offset() {
    // Reads the first record only, so it suits a test with a single watch. While there is no file
    // yet, the offset stays 0.
    std::istringstream in(read_file(dir + "/state/positions"));
    std::string name;
    std::uint64_t device = 0, inode = 0, offset = 0;
    in >> name >> device >> inode >> offset;
    return offset;
  }

  std::string dir, log;
  pid_t pid = -1;
};

TEST_F(fenlockd_test, a_followed_files_failures_ban_at_the_limit_and_a_forged_programs_none) {
  start();
  // The forged lines come first in the log, so by the time the later address is banned they have
  // been read as well, and their absence from the list means something.
  failures("logger", "198.51.100.7", 3);
  failures("sshd", "203.0.113.9", 3);
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.9"); })) << read_file(dir + "/fenlockd.err");
  EXPECT_FALSE(banned("198.51.100.7"));
  // Attempts under way when the ban was decided are logged after it: no new
  // offence. The bans are carried out in order, so once the next address's
  // is in the list, any second ban of the first would be too.
  failures("sshd", "203.0.113.9", 3);
  failures("sshd", "203.0.113.99", 3);
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.99"); }));
  const std::string list = read_file(dir + "/bans.db");
  // The first and last match are the same place only if the address is listed once.
  EXPECT_EQ(list.find("203.0.113.9-"), list.rfind("203.0.113.9-")) << list;
  const int status = stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(saved_offset(), read_file(log).size());
  // Its counts, written at the stop.
  const std::string metrics = read_file(dir + "/state/watches.prom");
  // Twelve lines are 3 from logger and 9 from sshd; only the 9 are failures. Of these, 6 were
  // counted, three for each address, and the 3 written after the first ban fell while it ran.
  for (const char* line :
       {"fenlockd_lines_total{watch=\"sshd\"} 12\n", "fenlockd_failures_total{watch=\"sshd\"} 9\n",
        "fenlockd_counted_total{watch=\"sshd\"} 6\n",
        "fenlockd_while_banned_total{watch=\"sshd\"} 3\n",
        "fenlockd_reading{watch=\"sshd\"} 1\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
}

TEST_F(fenlockd_test, standard_input_is_read_to_its_end) {
  write_settings("pipe = true");
  std::ostringstream lines;
  for (int i = 0; i < 3; ++i) {
    lines << "Jan  3 07:18:0" << i << " host sshd[42]: Connection closed by authenticating user "
          << "root 203.0.113.10 port 5" << i << " [preauth]\n";
  }
  start_reading(lines.str());
  int status = 0;
  // The process ends by itself at the end of input. The list can then be checked without polling,
  // since nothing is left running that could still write it.
  ASSERT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
  pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(banned("203.0.113.10"));
}

TEST_F(fenlockd_test, after_kill_9_it_reads_what_was_written_while_down_and_nothing_twice) {
  start();
  failures("sshd", "203.0.113.20", 2);  // counted, and the count lost with the process
  const std::uint64_t size = read_file(log).size();
  // The kill must come after the position is saved. Were it earlier, the two lines would be read
  // again after the restart and, with the third, reach the limit.
  ASSERT_TRUE(wait_for([&] { return saved_offset() == size; }));
  EXPECT_EQ(stop(SIGKILL), SIGKILL);
  failures("sshd", "203.0.113.20", 1);  // read twice, the first two would make three
  // Written after the other address's line, so once this ban is listed, that line has been read
  // too and the check below isn't merely early.
  failures("sshd", "203.0.113.21", 3);  // while it was down
  start();
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.21"); })) << read_file(dir + "/fenlockd.err");
  EXPECT_FALSE(banned("203.0.113.20"));
}

#ifdef FENLOCK_WITH_JOURNAL
TEST_F(fenlockd_test, the_journals_entries_of_sshd_ban_and_a_local_users_logger_bans_nobody) {
  if (::access(fenlock_test::journal_remote, X_OK) != 0) GTEST_SKIP() << "no journal-remote";
  ASSERT_EQ(::mkdir((dir + "/journal").c_str(), 0700), 0);
  const std::string file = dir + "/journal/remote.journal";
  ASSERT_TRUE(fenlock_test::write_journal(file, {{"ssh.service", "sshd", "before the start"}}));
  write_settings("journal = true");
  start("", "reading the journal");
  std::vector<fenlock_test::journal_entry> entries;
  for (int i = 0; i < 3; ++i) {
    // Each forged entry precedes a genuine one with the same wording, so all three are in the
    // journal before the entry that completes the ban. Only the unit and program differ.
    entries.push_back(
        {"session-3.scope", "logger", "Failed password for root from 198.51.100.7 port 22 ssh2"});
    entries.push_back(
        {"ssh.service", "sshd",
         "Failed password for root from 203.0.113.30 port 4000" + std::to_string(i) + " ssh2"});
  }
  ASSERT_TRUE(fenlock_test::write_journal(file, entries));
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.30"); })) << read_file(dir + "/fenlockd.err");
  EXPECT_FALSE(banned("198.51.100.7"));
  EXPECT_EQ(stop(SIGTERM), 0);
  EXPECT_NE(read_file(dir + "/state/sshd.cursor"), "");
}
#endif

TEST_F(fenlockd_test, sighup_reads_the_watches_again_keeping_the_counts_and_refuses_a_bad_file) {
  start();
  failures("sshd", "203.0.113.40", 2);
  const std::uint64_t size = read_file(log).size();
  // Makes sure both failures were counted under the old settings; otherwise they might be read
  // only after the reload, and the test would not show that counts are kept.
  ASSERT_TRUE(wait_for([&] { return saved_offset() == size; }));
  // A relative path is a fault, so this reload must be refused.
  write_settings("file = \"relative\"");
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(wait_for([&] { return told("refused; the watches go on as they were") == 1; }))
      << read_file(dir + "/fenlockd.err");
  write_settings("file = \"" + log + "\"", "\"sshd\", \"myapp\"",
                 "[[rule]]\nname = \"myapp\"\nprograms = [\"myapp\"]\n"
                 "failures = ['^login refused from <ADDRESS>$']\n");
  ::kill(pid, SIGHUP);
  ASSERT_TRUE(wait_for([&] { return told("1 watches read again") == 1; }))
      << read_file(dir + "/fenlockd.err");
  // Bans only if the count outlived both reloads: 2 + 1 reaches the limit of 3, while a fresh
  // count would stand at 1.
  failures("sshd", "203.0.113.40", 1);  // the third, with the two before the reload
  {
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < 3; ++i)
      out << "Jan  3 07:19:0" << i << " host myapp[7]: login refused from 203.0.113.41\n";
  }
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.40") && banned("203.0.113.41"); }))
      << read_file(dir + "/fenlockd.err");
  EXPECT_EQ(stop(SIGTERM), 0);
}

// Bad sources beside a good one: a FIFO in a file's place, a file of
// binary bytes with a line of megabytes, a source deleted while it is read.
// Each is counted; none stops the others or the service.
TEST_F(fenlockd_test, bad_sources_are_counted_and_stop_neither_the_others_nor_the_service) {
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would wait for
  // ever.
  const std::string fifo = dir + "/fifo.log", binary = dir + "/binary.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(binary) << "";
  write_settings("file = \"" + log + "\"", "\"sshd\"",
                 "[[watch]]\nname = \"fifo\"\nrule = \"sshd\"\nfile = \"" + fifo +
                     "\"\n[[watch]]\nname = \"binary\"\nrule = \"sshd\"\nfile = \"" + binary +
                     "\"\n");
  start();
  {
    std::ofstream out(binary, std::ios::app | std::ios::binary);
    std::string bytes;
    // 7919 is odd, so each run of 256 steps yields every byte value once, zero bytes and newlines
    // included. The bytes are the same on every run.
    for (unsigned i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7919u % 256u);
    // A line of at least 3 << 20 = 3145728 characters, to be cut by the reader.
    out << bytes << std::string(3 << 20, 'x') << "\n";
  }
  failures("sshd", "203.0.113.50", 3);
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.50"); })) << read_file(dir + "/fenlockd.err");
  ASSERT_EQ(::unlink(log.c_str()), 0);  // deleted while read, then made again
  // Opening for append makes a new file at the same path, so the ban below needs the process to
  // turn from the deleted file to this one.
  failures("sshd", "203.0.113.51", 3);
  ASSERT_TRUE(wait_for([&] { return banned("203.0.113.51"); })) << read_file(dir + "/fenlockd.err");
  // The counts reach this file some time after the events, hence the poll. How many lines are cut
  // isn't fixed, so the last condition only asks that the count is no longer 0.
  ASSERT_TRUE(wait_for([&] {
    const std::string m = read_file(dir + "/state/watches.prom");
    return m.find("fenlockd_source_errors_total{watch=\"fifo\"} 1\n") != std::string::npos &&
           m.find("fenlockd_reading{watch=\"fifo\"} 0\n") != std::string::npos &&
           m.find("fenlockd_lines_cut_total{watch=\"binary\"} 0\n") == std::string::npos;
  })) << read_file(dir + "/state/watches.prom");
  EXPECT_EQ(stop(SIGTERM), 0);
}

TEST_F(fenlockd_test, a_settings_file_with_faults_is_refused_with_each_named) {
  // Two faults on two lines: both must be named in one run, so reading can't stop at the first.
  write_settings("file = \"relative\"\ncolour = 1");
  start_expecting_exit(3);
  const std::string err = read_file(dir + "/fenlockd.err");
  EXPECT_NE(err.find("fenlock.toml:9: watch.file: must be a file's absolute path"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("fenlock.toml:10: watch.colour: unknown key"), std::string::npos) << err;
}

}  // namespace
