// The ban-list file: its format, loading it, and replacing it safely.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"
#include "support/sync_log.hpp"

namespace {

using ban_list_test = manager_test;

const std::string t0_text = std::to_string(manager_test::t0);

TEST_F(ban_list_test, each_ban_is_a_line_of_address_hyphen_start) {
  auto& m = make();
  fake_clock::set(42);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::set(43);
  ASSERT_TRUE(m.ban("2001:db8::2"));
  fake_clock::set(-5);
  ASSERT_TRUE(m.ban("192.0.2.3"));
  fake_clock::set(t0);
  EXPECT_EQ(read_file(db), "192.0.2.1-42\n2001:db8::2-43\n192.0.2.3--5\n");
}

// A loaded list comes back whole, in file order, ahead of the next ban.
TEST_F(ban_list_test, loading_reads_each_line_as_the_system_library_converts_it) {
  struct row {
    std::string file;
    std::string loaded;  // as written back
  };
  const std::vector<row> rows = {
      {"", ""},
      {"192.0.2.1-42\n2001:db8::2-43\n", "192.0.2.1-42\n2001:db8::2-43\n"},
      {"192.0.2.1-42", "192.0.2.1-42\n"},  // no final line feed
      {"192.0.2.1-42\r\n192.0.2.2-43\r\n", "192.0.2.1-42\n192.0.2.2-43\n"},
      {"192.0.2.1--5\n", "192.0.2.1--5\n"},   // negative start
      {"192.0.2.1\n", "192.0.2.1-192\n"},     // no hyphen: the whole line
      {"192.0.2.1- +7x\n", "192.0.2.1-7\n"},  // spaces, sign, trailing text
      {"-9\n", "-9\n"},                       // empty address
      {"2001:db8::1\n", "2001:db8::1-2001\n"},
      {"192.0.2.1-9223372036854775807\n", "192.0.2.1-9223372036854775807\n"},
      {"192.0.2.1--9223372036854775808\n", "192.0.2.1--9223372036854775808\n"},
      {"192.0.2.1-1\n192.0.2.1-1\n", "192.0.2.1-1\n192.0.2.1-1\n"},  // duplicates stay
  };
  for (const row& r : rows) {
    SCOPED_TRACE("file \"" + r.file + "\"");
    fake_clock::start(t0);
    write_file(db, r.file);
    const auto commands = fw.commands().size();
    auto& m = make();
    EXPECT_EQ(fw.commands().size(), commands);  // no command runs at start
    ASSERT_TRUE(m.ban("203.0.113.9"));
    EXPECT_EQ(read_file(db), r.loaded + "203.0.113.9-" + t0_text + "\n");
    destroy();
  }
}

TEST_F(ban_list_test, unreadable_number_fails_construction_and_leaves_the_file) {
  struct row {
    std::string file;
    bool out_of_range;
  };
  const std::vector<row> rows = {
      {"\n", false},
      {"192.0.2.1-42\n\n192.0.2.2-43\n", false},
      {"192.0.2.1-\n", false},
      {"192.0.2.1-abc\n", false},
      {"db8::1\n", false},  // no hyphen, and the line starts with no digit
      {"192.0.2.1-9223372036854775808\n", true},
      {"192.0.2.1--9223372036854775809\n", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("file \"" + r.file + "\"");
    write_file(db, r.file);
    try {
      vornik::fenlock m(1, 30, 3, db);
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(r.out_of_range);
      EXPECT_STREQ(e.what(), "stol");
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(r.out_of_range);
      EXPECT_STREQ(e.what(), "stol");
    }
    EXPECT_EQ(read_file(db), r.file);
  }
}

TEST_F(ban_list_test, missing_file_is_an_empty_list_and_is_not_created_by_loading) {
  make();
  destroy();
  EXPECT_FALSE(exists(db));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ban_list_test, rewrite_keeps_permissions_and_leaves_no_other_file) {
  const mode_t old_umask = ::umask(022);
  auto& m = make();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  EXPECT_EQ(mode_of(db), 0644u);  // a new file: what the umask gives
  ::chmod(db.c_str(), 0640);
  ASSERT_TRUE(m.ban("192.0.2.2"));
  EXPECT_EQ(mode_of(db), 0640u);
  ::umask(old_umask);
  const std::vector<std::string> expected = {"bans.db", "log", "sudo"};
  EXPECT_EQ(names_in(fw.dir), expected);
}

// Power loss must find the old list or the new one whole: the new file's
// contents reach the disk before the rename, and the rename before the call
// returns.
TEST_F(ban_list_test, rewrite_syncs_the_whole_new_file_then_renames_then_syncs_the_folder) {
  auto& m = make();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  sync_log::start();
  ASSERT_TRUE(m.ban("198.51.100.2"));
  const std::string text = "192.0.2.1-" + t0_text + "\n198.51.100.2-" + t0_text + "\n";
  const std::vector<std::string> expected = {"fsync file " + std::to_string(text.size()),
                                             "rename " + db, "fsync folder"};
  EXPECT_EQ(sync_log::entries(), expected);
  EXPECT_EQ(read_file(db), text);
}

TEST_F(ban_list_test, symbolic_link_stays_a_link_and_its_target_is_replaced) {
  ::mkdir(fw.path("real").c_str(), 0755);
  write_file(fw.path("real/list"), "192.0.2.1-1\n");
  ASSERT_EQ(::symlink("real/list", db.c_str()), 0);
  auto& m = make();
  ASSERT_TRUE(m.ban("192.0.2.2"));
  struct stat st;
  ASSERT_EQ(::lstat(db.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(fw.path("real/list")), "192.0.2.1-1\n192.0.2.2-" + t0_text + "\n");
  EXPECT_EQ(names_in(fw.path("real")), std::vector<std::string>{"list"});
}

// A write that fails part way (here at the file size limit, as on a full
// disk) reports failure and leaves the old list as it was.
TEST_F(ban_list_test, failed_write_reports_false_and_keeps_the_old_file) {
  std::string old;
  for (int i = 0; i < 20; ++i) old += "198.51.100." + std::to_string(i) + "-1\n";
  write_file(db, old);
  auto& m = make();

  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  ::getrlimit(RLIMIT_FSIZE, &limit);
  const rlim_t saved = limit.rlim_cur;
  limit.rlim_cur = 100;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const bool ok = m.ban("192.0.2.1");
  limit.rlim_cur = saved;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, SIG_DFL);

  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(db), old);
  EXPECT_EQ(names_in(fw.dir).size(), 3u);  // bans.db, log and sudo: no leftover
  ASSERT_TRUE(m.ban("192.0.2.2"));         // the next rewrite carries both
  EXPECT_EQ(read_file(db), old + "192.0.2.1-" + t0_text + "\n192.0.2.2-" + t0_text + "\n");
}

}  // namespace

namespace {

// Gives this test process a mount namespace of its own and mounts a tmpfs
// with `options` at `dir`. Returns why it cannot, or an empty text.
std::string private_tmpfs(const std::string& dir, const std::string& options,
                          unsigned long flags = 0) {
  if (::geteuid() != 0) return "needs root to mount a tmpfs";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  ::mkdir(dir.c_str(), 0755);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return {};
}

TEST_F(ban_list_test, full_disk_fails_the_rewrite_and_keeps_the_old_file) {
  const std::string small = fw.path("small");
  const std::string why = private_tmpfs(small, "size=256k");
  if (!why.empty()) GTEST_SKIP() << why;
  db = small + "/bans.db";
  std::string old;
  while (old.size() < 100 * 1024) old += "198.51.100.7-" + t0_text + "\n";  // not yet expired
  write_file(db, old);
  // Fill the rest but for less than a second copy of the list.
  std::string filler(256 * 1024 - 2 * 4096 - old.size() - 60 * 1024, 'x');
  write_file(small + "/filler", filler);
  auto& m = make();
  EXPECT_FALSE(m.ban("192.0.2.1"));
  EXPECT_EQ(read_file(db), old);
  EXPECT_EQ(names_in(small), (std::vector<std::string>{"bans.db", "filler"}));
  std::remove((small + "/filler").c_str());
  ASSERT_TRUE(m.ban("192.0.2.2"));
  EXPECT_EQ(read_file(db), old + "192.0.2.1-" + t0_text + "\n192.0.2.2-" + t0_text + "\n");
  destroy();
  ::umount2(small.c_str(), MNT_DETACH);
}

// A folder the process may not write: read-only for root, without write
// permission for anybody else.
TEST_F(ban_list_test, unwritable_folder_starts_empty_and_fails_each_rewrite) {
  const std::string folder = fw.path("locked");
  if (::geteuid() == 0) {
    const std::string why = private_tmpfs(folder, "size=64k", MS_RDONLY);
    if (!why.empty()) GTEST_SKIP() << why;
  } else {
    ::mkdir(folder.c_str(), 0555);
  }
  db = folder + "/bans.db";
  auto& m = make();
  EXPECT_FALSE(m.ban("192.0.2.1"));
  EXPECT_EQ(fw.commands().size(), 1u);
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_EQ(names_in(fw.dir), (std::vector<std::string>{"locked", "log", "sudo"}));
  destroy();
  if (::geteuid() == 0) ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
