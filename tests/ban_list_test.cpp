// The ban-list file: its format, loading it, and replacing it safely.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"
#include "support/sync_log.hpp"

namespace {

using ban_list_test = manager_test;
using strings = std::vector<std::string>;

const std::string t0_text = std::to_string(manager_test::t0);

// The journal's name for a ban-list file's text: its 64-bit FNV-1a hash in
// hex.
std::string hash_of(const std::string& text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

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
      // A ban's own length after its start; the fixture's minute is not written.
      {"192.0.2.1-42-7200\n", "192.0.2.1-42-7200\n"},
      {"192.0.2.1-42-7200\r\n", "192.0.2.1-42-7200\n"},
      {"192.0.2.1--5-7200\n", "192.0.2.1--5-7200\n"},
      {"192.0.2.1-42-60\n", "192.0.2.1-42\n"},
      {"192.0.2.1-42-permanent\n", "192.0.2.1-42-permanent\n"},
      {"192.0.2.1-42-x\n", "192.0.2.1-42\n"},  // not a length: ignored as before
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

TEST_F(ban_list_test, unreadable_number_fails_construction_naming_file_and_line) {
  struct row {
    std::string file;
    bool out_of_range;
    int line;
  };
  const std::vector<row> rows = {
      {"\n", false, 1},
      {"192.0.2.1-42\n\n192.0.2.2-43\n", false, 2},
      {"192.0.2.1-\n", false, 1},
      {"192.0.2.1-1\n192.0.2.1-abc\n", false, 2},
      {"db8::1\n", false, 1},  // no hyphen, and the line starts with no digit
      {"192.0.2.1-9223372036854775808\n", true, 1},
      {"192.0.2.1-1\n192.0.2.1-1\n192.0.2.1--9223372036854775809\n", true, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("file \"" + r.file + "\"");
    write_file(db, r.file);
    const std::string where = "stol: " + db + " line " + std::to_string(r.line) + ": ";
    std::unique_ptr<vornik::fenlock> made;  // only if the code regressed
    try {
      made = std::make_unique<vornik::fenlock>(1, 30, 3, db);
      ADD_FAILURE() << "constructed";
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(r.out_of_range);
      EXPECT_EQ(std::string(e.what()).rfind(where, 0), 0u) << e.what();
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(r.out_of_range);
      EXPECT_EQ(std::string(e.what()).rfind(where, 0), 0u) << e.what();
    }
    if (made) destroy(made);
    EXPECT_EQ(read_file(db), r.file);
  }
}

// Runs `body` in a child process as the user nobody; its exit status.
int as_nobody(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// A list that is there and cannot be read is no empty list: the first ban
// would replace its bans with nothing.
TEST_F(ban_list_test, a_file_that_cannot_be_read_fails_construction_naming_it) {
  write_file(db, "192.0.2.1-1\n");
  ::chmod(db.c_str(), 0600);
  std::unique_ptr<vornik::fenlock> made;  // only if the code regressed
  const auto construct = [this, &made] {
    try {
      made = std::make_unique<vornik::fenlock>(1, 30, 3, db);
      return 1;
    } catch (const std::system_error& e) {
      const std::string what = e.what();
      if (e.code().value() != EACCES) return 2;
      return what.find("cannot read the ban list " + db) != std::string::npos ? 0 : 3;
    } catch (...) {
      return 4;
    }
  };
  if (::geteuid() == 0) {
    // Root reads any file; nobody cannot even pass the fixture's folder. The
    // child ends with _exit, so a manager it made is never waited for.
    EXPECT_EQ(as_nobody(construct), 0);
  } else {
    ::chmod(db.c_str(), 0);
    EXPECT_EQ(construct(), 0);
    ::chmod(db.c_str(), 0600);
    destroy(made);
  }
  EXPECT_EQ(read_file(db), "192.0.2.1-1\n");
}

// A file, link or folder that another local user could change, or use to
// make a rewrite land elsewhere, is refused before anything is read.
TEST_F(ban_list_test, a_path_another_user_could_meddle_with_is_refused) {
  const bool root = ::geteuid() == 0;
  const std::string folder = fw.path("lists");
  const std::string elsewhere = fw.path("elsewhere");
  struct row {
    std::string what;
    mode_t folder_mode;
    uid_t folder_owner;  // 0 for the test's own user
    std::string link;    // the list is a link to this, made by...
    uid_t link_owner;
    mode_t file_mode;  // 0: no file
    uid_t file_owner;
    std::string refusal;  // empty: accepted
    bool needs_root;
    bool at_journal = false;  // the file or link is the list's journal
  };
  const std::vector<row> rows = {
      {"a plain list", 0700, 0, "", 0, 0600, 0, "", false},
      {"a group-writable list", 0700, 0, "", 0, 0620, 0, "writable by its group or by others",
       false},
      {"a world-writable list", 0700, 0, "", 0, 0602, 0, "writable by its group or by others",
       false},
      {"a folder others may write", 0777, 0, "", 0, 0600, 0, "is writable by others", false},
      {"a folder its group may write", 0770, 0, "", 0, 0, 0, "is writable by others", false},
      {"a sticky folder of the user's", 01777, 0, "", 0, 0600, 0, "", false},
      {"a sticky folder of another user", 01777, 65534, "", 0, 0, 0, "is writable by others", true},
      {"a list of another user", 0700, 0, "", 0, 0600, 65534, "owned by another user", true},
      {"another user's link to a file", 01777, 0, "../elsewhere/file", 65534, 0600, 0,
       "a symbolic link owned by another user", true},
      {"another user's link to nothing", 01777, 0, "../elsewhere/none", 65534, 0, 0,
       "a symbolic link owned by another user", true},
      {"the user's own link", 01777, 0, "../elsewhere/file", 0, 0600, 0, "", false},
      {"another user's link at the journal", 01777, 0, "../elsewhere/file", 65534, 0600, 0,
       "a symbolic link owned by another user", true, true},
      {"a group-writable journal", 0700, 0, "", 0, 0620, 0, "writable by its group or by others",
       false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.needs_root && !root) continue;
    ::mkdir(folder.c_str(), 0700);
    ::mkdir(elsewhere.c_str(), 0700);
    const std::string path = folder + (r.at_journal ? "/bans.db.journal" : "/bans.db");
    const std::string file = r.link.empty() ? path : elsewhere + "/file";
    if (r.file_mode != 0) {
      write_file(file, "192.0.2.1-1\n");
      ::chmod(file.c_str(), r.file_mode);
      if (r.file_owner != 0) {
        ASSERT_EQ(::chown(file.c_str(), r.file_owner, r.file_owner), 0);
      }
    }
    if (!r.link.empty()) {
      ASSERT_EQ(::symlink(r.link.c_str(), path.c_str()), 0);
      if (r.link_owner != 0) {
        ASSERT_EQ(::lchown(path.c_str(), r.link_owner, r.link_owner), 0);
      }
    }
    ::chmod(folder.c_str(), r.folder_mode);
    if (r.folder_owner != 0) {
      ASSERT_EQ(::chown(folder.c_str(), r.folder_owner, 0), 0);
    }
    vornik::_settings s;
    s.db_path = folder + "/bans.db";
    if (r.refusal.empty()) {
      auto& m = make(s);
      EXPECT_EQ(m.bans().size(), r.file_mode != 0 ? 1u : 0u);
      EXPECT_TRUE(m.ban("192.0.2.2"));
      destroy();
    } else {
      std::unique_ptr<vornik::fenlock> made;  // only if the code regressed
      try {
        made = std::make_unique<vornik::fenlock>(s);
        ADD_FAILURE() << "constructed";
      } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("ban list " + path + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(r.refusal), std::string::npos) << what;
      }
      if (made) destroy(made);
      if (r.file_mode != 0) {
        EXPECT_EQ(read_file(file), "192.0.2.1-1\n");
      }
      EXPECT_EQ(names_in(elsewhere).size(), r.file_mode != 0 && !r.link.empty() ? 1u : 0u);
    }
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(std::system(("rm -rf '" + folder + "' '" + elsewhere + "'").c_str()), 0);
  }
}

TEST_F(ban_list_test, missing_file_is_an_empty_list_and_is_not_created_by_loading) {
  make();
  destroy();
  EXPECT_FALSE(exists(db));
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(ban_list_test, rewrite_keeps_permissions_and_leaves_no_other_file) {
  const mode_t old_umask = ::umask(0);
  auto& m = make();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  EXPECT_EQ(mode_of(db), 0600u);  // a new file: the service's alone, whatever the umask
  ::chmod(db.c_str(), 0640);
  ASSERT_TRUE(m.ban("192.0.2.2"));
  EXPECT_EQ(mode_of(db), 0640u);
  EXPECT_EQ(mode_of(db + ".journal"), 0600u);
  ::umask(old_umask);
  const std::vector<std::string> expected = {"bans.db", "bans.db.journal", "log", "sudo"};
  EXPECT_EQ(names_in(fw.dir), expected);
}

// With a group named, a new list and its journal are 0640 and belong to it;
// a group that does not exist is refused.
TEST_F(ban_list_test, a_named_group_may_read_the_new_list_and_its_journal) {
  // Root may give a file any group; another user only one of its own.
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  const group* g = ::getgrgid(gid);
  if (g == nullptr) GTEST_SKIP() << "no group " << gid;
  vornik::_settings s;
  s.db_path = db;
  s.db_group = g->gr_name;
  auto& m = make(s);
  ASSERT_TRUE(m.ban("192.0.2.1"));
  for (const std::string& file : {db, db + ".journal"}) {
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    EXPECT_EQ(st.st_gid, gid) << file;
  }
  destroy();
  s.db_group = "fenlock-no-such-group";
  std::unique_ptr<vornik::fenlock> made;  // only if the code regressed
  EXPECT_THROW(made = std::make_unique<vornik::fenlock>(s), std::invalid_argument);
  if (made) destroy(made);
}

// Power loss must find the old list or the new one whole: the decision is
// in the journal before its command runs; the new file's contents reach the
// disk before the rename, and the rename before the call returns. The
// journal's "table" and "done" records after it need no sync: the file
// holds what they say.
TEST_F(ban_list_test, rewrite_syncs_the_whole_new_file_then_renames_then_syncs_the_folder) {
  fw.watch(db + ".journal");
  auto& m = make();
  ASSERT_TRUE(m.ban("192.0.2.1"));
  const std::size_t journal_size = read_file(db + ".journal").size();
  sync_log::start();
  ASSERT_TRUE(m.ban("198.51.100.2"));
  const std::string text = "192.0.2.1-" + t0_text + "\n198.51.100.2-" + t0_text + "\n";
  const std::string decided = "decide 2 " + t0_text + " 0 198.51.100.2\n";
  const std::vector<std::string> expected = {
      "fdatasync file " + std::to_string(journal_size + decided.size()),
      "fsync file " + std::to_string(text.size()), "rename " + db, "fsync folder"};
  EXPECT_EQ(sync_log::entries(), expected);
  EXPECT_EQ(read_file(db), text);
  EXPECT_EQ(read_file(db + ".journal").substr(journal_size),
            decided + "table " + hash_of(text) + "\ndone 2\n");
  // The command ran with the decision in the journal.
  const std::vector<std::string> log = fw.log();
  const auto command = std::find(log.begin(), log.end(), deny_command("198.51.100.2"));
  ASSERT_NE(command, log.end());
  EXPECT_NE(std::find(command, log.end(), "| " + decided.substr(0, decided.size() - 1)), log.end());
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
  EXPECT_EQ(names_in(fw.dir).size(), 4u);  // bans.db, its journal, log and sudo: no leftover
  ASSERT_TRUE(m.ban("192.0.2.2"));         // the next rewrite carries both
  EXPECT_EQ(read_file(db), old + "192.0.2.1-" + t0_text + "\n192.0.2.2-" + t0_text + "\n");
}

}  // namespace
