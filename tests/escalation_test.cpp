// Repeat offenders: the length of each offence's ban, bans until lifted, and
// the offence history on disk and across restarts, against the fake tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "escalation.hpp"
#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using strings = std::vector<std::string>;
using vornik::until_lifted;
using vornik::internal::ban_length;

// With one-minute bans the default gives 60, 120, 240 and then 480 s, and stays at 480. A
// permanent_from of 0 makes no offence permanent, however high the count.
vornik::_escalation doubling(std::uint32_t max_minutes = 8, std::uint32_t permanent_from = 0) {
  vornik::_escalation e;
  e.factor = 2;
  e.max_minutes = max_minutes;
  e.permanent_from = permanent_from;
  return e;
}

TEST(ban_length_test, each_offence_multiplies_the_length_up_to_the_maximum_then_is_permanent) {
  struct row {
    const char* what;
    vornik::_escalation e;
    std::uint32_t offence;
    std::int64_t seconds;
  };
  // The maximum of 1000 minutes is far off, so the third offence shows the bare factor: 60 x 1.5 x
  // 1.5 = 135 s.
  vornik::_escalation half = doubling(1000);
  half.factor = 1.5;
  // The length is 60 x factor^(offence - 1), held at max_minutes: the fourth is 60 x 8 = 480 s,
  // just the 8 minutes. A maximum of 0 does not cut the first ban's 60 s. The 2000th doubling
  // would be 2^1999, past even a double's range, so a second bound applies: 316224000 s is 3660
  // days.
  const std::vector<row> rows = {
      {"off", {}, 1, 60},
      {"off, a fifth offence", {}, 5, 60},
      {"first", doubling(8, 7), 1, 60},
      {"second", doubling(8, 7), 2, 120},
      {"third", doubling(8, 7), 3, 240},
      {"fourth, at the maximum", doubling(8, 7), 4, 480},
      {"sixth, held at the maximum", doubling(8, 7), 6, 480},
      {"seventh: permanent", doubling(8, 7), 7, until_lifted},
      {"eighth: permanent", doubling(8, 7), 8, until_lifted},
      {"a factor of 1.5", half, 3, 135},
      {"a maximum under the first ban's length", doubling(0), 3, 60},
      {"a count past any length: ten years", doubling(0xffffffffu), 2000, 316224000},
      {"permanent from the first", doubling(8, 1), 1, until_lifted},
  };
  // The last argument is the random draw; 0 leaves the length unmoved, so the expected seconds are
  // exact.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ban_length(r.e, 60, r.offence, 0), r.seconds);
  }
  EXPECT_EQ(ban_length(doubling(), 0, 3, 0), 0) << "bans of no length stay so";
}

TEST(ban_length_test, jitter_moves_a_length_by_its_fraction_at_most_either_way) {
  vornik::_escalation e = doubling();
  e.jitter = 0.25;
  struct row {
    std::uint32_t offence;
    double random;
    std::int64_t seconds;
  };
  // A length becomes length x (1 + jitter x random), with random held to -1..1: the second offence
  // at -0.5 is 120 x (1 - 0.125) = 105 s. Jitter comes after the maximum, so a ban held at 480 s
  // may still last 600.
  const std::vector<row> rows = {
      {1, -1, 45}, {1, 1, 75},  {2, -1, 90},  {2, -0.5, 105},
      {2, 0, 120}, {2, 1, 150}, {5, -1, 360}, {5, 1, 600},  // after the maximum: 480 s
      {2, -7, 90}, {2, 7, 150},                             // out of range: held at the bounds
  };
  for (const row& r : rows) {
    SCOPED_TRACE("offence " + std::to_string(r.offence) + ", random " + std::to_string(r.random));
    EXPECT_EQ(ban_length(e, 60, r.offence, r.random), r.seconds);
  }
}

// A manager of a minute's bans with `e`, its ban events noted as
// "KIND SECONDS OFFENCE".
class escalation_test : public manager_test {
 protected:
  // The callback captures this, so the manager must be gone before the fixture's members are.
  // db_path is left unset here; a test that constructs vornik::fenlock itself has to fill it in
  // first.
  vornik::_settings settings(const vornik::_escalation& e) {
    vornik::_settings s;
    s.ban_minutes = 1;
    s.limit = 3;
    s.never_ban.clear();
    s.escalation = e;
    s.on_event = [this](const vornik::_event& ev) {
      // Decisions and lifts are left out, so the expected lists hold one entry for each ban put in
      // place.
      if (ev.kind != vornik::_event_kind::ban_in_place) return;
      std::lock_guard<std::mutex> lock(mtx);
      seen.push_back(ev.ip + " " +
                     (ev.seconds == until_lifted ? "ever" : std::to_string(ev.seconds)) + " #" +
                     std::to_string(ev.offence));
    };
    return s;
  }
  // destroy() hands on the last events, and their callback takes mtx, so the lock must come after
  // it or the two would deadlock. References got from make() are dead afterwards, so call this at
  // the end of a test.
  strings events_at_end() {
    destroy();
    std::lock_guard<std::mutex> lock(mtx);
    return seen;
  }
  // std::time follows the test clock here, so a value taken just before a ban equals the ban's
  // start.
  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  // Guards seen, which the event callback fills while the test's own thread runs on.
  std::mutex mtx;
  strings seen;
};

TEST_F(escalation_test, each_ban_after_a_restart_lasts_its_offences_step_and_the_sixth_for_ever) {
  const vornik::_settings s = settings(doubling(8, 6));
  const std::vector<std::int64_t> steps = {60, 120, 240, 480, 480, until_lifted};
  strings expected_events;
  for (std::size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("offence " + std::to_string(n + 1));
    // A new manager each round, so the offence count can come from nowhere but the disk. It starts
    // with the ban of the round before still in the file and the clock at that ban's very end.
    auto& m = make(s);
    fake_clock::advance(60);  // the first sweep lifts the ban before
    ASSERT_TRUE(m.bans().empty());
    const std::int64_t start = now();
    ASSERT_TRUE(m.ban("192.0.2.7"));
    const std::vector<vornik::_ban> bans = m.bans();
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0].start, start);
    const std::string length = steps[n] == until_lifted ? "ever" : std::to_string(steps[n]);
    if (steps[n] == until_lifted) {
      EXPECT_EQ(bans[0].end, until_lifted);
      EXPECT_EQ(read_file(db), "192.0.2.7-" + std::to_string(start) + "-permanent\n");
    } else {
      // From the second offence on, the line carries its length as a third field, "-120" for the
      // second, since ban_minutes alone no longer tells when the ban ends.
      EXPECT_EQ(bans[0].end - bans[0].start, steps[n]);
      // The first ban's line is as older versions wrote it.
      EXPECT_EQ(read_file(db),
                "192.0.2.7-" + std::to_string(start) + (n == 0 ? "" : "-" + length) + "\n");
    }
    expected_events.push_back("192.0.2.7 " + length + " #" + std::to_string(n + 1));
    destroy();
    // The permanent ban has no end to move the clock to, and it is the last step.
    if (steps[n] != until_lifted) fake_clock::set(start + steps[n]);
  }
  EXPECT_EQ(events_at_end(), expected_events);
  // Each ban but the permanent one was lifted by a sweep, at its own end.
  std::size_t deletes = 0;
  for (const std::string& c : fw.commands()) deletes += c == delete_command("192.0.2.7");
  EXPECT_EQ(deletes, steps.size() - 1);
}

TEST_F(escalation_test, the_offence_is_on_disk_before_its_deny_command_runs) {
  // The fake tool logs the watched file's lines, marked "| ", along with the command, so the log
  // shows what was on disk when the deny ran.
  fw.watch(db + ".offences");
  auto& m = make(settings(doubling()));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  // A history line is count, time and address. The time is the ban's end plus 30 days of memory,
  // counted from the end and not the start: t0 + 60 + 2592000.
  const std::string until = std::to_string(t0 + 60 + 30 * 24 * 3600);
  EXPECT_EQ(fw.log(), (strings{deny_command("192.0.2.1"), "| 1 " + until + " 192.0.2.1"}));
}

TEST_F(escalation_test, the_history_read_at_start_keeps_each_keys_last_line_still_remembered) {
  const std::string later = std::to_string(t0 + 3600);
  write_file(db + ".offences", "3 " + later + " 192.0.2.1\n" +                   // three
                                   "4 " + std::to_string(t0) + " 192.0.2.2\n" +  // forgotten
                                   "2 " + later + " 192.0.2.3\n5 " + later + " 192.0.2.3\n" + "4 " +
                                   later + " 192.0.2.4\n" +  // then forgotten by a lift
                                   "1 0 192.0.2.4\n" + "junk\n" + "4 " + later +
                                   " 192.0.2.5");  // cut by a crash
  // The maximum is 60000 s, so it cannot hide a wrong count behind equal lengths.
  auto& m = make(settings(doubling(1000)));
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
    ASSERT_TRUE(m.ban(ip));
  }
  EXPECT_EQ(events_at_end(), (strings{"192.0.2.1 480 #4", "192.0.2.2 60 #1", "192.0.2.3 1920 #6",
                                      "192.0.2.4 60 #1", "192.0.2.5 60 #1"}));
}

TEST_F(escalation_test, a_lift_by_hand_forgets_the_offences_on_disk_too) {
  auto& m = make(settings(doubling()));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  ASSERT_TRUE(m.lift("192.0.2.1"));
  destroy();
  // This manager knows past offences from the file alone, so a count of 1 below shows that the
  // lift reached the disk.
  auto& again = make(settings(doubling()));
  ASSERT_TRUE(again.ban("192.0.2.1"));  // a first offence after the restart too
  EXPECT_EQ(events_at_end(), (strings{"192.0.2.1 60 #1", "192.0.2.1 60 #1"}));
}

TEST_F(escalation_test, a_lift_by_hand_forgets_the_offences_and_a_sweeps_lift_does_not) {
  auto& m = make(settings(doubling()));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  ASSERT_TRUE(m.lift("192.0.2.1"));
  ASSERT_TRUE(m.ban("192.0.2.1"));  // a first offence again
  ASSERT_TRUE(m.ban("192.0.2.2"));
  fake_clock::advance(60);  // the sweep lifts both
  ASSERT_TRUE(m.bans().empty());
  ASSERT_TRUE(m.ban("192.0.2.2"));  // a second offence
  EXPECT_EQ(events_at_end(),
            (strings{"192.0.2.1 60 #1", "192.0.2.1 60 #1", "192.0.2.2 60 #1", "192.0.2.2 120 #2"}));
}

TEST_F(escalation_test, an_offence_is_forgotten_once_its_memory_after_the_ban_is_over) {
  vornik::_escalation e = doubling();
  e.memory_days = 1;
  auto& m = make(settings(e));
  ASSERT_TRUE(m.ban("192.0.2.1"));
  fake_clock::advance(60);  // lifted
  destroy();
  // The first ban ended at t0 + 60 and is remembered for a day, until t0 + 86460; the clock stands
  // at t0 + 86459, so the next ban is a second offence.
  fake_clock::set(t0 + 60 + 24 * 3600 - 1);  // a second before it is forgotten
  auto& again = make(settings(e));
  ASSERT_TRUE(again.ban("192.0.2.1"));
  destroy();
  // The second ban ran from t0 + 86459 to t0 + 86579, so its memory ends at t0 + 172979; the clock
  // is set one second past that.
  fake_clock::set(t0 + 24 * 3600 + 60 + 120 + 24 * 3600);  // after the second's memory
  auto& third = make(settings(e));
  ASSERT_TRUE(third.ban("192.0.2.1"));
  EXPECT_EQ(events_at_end(), (strings{"192.0.2.1 60 #1", "192.0.2.1 120 #2", "192.0.2.1 60 #1"}));
}

TEST_F(escalation_test, a_ban_until_lifted_outlasts_every_sweep_and_restart_until_lift) {
  vornik::_settings s = settings({});  // no escalation: a ban made until lifted by hand
  auto& m = make(s);
  ASSERT_TRUE(m.ban_until_lifted("2001:db8::9"));
  EXPECT_EQ(m.health().bans_permanent, 1u);
  EXPECT_EQ(read_file(db), "2001:db8::9-" + std::to_string(t0) + "-permanent\n");
  fake_clock::advance(60);
  destroy();
  // This is past the 3660 days that bound a counted length, so a very long timed ban passed off as
  // permanent would have ended by now.
  fake_clock::set(t0 + 20LL * 366 * 24 * 3600);  // twenty years on
  auto& later = make(s);
  fake_clock::advance(60);
  ASSERT_EQ(later.bans().size(), 1u);
  EXPECT_EQ(later.bans()[0].end, until_lifted);
  EXPECT_TRUE(later.is_banned("2001:db8::9"));
  EXPECT_EQ(later.health().bans_permanent, 1u);
  // One deny in all: the restart takes the ban from the file without sending the command again.
  EXPECT_EQ(fw.commands(), strings{deny_command("2001:db8::9")});
  ASSERT_TRUE(later.lift("2001:db8::9"));
  EXPECT_EQ(later.health().bans_permanent, 0u);
  EXPECT_EQ(fw.commands(), (strings{deny_command("2001:db8::9"), delete_command("2001:db8::9")}));
  EXPECT_EQ(read_file(db), "");
  // The offence is 0 because offences are not counted without escalation.
  EXPECT_EQ(events_at_end(), strings{"2001:db8::9 ever #0"});
}

TEST_F(escalation_test, jittered_lengths_differ_within_their_bounds) {
  vornik::_escalation e;
  // Jitter alone, with the factor at its default, which leaves repeat bans at 60 s: lengths run
  // from 60 x 0.5 = 30 to 60 x 1.5 = 90 s.
  e.jitter = 0.5;
  auto& m = make(settings(e));
  std::set<std::int64_t> lengths;
  for (int i = 1; i <= 40; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i);
    ASSERT_TRUE(m.ban(ip));
  }
  for (const vornik::_ban& b : m.bans()) {
    EXPECT_GE(b.end - b.start, 30);
    EXPECT_LE(b.end - b.start, 90);
    lengths.insert(b.end - b.start);
  }
  // 40 draws of 61 lengths all alike would take odds of 61^-39.
  EXPECT_GT(lengths.size(), 1u);
  EXPECT_FALSE(exists(db + ".offences")) << "no history while offences are not counted";
}

TEST_F(escalation_test, a_history_file_another_user_could_change_is_refused) {
  write_file(db + ".offences", "");
  // The mode is set after the file is written, as the umask could take write bits away at
  // creation. The file is empty, so its mode is the one thing to refuse.
  ASSERT_EQ(::chmod((db + ".offences").c_str(), 0666), 0);
  vornik::_settings s = settings(doubling());
  s.db_path = db;
  try {
    vornik::fenlock m(s);
    ADD_FAILURE() << "a history writable by others was taken";
  } catch (const std::invalid_argument& e) {
    // Looks for the whole name with ".offences", since the database's own path is just its
    // beginning and would not tell which file is meant.
    EXPECT_NE(std::string(e.what()).find(db + ".offences"), std::string::npos) << e.what();
  }
}

TEST_F(escalation_test, settings_that_cannot_work_are_refused_with_a_message_naming_them) {
  const double inf = std::numeric_limits<double>::infinity();
  // Each row breaks one rule, so the message does not depend on the order of the checks. The nan
  // row matters because nan compares false with everything: a bare "factor < 1" would let it
  // through.
  const struct {
    double factor, jitter;
    std::uint32_t max_minutes, ban_minutes;
    std::string message;
  } rows[] = {
      {0.5, 0, 10080, 1, "escalation.factor must be a finite number of 1 or more: 0.5"},
      {-1, 0, 10080, 1, "escalation.factor must be a finite number of 1 or more: -1"},
      {inf, 0, 10080, 1, "escalation.factor must be a finite number of 1 or more: inf"},
      {std::nan(""), 0, 10080, 1, "escalation.factor must be a finite number of 1 or more: nan"},
      {1, -0.1, 10080, 1, "escalation.jitter must be from 0 to under 1: -0.1"},
      {1, 1, 10080, 1, "escalation.jitter must be from 0 to under 1: 1"},
      {2, 1.5, 10080, 1, "escalation.jitter must be from 0 to under 1: 1.5"},
      {3, 0, 2, 10, "escalation.max_minutes (2) is shorter than ban_minutes (10)"},
  };
  for (const auto& row : rows) {
    vornik::_settings s = settings({});
    s.db_path = db;
    s.ban_minutes = row.ban_minutes;
    s.escalation.factor = row.factor;
    s.escalation.jitter = row.jitter;
    s.escalation.max_minutes = row.max_minutes;
    try {
      vornik::fenlock m(s);
      ADD_FAILURE() << "constructed: " << row.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // Without escalation, a maximum under the ban's length is no setting in use.
  vornik::_settings s = settings({});
  s.ban_minutes = 20000;
  EXPECT_NO_THROW(make(s));
}

// An offender whose count is the largest keeps it, and its ban its step;
// the history's largest time, that of a permanent offence, is read back.
TEST_F(escalation_test, counts_stop_at_the_largest_and_a_permanent_offence_is_read_back) {
  // Used without a manager, so that the count can be set directly; 60 is the first ban's length in
  // seconds.
  vornik::internal::escalation e(doubling(1000), 60, db + ".offences");
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  // One more than this would wrap to 0 and make the worst offender a newcomer, so next() has to
  // stay at the largest count.
  e.note_count("192.0.2.1", most, now() + 3600);
  const vornik::internal::escalation::step step = e.next("192.0.2.1", now());
  EXPECT_EQ(step.offence, most);
  EXPECT_EQ(step.seconds, 1000 * 60);

  // The largest time must be read as a number like the others and not be dropped as out of range:
  // 7 offences make this the eighth, 60 x 2^7 = 7680 s.
  write_file(db + ".offences", "7 " + std::to_string(until_lifted) + " 192.0.2.2\n");
  auto& m = make(settings(doubling(1000)));
  ASSERT_TRUE(m.ban("192.0.2.2"));
  EXPECT_EQ(events_at_end(), strings{"192.0.2.2 7680 #8"});
}

// The history holds most_offences at most: past it, the offences that end
// soonest are forgotten first, and counted.
TEST_F(escalation_test, the_history_is_bounded_forgetting_what_ends_soonest) {
  using vornik::internal::escalation;
  escalation e(doubling(1000), 60, db + ".offences");
  const std::string file = db + ".offences";
  std::string error;
  // Runs to most_offences inclusive, one more than the history may hold, so a trim must happen.
  for (std::size_t i = 0; i <= escalation::most_offences; ++i) {
    // Each later one ends later.
    e.next("2001:db8::" + std::to_string(i), now() + static_cast<std::int64_t>(i));
    // Puts the first eleven offences in the file, so the trim has to remove them from there too;
    // appending alone would leave them for the next start to read.
    if (i == 10) {
      ASSERT_TRUE(e.save(error)) << error;  // on disk before they are forgotten
    }
  }
  EXPECT_GT(e.forgotten(), 0u);
  // The clock has not moved, so this offence is gone because of the trim and not because its
  // memory ran out.
  EXPECT_EQ(e.count("2001:db8::0", now()), 0u);
  EXPECT_EQ(e.count("2001:db8::" + std::to_string(escalation::most_offences), now()), 1u);
  // The save after a trim writes the file whole, without the forgotten; the
  // next appends to it again.
  ASSERT_TRUE(e.save(error)) << error;
  const std::string whole = read_file(file);
  EXPECT_EQ(whole.find(" 2001:db8::0\n"), std::string::npos) << "a forgotten offence was kept";
  // The trim goes down to nine tenths of the bound, not just to it; otherwise the next new offence
  // would set off another trim and another whole rewrite.
  EXPECT_EQ(static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '\n')),
            escalation::most_offences * 9 / 10);
  // An append keeps the file's inode, while a new file renamed over the old one would change it,
  // so equal inodes show that the next save did not replace the file.
  struct stat first {};
  ASSERT_EQ(::stat(file.c_str(), &first), 0);
  e.next("2001:db8:1::1", now() + 600);
  ASSERT_TRUE(e.save(error)) << error;
  struct stat second {};
  ASSERT_EQ(::stat(file.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino) << "the save after the trim's was a rewrite too";
  // What follows the old content is what the save added: one line, for the new address.
  const std::string added = read_file(file).substr(whole.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_NE(added.find(" 2001:db8:1::1\n"), std::string::npos) << added;
}

}  // namespace
