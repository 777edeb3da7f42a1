// The journal reader on real journal files (support/journal_files.hpp): read
// live as they grow, the trusted fields' refusal, a restart at the cursor, a new
// file and a vacuumed one.
#include "journal_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/journal_files.hpp"

namespace {

using fenlock_test::journal_entry;
using fenlock_test::journal_remote;
using vornik::service::journal_reader;

// Gives each test a fresh temporary folder of journal files. write() puts entries in a file there,
// reader() makes a reader of that folder whose callback appends to `read`, and taken() hands over
// what has gathered so far. A reader reports nothing by itself: start() comes first, then a look()
// for each round.
class journal_reader_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(journal_remote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
    char name[] = "/tmp/fenlock-journal-XXXXXX";
    // mkdtemp() fills in the X's in place, so the name must be a writable array, not a literal.
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
  }
  void TearDown() override {
    // gtest runs TearDown() after a skipped SetUp() too; `dir` is then still empty and there is
    // nothing to remove.
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }

  void write(const std::vector<journal_entry>& entries,
             const std::string& file = "remote.journal") {
    // A failed ASSERT here leaves only this helper: the test is marked failed but its body goes
    // on.
    ASSERT_TRUE(fenlock_test::write_journal(dir + "/" + file, entries));
  }
  std::unique_ptr<journal_reader> reader() {
    return std::make_unique<journal_reader>(
        dir, std::vector<std::string>{"ssh.service"}, std::vector<std::string>{"sshd"},
        [this](std::string_view program, std::string_view message) {
          // Copied into a string of its own, since the views need not outlive the call.
          read.push_back(std::string(program) + ": " + std::string(message));
        });
  }
  // Looks once the reader's descriptor says the journal changed (bounded).
  void look_when_told(journal_reader& r) {
    pollfd p{r.fd(), POLLIN, 0};
    ::poll(&p, 1, 5000);
    // Runs after a timeout too, so a change that was never signalled shows as a wait of 5 s, not
    // as a missing entry.
    r.look();
  }
  // Empties `read`, so each check sees only what came since the one before.
  std::vector<std::string> taken() { return std::exchange(read, {}); }

  std::string dir;
  std::vector<std::string> read;
};

TEST_F(journal_reader_test, the_units_programs_entries_are_read_live_and_no_others) {
  write({{"ssh.service", "sshd", "history"}});
  auto r = reader();
  r->start("");
  r->look();
  EXPECT_TRUE(taken().empty()) << "what was there before the first start";
  write({{"ssh.service", "sshd", "Failed password for root from 203.0.113.9 port 22 ssh2"},
         // A local user's logger, naming itself sshd: journald's own fields
         // say its session's unit and its program.
         {"session-3.scope", "logger", "Failed password for root from 198.51.100.7 port 22 ssh2"},
         // Another program of the unit.
         {"ssh.service", "bash", "Failed password for root from 198.51.100.8 port 22 ssh2"}});
  look_when_told(*r);
  EXPECT_EQ(taken(), std::vector<std::string>{
                         "sshd: Failed password for root from 203.0.113.9 port 22 ssh2"});
  // Two of the three entries were refused, but only one of them counts as untrusted.
  EXPECT_EQ(r->counts().untrusted, 1u);
  EXPECT_EQ(r->counts().entries, 1u);
}

TEST_F(journal_reader_test, a_restart_at_the_cursor_reads_nothing_twice_and_misses_nothing) {
  write({{"ssh.service", "sshd", "old"}});
  std::string cursor;
  {
    auto r = reader();
    r->start("");
    write({{"ssh.service", "sshd", "one"}, {"ssh.service", "sshd", "two"}});
    look_when_told(*r);
    EXPECT_EQ(taken(), (std::vector<std::string>{"sshd: one", "sshd: two"}));
    // Taken after both entries were delivered, so the next reader must begin behind "two".
    cursor = r->cursor();
  }
  write({{"ssh.service", "sshd", "while down"}});
  auto r = reader();
  r->start(cursor);
  // No wait for the descriptor: the entry was in the file before this reader existed.
  r->look();
  EXPECT_EQ(taken(), std::vector<std::string>{"sshd: while down"});
}

TEST_F(journal_reader_test, a_new_file_is_read_on_and_a_vacuumed_one_stops_nothing) {
  write({{"ssh.service", "sshd", "first file"}});
  auto r = reader();
  r->start("");
  write({{"ssh.service", "sshd", "second file"}}, "remote-2.journal");
  look_when_told(*r);
  EXPECT_EQ(taken(), std::vector<std::string>{"sshd: second file"});
  ASSERT_EQ(::unlink((dir + "/remote.journal").c_str()), 0);
  // A look with a file gone must leave the reader able to follow the other one.
  r->look();
  write({{"ssh.service", "sshd", "after the vacuum"}}, "remote-2.journal");
  look_when_told(*r);
  EXPECT_EQ(taken(), std::vector<std::string>{"sshd: after the vacuum"});
}

}  // namespace
