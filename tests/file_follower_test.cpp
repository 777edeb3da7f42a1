// The file follower on real files: what is appended, rotation by real
// logrotate in both its modes, a file deleted and made again or not there
// yet, a FIFO put in its place, and positions saved and taken up again.
#include "file_follower.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using vornik::service::file_follower;
using vornik::service::file_position;

constexpr const char* logrotate = "/usr/sbin/logrotate";

// Each test has its own directory, holding the log, the logrotate configuration and the rotated
// files. A test changes the log, calls look(), then compares taken() with the lines expected since
// the last check.
class file_follower_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place, so the name must be a writable array.
    char name[] = "/tmp/fenlock-follow-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir = name;
    log = dir + "/app.log";
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  std::unique_ptr<file_follower> follower() {
    // The callback holds `this` and copies each line into `lines`, so a follower must not outlive
    // the fixture. Each call makes a new follower, which is how a test plays a restart.
    return std::make_unique<file_follower>(log, 1024,
                                           [this](std::string_view l) { lines.emplace_back(l); });
  }
  static void append(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next look(). A missing file is created, even for empty text.
    std::ofstream(path, std::ios::app) << text;
  }
  // Real logrotate, forced, in `mode` ("create" or "copytruncate").
  void rotate(const char* mode) {
    const std::string conf = dir + "/logrotate.conf";
    std::ofstream(conf) << log << " {\n  rotate 3\n  " << mode << "\n  nocompress\n}\n";
    // The state file lies in the test's directory, so the system's own is left alone, and -f
    // rotates whatever that state says.
    const std::string run = std::string(logrotate) + " -f -s '" + dir + "/state' '" + conf + "'";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
  }
  // Empties `lines` as it returns them, so a line delivered twice shows up in the next check.
  std::vector<std::string> taken() { return std::exchange(lines, {}); }

  std::string dir, log;
  std::vector<std::string> lines;
};

TEST_F(file_follower_test, starts_at_the_end_then_reads_each_whole_line_appended) {
  append(log, "history\n");
  auto f = follower();
  f->start(std::nullopt);
  f->look(0);
  EXPECT_TRUE(taken().empty()) << "what was there before the first start";
  append(log, "one\ntw");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"one"});
  // "history\n" is 8 bytes and "one\n" 4; the 2 bytes of "tw" are not counted until their newline
  // comes.
  EXPECT_EQ(f->position()->offset, 12u) << "a half line is read again after a restart";
  append(log, "o\n");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"two"});
}

TEST_F(file_follower_test, logrotate_by_rename_reads_the_old_files_last_lines_then_the_new_one) {
  if (::access(logrotate, X_OK) != 0) GTEST_SKIP() << "no logrotate";
  append(log, "");
  auto f = follower();
  f->start(std::nullopt);
  // A writer that keeps its file open, as a syslog daemon does until told.
  const int writer = ::open(log.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "before\n", 7), 7);
  rotate("create");
  // The descriptor stays with the file, not its name, so this lands in app.log.1.
  ASSERT_EQ(::write(writer, "late\n", 5), 5);  // into the renamed file
  ::close(writer);
  append(log, "new\n");
  f->look(10);
  EXPECT_EQ(taken(), (std::vector<std::string>{"before", "late", "new"}));
  EXPECT_EQ(f->counts().rotations, 1u);
  // The renamed file is still followed after the new one has been taken up, since a slow writer
  // may add to it.
  append(dir + "/app.log.1", "later still\n");
  f->look(11);
  EXPECT_EQ(taken(), std::vector<std::string>{"later still"});
  f->look(13);  // quiet for two seconds: let go
  append(dir + "/app.log.1", "too late\n");
  append(log, "next\n");
  f->look(14);
  EXPECT_EQ(taken(), std::vector<std::string>{"next"});
}

TEST_F(file_follower_test, logrotate_copytruncate_reads_the_new_lines_once) {
  if (::access(logrotate, X_OK) != 0) GTEST_SKIP() << "no logrotate";
  append(log, "");
  auto f = follower();
  f->start(std::nullopt);
  append(log, "first\nsecond\n");
  f->look(0);
  EXPECT_EQ(taken().size(), 2u);
  rotate("copytruncate");
  f->look(0);
  append(log, "after\n");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"after"});
  EXPECT_EQ(f->counts().truncations, 1u);
  // Cut and written past the old offset before the follower looked.
  append(log, "x\n");
  f->look(0);
  taken();
  rotate("copytruncate");
  append(log, "a longer line than the two before it were\n");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"a longer line than the two before it were"});
}

TEST_F(file_follower_test, a_file_not_there_yet_or_deleted_and_made_again_is_read_from_its_start) {
  auto f = follower();
  f->start(std::nullopt);
  f->look(0);
  EXPECT_EQ(f->counts().last_error, "not there yet");
  append(log, "made\n");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"made"});
  ASSERT_EQ(::unlink(log.c_str()), 0);
  // Reading on from the old offset, 5, would give an empty line instead of "again".
  append(log, "again\n");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"again"});
  EXPECT_EQ(f->counts().last_error, "");
}

TEST_F(file_follower_test, a_fifo_in_the_files_place_is_refused_without_blocking) {
  // A plain open of a FIFO for reading waits for a writer; there is none here, so a blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  auto f = follower();
  f->start(std::nullopt);
  f->look(0);
  EXPECT_EQ(f->counts().last_error, log + ": not a regular file");
  EXPECT_EQ(f->counts().errors, 1u);
  ASSERT_EQ(::unlink(log.c_str()), 0);
  append(log, "a file again\n");
  f->look(0);
  EXPECT_EQ(taken(), std::vector<std::string>{"a file again"});
}

TEST_F(file_follower_test, a_saved_position_is_taken_up_only_in_the_same_file_and_length) {
  append(log, "one\ntwo\n");
  file_position saved;
  {
    auto f = follower();
    f->start(std::nullopt);
    append(log, "three\n");
    f->look(0);
    // The offset is 14: 8 bytes skipped at the start and 6 of "three\n".
    saved = *f->position();
  }
  taken();
  append(log, "written while stopped\n");
  {
    auto f = follower();
    // Without the saved position the follower would start at the end and miss the line written in
    // between.
    f->start(saved);
    f->look(0);
    EXPECT_EQ(taken(), std::vector<std::string>{"written while stopped"});
  }
  // Another file at the path since: all of it is new.
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log, "fresh\n");
  {
    auto f = follower();
    f->start(saved);
    f->look(0);
    EXPECT_EQ(taken(), std::vector<std::string>{"fresh"});
  }
}

}  // namespace
