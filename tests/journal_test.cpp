// The journal beside the ban list: what a start reads from it, what a
// manager makes of it after a crash or a stop that left bans pending, and
// the decisions it holds while it cannot be written (a full disk, a folder
// missing or read-only).
#include "journal.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using vornik::internal::read_journal;
using vornik::internal::table_hash;

std::string hex(std::uint64_t h) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// A length other than the hour the records below are read with: " for
// SECONDS", or " for ever".
std::string own_length(std::int64_t seconds) {
  if (seconds == 3600) return {};
  return seconds == vornik::until_lifted ? " for ever" : " for " + std::to_string(seconds);
}

// The changes and the pending decisions read, as "+START IP", "-START IP"
// and "?ID IP" texts, each with its length when it is not the hour's.
std::vector<std::string> reading(const std::string& journal, const std::string& file,
                                 std::size_t* unreadable = nullptr) {
  const auto r = read_journal(journal, table_hash(file), 3600);
  std::vector<std::string> out;
  for (const auto& c : r.changes) {
    const std::int64_t length =
        c.second.end == vornik::until_lifted ? vornik::until_lifted : c.second.end - c.second.start;
    out.push_back(std::string(1, c.first) + std::to_string(c.second.start) + " " + c.second.ip +
                  (c.first == '+' ? own_length(length) : std::string()));
  }
  for (const auto& d : r.pending) {
    out.push_back("?" + std::to_string(d.id) + " " + d.ip + own_length(d.seconds));
  }
  if (unreadable != nullptr) *unreadable = r.unreadable;
  return out;
}

TEST(journal_test, a_start_reads_the_changes_after_its_files_table_line_and_the_undone_decisions) {
  const std::string file = "192.0.2.1-100\n";
  const std::string ours = "table " + hex(table_hash(file)) + "\n";
  const std::string other = "table " + hex(table_hash("198.51.100.1-5\n")) + "\n";
  struct row {
    const char* what;
    std::string journal;
    std::vector<std::string> expected;
    std::size_t unreadable;
  };
  const std::vector<row> rows = {
      {"changes after the file's own table line apply",
       ours + "+ 200 192.0.2.2\n- 100 192.0.2.1\n",
       {"+200 192.0.2.2", "-100 192.0.2.1"},
       0},
      {"the file was written whole after them: they are in it", other + "+ 200 192.0.2.2\n", {}, 0},
      {"bans of their own length, and until lifted",
       ours + "+for 200 7200 192.0.2.2\n+for 300 0 192.0.2.3\ndecidefor 4 290 0 0 192.0.2.4\n" +
           "decidefor 5 290 0 60 192.0.2.5\n",
       {"+200 192.0.2.2 for 7200", "+300 192.0.2.3 for ever", "?4 192.0.2.4 for ever",
        "?5 192.0.2.5 for 60"},
       0},
      {"only the last segment counts",
       ours + "+ 200 192.0.2.2\n" + other + "+ 300 192.0.2.3\n",
       {},
       0},
      {"a later table line of the file starts afresh",
       other + "+ 200 192.0.2.2\n" + ours + "+ 300 192.0.2.3\n",
       {"+300 192.0.2.3"},
       0},
      {"decisions count whatever the file; done ones are gone",
       other + "decide 4 50 0 192.0.2.4\ndecide 5 51 0 2001:db8::5\ndone 4\n",
       {"?5 2001:db8::5"},
       0},
      {"a decision made in one segment is done in another",
       ours + "decide 7 50 0 192.0.2.7\n" + ours + "done 7\n",
       {},
       0},
      {"a last line cut by a crash is not read",
       ours + "+ 200 192.0.2.2\n+ 300 192.0",
       {"+200 192.0.2.2"},
       1},
      {"a cut decision is no decision", ours + "decide 9 50 0 192.0.2", {}, 1},
      {"a decision of no address or network names no rule",
       ours + "decide 6 50 0 192.0.2.6;reboot\ndecide 8 50 0 2001:db8::/64\n",
       {"?8 2001:db8::/64"},
       1},
      {"lines that are no record are skipped",
       ours + "junk\n+ x 192.0.2.2\ndecide 1 2\ndone\n+ 200 192.0.2.2\n",
       {"+200 192.0.2.2"},
       4},
      {"a journal never written whole belongs to a missing file",
       "+ 200 192.0.2.2\n",
       {"+200 192.0.2.2"},
       0},
      {"two decisions of one id are both kept, and a done ends the first",
       ours + "decide 3 50 0 192.0.2.3\ndecide 3 51 0 198.51.100.3\ndecide 4 52 0 192.0.2.4\n" +
           "done 3\n",
       {"?3 198.51.100.3", "?4 192.0.2.4"},
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::size_t unreadable = 0;
    EXPECT_EQ(reading(r.journal, file, &unreadable), r.expected);
    EXPECT_EQ(unreadable, r.unreadable);
  }
  EXPECT_EQ(read_journal(ours + "decide 3 50 0 192.0.2.3\ndecide 3 51 0 198.51.100.3\n",
                         table_hash(file), 3600)
                .duplicates,
            1u);
}

class journal_manager_test : public manager_test {};

using strings = std::vector<std::string>;

const std::string t0_text = std::to_string(manager_test::t0);

// A list too long to write whole at each change keeps its changes in the
// journal; a crash before the list is written whole loses none of them.
TEST_F(journal_manager_test, a_long_lists_changes_survive_a_crash_through_the_journal) {
  std::string old;
  for (int i = 0; old.size() < 100 * 1024; ++i) {
    old += "2001:db8:1::" + std::to_string(i) + "-" + t0_text + "\n";
  }
  write_file(db, "192.0.2.1-" + std::to_string(t0 - 3600) + "\n" + old);  // the first has expired
  vornik::_settings s;
  s.ban_minutes = 60;
  auto& m = make(s);
  ASSERT_TRUE(m.ban("198.51.100.9"));
  fake_clock::advance(60);  // the sweep lifts 192.0.2.1
  idle();
  EXPECT_EQ(read_file(db).size(), old.size() + 21);  // not written whole
  const std::string journal = read_file(db + ".journal");
  EXPECT_NE(journal.find("+ " + t0_text + " 198.51.100.9\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("- " + std::to_string(t0 - 3600) + " 192.0.2.1\n"), std::string::npos)
      << journal;
  // The files as a kill -9 would leave them.
  const std::string file_then = read_file(db);
  destroy();
  write_file(db, file_then);
  write_file(db + ".journal", journal);
  auto& again = make(s);
  const std::vector<vornik::_ban> bans = again.bans();
  ASSERT_FALSE(bans.empty());
  EXPECT_EQ(bans.front().ip, "2001:db8:1::0");
  EXPECT_EQ(bans.back().ip, "198.51.100.9");
  EXPECT_TRUE(again.is_banned("198.51.100.9"));
  EXPECT_FALSE(again.is_banned("192.0.2.1"));
  destroy();
  // A stop writes the list whole.
  EXPECT_EQ(read_file(db), old + "198.51.100.9-" + t0_text + "\n");
}

// A ban until lifted, added to a long list through the journal alone, reads
// back as one after a crash: its record says so.
TEST_F(journal_manager_test, a_permanent_ban_in_a_long_lists_journal_is_permanent_after_a_crash) {
  std::string old;
  for (int i = 0; old.size() < 100 * 1024; ++i) {
    old += "2001:db8:1::" + std::to_string(i) + "-" + t0_text + "\n";
  }
  write_file(db, old);
  auto& m = make(3, 60);
  ASSERT_TRUE(m.ban_until_lifted("198.51.100.10"));
  idle();
  EXPECT_EQ(read_file(db), old) << "written whole, not through the journal";
  const std::string file_then = read_file(db), journal = read_file(db + ".journal");
  destroy();
  write_file(db, file_then);
  write_file(db + ".journal", journal);
  auto& again = make(3, 60);
  const std::vector<vornik::_ban> bans = again.bans();
  ASSERT_FALSE(bans.empty());
  EXPECT_EQ(bans.back().ip, "198.51.100.10");
  EXPECT_EQ(bans.back().end, vornik::until_lifted);
}

// The decisions a crash left undone, with or without a list: their commands
// run at the next start, and a rule that is already there is the library's,
// made by the command in flight, so its lift deletes it.
TEST_F(journal_manager_test, a_start_carries_out_the_decisions_a_crash_left_and_owns_their_rules) {
  write_file(db + ".journal", "table " + hex(table_hash("")) + "\ndecide 1 " + t0_text +
                                  " 0 192.0.2.7\ndecide 2 " + t0_text + " 0 198.51.100.8\n");
  fw.reply_deny("Skipping inserting existing rule\n");
  auto& m = make();
  idle();
  EXPECT_EQ(fw.commands(),
            (std::vector<std::string>{deny_command("192.0.2.7"), deny_command("198.51.100.8")}));
  EXPECT_EQ(read_file(db), "192.0.2.7-" + t0_text + "\n198.51.100.8-" + t0_text + "\n");
  ASSERT_TRUE(m.lift("192.0.2.7"));
  EXPECT_EQ(fw.commands().back(), delete_command("192.0.2.7"));
  EXPECT_EQ(m.health().bans_left_to_operator, 0u);
}

// A decision a crash left, of an address set never to be banned since: its
// command runs as decided, but is_banned() answers no for it, as for such a
// ban loaded from the list.
TEST_F(journal_manager_test, a_left_decision_of_a_never_ban_address_is_not_banned_after_a_start) {
  write_file(db + ".journal", "table " + hex(table_hash("")) + "\ndecide 1 " + t0_text +
                                  " 0 192.0.2.7\ndecide 2 " + t0_text + " 0 198.51.100.8\n");
  vornik::_settings s;
  s.never_ban = {"192.0.2.0/24"};
  auto& m = make(s);
  idle();
  EXPECT_FALSE(m.is_banned("192.0.2.7"));
  EXPECT_TRUE(m.is_banned("198.51.100.8"));
}

// What a start makes of the journal a crash left: a removal takes the ban
// of its start, not the first of its address; a permanent ban stays
// permanent; a decision carried out in its own second, its "done" record
// lost, is not run again nor listed twice; records it cannot read, or of an
// id read already, are counted and told.
TEST_F(journal_manager_test, a_start_replays_each_record_for_the_ban_it_names) {
  const std::string a = std::to_string(t0 - 30), b = std::to_string(t0 - 20);
  write_file(db, "192.0.2.1-" + a + "-permanent\n192.0.2.1-" + b + "\n192.0.2.9-" + t0_text + "\n");
  const std::string file = read_file(db);
  write_file(db + ".journal", "table " + hex(table_hash(file)) + "\n- " + b + " 192.0.2.1\n" +
                                  "+for " + b + " 0 198.51.100.1\n" + "decide 5 " + t0_text +
                                  " 0 192.0.2.9\ndecide 6 " + t0_text + " 0 203.0.113.6\n" +
                                  "decide 6 " + t0_text + " 0 203.0.113.7\njunk\n");
  std::vector<std::string> events;
  std::mutex mtx;
  vornik::_settings s;
  s.ban_minutes = 60;
  s.on_event = [&](const vornik::_event& e) {
    std::lock_guard<std::mutex> lock(mtx);
    if (e.kind == vornik::_event_kind::journal_skipped) events.push_back(e.reply);
  };
  auto& m = make(s);
  idle();
  std::vector<std::string> listed;
  for (const vornik::_ban& ban : m.bans()) {
    listed.push_back(
        ban.ip + " " + std::to_string(ban.start) + " " +
        (ban.end == vornik::until_lifted ? "ever" : std::to_string(ban.end - ban.start)));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "192.0.2.1 " + a + " ever", "192.0.2.9 " + t0_text + " 3600",
                        "198.51.100.1 " + b + " ever", "203.0.113.6 " + t0_text + " 3600",
                        "203.0.113.7 " + t0_text + " 3600"}));
  EXPECT_EQ(fw.commands(),
            (std::vector<std::string>{deny_command("203.0.113.6"), deny_command("203.0.113.7")}))
      << "192.0.2.9 is listed from its decision's second: carried out already";
  EXPECT_EQ(m.health().journal_records_skipped, 2u);
  destroy();
  EXPECT_EQ(events, std::vector<std::string>{
                        "2 records of the journal skipped: unreadable, or of an id read already"});
}

// The journal is started afresh once it is long: with a short list written
// whole at each ban, each ban leaves a decision, a "table" line and a "done"
// record in the journal, about 70 bytes; 1,500 of them stay within its 64 KiB
// and one ban's records. A dry run, so that no command slows the bans.
TEST_F(journal_manager_test, the_journal_is_started_afresh_by_its_size) {
  vornik::_settings s;
  s.ban_minutes = 60;
  s.ipv6_prefix = 128;
  s.dry_run = true;
  auto& m = make(s);
  std::size_t longest = 0;
  for (int i = 1; i <= 1500; ++i) {
    ASSERT_TRUE(m.ban("2001:db8:2::" + std::to_string(i)));
    if (i % 20 == 0) longest = std::max(longest, read_file(db + ".journal").size());
  }
  EXPECT_GT(longest, 40u * 1024) << "the records were not written";
  EXPECT_LT(longest, 64u * 1024 + 200);
}

// The journal open, its next append fails part way (the file's size
// limit, as a full disk does inside a page): the decision is held, its
// command never runs before its record is in the journal, the cut append
// is cut back, and the record after it is not lost at the next start.
TEST_F(journal_manager_test, an_append_cut_part_way_holds_the_decision_and_is_cut_back) {
  vornik::_settings s;
  s.limit = 1;
  auto& m = make(s);
  ASSERT_TRUE(m.ban("192.0.2.1"));  // the journal is open from here on
  const std::string journal = db + ".journal";
  const std::size_t size = read_file(journal).size();
  ASSERT_GT(size, 0u);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  ::getrlimit(RLIMIT_FSIZE, &limit);
  const rlim_t saved = limit.rlim_cur;
  limit.rlim_cur = size + 8;  // room for part of the next record alone
  ::setrlimit(RLIMIT_FSIZE, &limit);
  const bool held = !m.ban("192.0.2.2");
  const std::vector<std::string> meanwhile = fw.commands();
  const std::string cut = read_file(journal);
  limit.rlim_cur = saved;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(held);
  EXPECT_EQ(meanwhile, strings{deny_command("192.0.2.1")}) << "a command before its record";
  EXPECT_EQ(cut.size(), size) << "the part written was not cut back";
  idle();
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("192.0.2.2")}));
  destroy();
  auto& again = make(s);
  EXPECT_EQ(again.health().journal_records_skipped, 0u);
  std::vector<std::string> listed;
  for (const vornik::_ban& b : again.bans()) listed.push_back(b.ip);
  EXPECT_EQ(listed, (strings{"192.0.2.1", "192.0.2.2"}));
}

// A stop waits stop_seconds for the pending bans; the rest are carried out
// at the next start.
TEST_F(journal_manager_test, a_stop_waits_its_time_and_the_next_start_carries_out_the_rest) {
  fw.delay("0.3");
  vornik::_settings s;
  s.limit = 1;
  s.stop_seconds = 0.1;
  auto& m = make(s);
  const std::vector<std::string> ips = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
  for (const std::string& ip : ips) {
    m.fail(ip);
    m.fail(ip);
  }
  fw.wait_for(deny_command("192.0.2.1"));
  const auto stopping = std::chrono::steady_clock::now();
  destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  const std::size_t carried = fw.commands().size();
  EXPECT_LT(carried, ips.size());
  auto& again = make(s);
  idle();
  std::vector<std::string> expected;
  for (const std::string& ip : ips) expected.push_back(deny_command(ip));
  EXPECT_EQ(fw.commands(), expected);
  std::vector<std::string> listed;
  for (const vornik::_ban& b : again.bans()) listed.push_back(b.ip);
  EXPECT_EQ(listed, ips);
  // Those carried out late still end when they would have.
  EXPECT_EQ(again.bans().back().start, t0);
}

// A wait too long for the clock (1e308 s) is one day: the pending bans
// are carried out before the stop ends, as with any wait longer than they
// take (an unbounded wait overflowed to one already over).
TEST_F(journal_manager_test, a_stop_wait_beyond_the_clock_still_waits_for_the_pending_bans) {
  fw.delay("0.2");
  vornik::_settings s;
  s.limit = 1;
  s.stop_seconds = 1e308;
  auto& m = make(s);
  const std::vector<std::string> ips = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  for (const std::string& ip : ips) {
    m.fail(ip);
    m.fail(ip);
  }
  fw.wait_for(deny_command("192.0.2.1"));
  destroy();
  std::vector<std::string> expected;
  for (const std::string& ip : ips) expected.push_back(deny_command(ip));
  EXPECT_EQ(fw.commands(), expected);
}

// Hundreds left at the stop, more than one block of the queue's storage:
// they are let go in order, so the stop ends, and the next start carries
// them out.
TEST_F(journal_manager_test, a_stop_with_hundreds_of_bans_left_ends_and_the_next_start_has_them) {
  fw.delay("0.2");
  vornik::_settings s;
  s.limit = 1;
  s.stop_seconds = 0.1;
  s.never_ban.clear();
  auto& m = make(s);
  std::vector<std::string> ips;
  for (int i = 1; i <= 254; ++i) ips.push_back("192.0.2." + std::to_string(i));
  for (int i = 1; i <= 46; ++i) ips.push_back("198.51.100." + std::to_string(i));
  for (const std::string& ip : ips) {
    m.fail(ip);
    m.fail(ip);
  }
  fw.wait_for(deny_command("192.0.2.1"));
  auto stopped = std::async(std::launch::async, [this] { destroy(); });
  if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end within 30 s";
    std::abort();  // a hung stop would hang the test binary
  }
  EXPECT_LT(fw.commands().size(), 20u);
  fw.delay("0");
  auto& again = make(s);
  ASSERT_TRUE(again.wait_idle(60));
  EXPECT_EQ(again.bans().size(), ips.size());
}

// The events of kind file_failed, as "IP: REPLY" lines.
struct file_events {
  std::mutex mtx;
  std::vector<std::string> lines;
  void operator()(const vornik::_event& e) {
    if (e.kind != vornik::_event_kind::file_failed) return;
    std::lock_guard<std::mutex> lock(mtx);
    lines.push_back(e.ip + ": " + e.reply);
  }
};

// A decision that the journal cannot take is held, not carried out: its
// rule would be one that no file lists after a crash. The caller of ban()
// hears false at once; the failure is counted and told; the journal is tried
// again each second, and the ban carried out and the file written once it
// can be.
TEST_F(journal_manager_test,
       a_decision_the_journal_cannot_take_is_held_then_carried_out_once_it_can) {
  const std::string folder = fw.path("later");
  db = folder + "/bans.db";
  file_events events;
  vornik::_settings s;
  s.ban_minutes = 10;
  s.on_event = std::ref(events);
  auto& m = make(s);
  EXPECT_FALSE(m.ban("192.0.2.1"));
  vornik::_health h = m.health();
  EXPECT_EQ(h.file_writes_failed, 1u);
  EXPECT_EQ(h.bans_held, 1u);
  EXPECT_EQ(h.pending, 1u);
  EXPECT_EQ(h.last_file_error.rfind("create " + db + ".journal.tmp.", 0), 0u) << h.last_file_error;
  EXPECT_NE(h.last_file_error.find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(m.is_banned("192.0.2.1"));                         // decided, and listed in memory
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // tried again meanwhile
  EXPECT_TRUE(fw.commands().empty()) << "no rule while the journal cannot say so";
  EXPECT_EQ(m.health().file_writes_failed, 1u) << "counted and told once while held";

  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  idle();
  EXPECT_EQ(fw.commands(), strings{deny_command("192.0.2.1")});
  EXPECT_EQ(read_file(db), "192.0.2.1-" + t0_text + "\n");
  h = m.health();
  EXPECT_EQ(h.bans_held, 0u);
  EXPECT_FALSE(h.file_behind);
  destroy();
  ASSERT_EQ(events.lines.size(), 1u);
  EXPECT_EQ(events.lines[0].rfind("192.0.2.1: create " + db + ".journal.tmp.", 0), 0u)
      << events.lines[0];
}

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

// On a full disk no rule is made that the next start does not list: the
// decisions wait for room in the journal, and a stop meanwhile leaves them
// unmade.
TEST_F(journal_manager_test, a_full_disk_makes_no_rule_that_the_next_start_does_not_list) {
  const std::string small = fw.path("small");
  const std::string why = private_tmpfs(small, "size=256k");
  if (!why.empty()) GTEST_SKIP() << why;
  db = small + "/bans.db";
  std::string old;
  while (old.size() < 100 * 1024) old += "198.51.100.7-" + t0_text + "\n";  // not yet expired
  write_file(db, old);
  // Fill the rest: the filler's last part does not fit.
  EXPECT_THROW(write_file(small + "/filler", std::string(256 * 1024, 'x')), std::runtime_error);
  vornik::_settings s;
  s.stop_seconds = 1;
  s.ipv6_prefix = 128;
  auto& m = make(s);
  for (unsigned i = 1; i <= 50; ++i) EXPECT_FALSE(m.ban("2001:db8::" + std::to_string(i)));
  EXPECT_EQ(read_file(db), old);
  EXPECT_NE(m.health().last_file_error.find("No space left on device"), std::string::npos)
      << m.health().last_file_error;
  EXPECT_EQ(m.health().pending, 50u) << "all fifty wait";
  EXPECT_GE(m.health().bans_held, 1u);
  destroy();  // stopped while still full
  EXPECT_TRUE(fw.commands().empty());

  // With room again, the next start lists every rule there is, and carries
  // out what it decides.
  std::remove((small + "/filler").c_str());
  auto& again = make(s);
  EXPECT_FALSE(again.is_banned("2001:db8::1"));
  ASSERT_TRUE(again.ban("192.0.2.1"));
  ASSERT_TRUE(again.ban("192.0.2.2"));
  EXPECT_FALSE(again.health().file_behind);
  destroy();
  EXPECT_EQ(fw.commands(), (strings{deny_command("192.0.2.1"), deny_command("192.0.2.2")}));
  const std::string after = read_file(db);
  ASSERT_EQ(after.rfind(old, 0), 0u);
  strings added;
  for (const std::string& line : lines_of(after.substr(old.size()))) {
    added.push_back(line.substr(0, line.find('-')));
  }
  EXPECT_EQ(added, (strings{"192.0.2.1", "192.0.2.2"}));
  ::umount2(small.c_str(), MNT_DETACH);
}

// Room made while the manager runs: the held decisions are carried out in
// their order, and every rule made is listed after a restart.
TEST_F(journal_manager_test, decisions_held_by_a_full_disk_are_carried_out_once_there_is_room) {
  const std::string small = fw.path("small");
  const std::string why = private_tmpfs(small, "size=64k");
  if (!why.empty()) GTEST_SKIP() << why;
  db = small + "/bans.db";
  EXPECT_THROW(write_file(small + "/filler", std::string(128 * 1024, 'x')), std::runtime_error);
  vornik::_settings s;
  s.ipv6_prefix = 128;
  auto& m = make(s);
  strings expected;
  for (unsigned i = 1; i <= 30; ++i) {
    const std::string ip = "2001:db8::" + std::to_string(i);
    m.ban(ip);
    expected.push_back(deny_command(ip));
  }
  EXPECT_TRUE(fw.commands().empty());
  std::remove((small + "/filler").c_str());
  idle();
  EXPECT_EQ(fw.commands(), expected);
  EXPECT_EQ(m.health().bans_held, 0u);
  destroy();
  auto& again = make(s);
  for (unsigned i = 1; i <= 30; ++i) EXPECT_TRUE(again.is_banned("2001:db8::" + std::to_string(i)));
  EXPECT_EQ(again.bans().size(), 30u);
  destroy();
  ::umount2(small.c_str(), MNT_DETACH);
}

// A folder the process may not write: read-only for root, without write
// permission for anybody else.
TEST_F(journal_manager_test, an_unwritable_folder_starts_empty_and_makes_no_rule) {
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
  EXPECT_TRUE(fw.commands().empty()) << "no rule that no file could list";
  EXPECT_EQ(m.health().bans_held, 1u);
  EXPECT_TRUE(names_in(folder).empty());
  EXPECT_EQ(names_in(fw.dir), (std::vector<std::string>{"locked", "sudo"}));
  destroy();
  if (::geteuid() == 0) ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace
