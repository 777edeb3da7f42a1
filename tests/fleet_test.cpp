// The fleet's messages and ban keys, as read from Redis.
#include "fleet.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using vornik::internal::fleet_message;

// A round trip: what the two writers make, the reader must take back whole. The same fleet_message
// is read into twice, so after the lift only its kind, address and origin are looked at, not the
// start and length the ban put there.
TEST(fleet_test, messages_are_written_and_read_back) {
  fleet_message m;
  ASSERT_TRUE(vornik::internal::read_fleet_message(
      vornik::internal::ban_message("2001:db8::1", 1700000000, 3600, "0123456789abcdef"), m));
  EXPECT_EQ(m.what, fleet_message::kind::ban);
  EXPECT_EQ(m.target.ip, "2001:db8::1");
  EXPECT_EQ(m.start, 1700000000);
  EXPECT_EQ(m.duration, 3600);
  EXPECT_EQ(m.origin, "0123456789abcdef");
  ASSERT_TRUE(vornik::internal::read_fleet_message(
      vornik::internal::lift_message("192.0.2.1", "fedcba9876543210"), m));
  EXPECT_EQ(m.what, fleet_message::kind::lift);
  EXPECT_EQ(m.target.ip, "192.0.2.1");
  std::int64_t start, duration;
  // A ban's stored value is just "START SECONDS", without address or origin.
  EXPECT_TRUE(vornik::internal::read_fleet_ban_value("1700000000 60", start, duration));
  EXPECT_EQ(start, 1700000000);
  EXPECT_EQ(duration, 60);
}

#if FENLOCK_WITH_FLEET
// The tag is HMAC-SHA256 over the name, a line feed and the text (the value
// below from Python's hmac module), and only the same secret, name and
// whole tag verify.
TEST(fleet_test, a_signed_text_verifies_only_with_its_secret_name_and_whole_tag) {
  const std::string secret = "a fleet secret of the tests, 32 b";
  const std::string name = "test:ban:192.0.2.1";
  const std::string tag = "946392aa4efa0553d1328e9fdd66178693c7fec5a97c2ee7a274e5b1d53f4d0e";
  // The fixed tag pins the exact bytes that are signed. Signing and verifying alone would still
  // agree if both changed in the same way.
  EXPECT_EQ(vornik::internal::fleet_tag(secret, name, "1700000000 3600"), tag);
  const std::string text = vornik::internal::signed_text(secret, name, "1700000000 3600");
  EXPECT_EQ(text, "1700000000 3600 " + tag);
  // On success verified() cuts the space and the 64 digits of the tag from the string it is given,
  // so it gets a copy and text stays whole for the rows below.
  std::string read = text;
  EXPECT_TRUE(vornik::internal::verified(secret, name, read));
  EXPECT_EQ(read, "1700000000 3600");
  std::string upper = tag;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct row {
    const char* what;
    std::string secret, name, text;
  };
  // Each row departs in one way from the text accepted above. The two changed digits rely on this
  // tag: its last "e" becomes "f" and its first "9" becomes "a", so a new tag must not already
  // have those digits there.
  const std::vector<row> rows = {
      {"another secret", "another secret of 32 bytes or so", name, text},
      {"another key", secret, "test:ban:192.0.2.2", text},
      {"a changed value", secret, name, "1700000000 7200 " + tag},
      {"a cut tag", secret, name, text.substr(0, text.size() - 1)},
      {"no tag", secret, name, "1700000000 3600"},
      {"the tag alone", secret, name, tag},
      {"in capitals", secret, name, "1700000000 3600 " + upper},
      {"its last digit changed", secret, name, text.substr(0, text.size() - 1) + "f"},
      {"its first digit changed", secret, name, "1700000000 3600 a" + tag.substr(1)},
  };
  for (const row& r : rows) {
    std::string t = r.text;
    EXPECT_FALSE(vornik::internal::verified(r.secret, r.name, t)) << r.what;
  }
  // The same bare text as in the "no tag" row, which a set secret refuses. Here it passes, and
  // with no tag to cut it must come back unchanged.
  std::string unsigned_text = "1700000000 3600";
  EXPECT_TRUE(vornik::internal::verified("", name, unsigned_text)) << "no secret: as it is";
  EXPECT_EQ(unsigned_text, "1700000000 3600");
}
#endif

TEST(fleet_test, anything_else_from_the_fleet_is_refused) {
  const std::string o = " 0123456789abcdef";
  // The form is strict: single spaces, no trailing text, sixteen lower-case hexadecimal digits of
  // origin, and a start and length above zero. A length of 0 is refused here, though in the
  // journal it means until lifted. The start of twenty nines does not fit in 64 bits and must fail
  // rather than wrap.
  const char* const refused[] = {
      "",
      "ban",
      "ban 192.0.2.1 1700000000 3600",                   // no origin
      "ban 192.0.2.1 1700000000 3600 0123456789ABCDEF",  // not our hexadecimal
      "ban 192.0.2.1 1700000000 3600 0123",
      "ban 192.0.2.1  1700000000 3600 0123456789abcdef",  // two spaces
      "ban 192.0.2.1 1700000000 3600 0123456789abcdef ",
      "ban 192.0.2.1 1700000000 3600 0123456789abcdef extra",
      "ban 192.0.2.1/24 1700000000 3600 0123456789abcdef",  // a network
      "ban 192.0.2.1;reboot 1700000000 3600 0123456789abcdef",
      "ban host.example 1700000000 3600 0123456789abcdef",
      "ban ::ffff:192.0.2.1 1700000000 3600 0123456789abcdef",  // not as the rule names it
      "ban 2001:DB8::1 1700000000 3600 0123456789abcdef",
      "ban 192.0.2.1 -5 3600 0123456789abcdef",
      "ban 192.0.2.1 0 3600 0123456789abcdef",
      "ban 192.0.2.1 1700000000 0 0123456789abcdef",
      "ban 192.0.2.1 1700000000 -60 0123456789abcdef",
      "ban 192.0.2.1 1700000000 999999999999 0123456789abcdef",  // past ten years
      "ban 192.0.2.1 99999999999999999999 60 0123456789abcdef",
      "ban 192.0.2.1 1e9 60 0123456789abcdef",
      "lift 192.0.2.1",
      "lift 192.0.2.1 0123456789abcdef 1",
      "unban 192.0.2.1 0123456789abcdef",
      "BAN 192.0.2.1 1700000000 3600 0123456789abcdef",
      "ban 192.0.2.1\n 1700000000 3600 0123456789abcdef",
  };
  for (const char* text : refused) {
    fleet_message m;
    EXPECT_FALSE(vornik::internal::read_fleet_message(text, m)) << text;
  }
  std::string with_nul = "lift 192.0.2.1 0123456789abcdef";
  // Index 6 is the "9" of "192". The NUL is put into a std::string because a text in the array
  // above would end at it, and the rest would not be tested.
  with_nul[6] = '\0';
  fleet_message m;
  EXPECT_FALSE(vornik::internal::read_fleet_message(with_nul, m));
  std::int64_t start, duration;
  for (const char* value :
       {"", "1700000000", "1700000000 60 1", "x 60", "1700000000 0", "-1 60", "1700000000  60"}) {
    EXPECT_FALSE(vornik::internal::read_fleet_ban_value(value, start, duration)) << value;
  }
}

TEST(fleet_test, a_ban_is_in_bounds_from_its_start_within_the_skew_to_the_skew_after_its_end) {
  const std::int64_t now = 1700000000, skew = vornik::internal::fleet_clock_skew;
  struct row {
    std::int64_t start, duration;
    bool in;
  };
  // A ban is in bounds while start <= now + skew and start + duration + skew > now. A start of now
  // - 3600 - skew + 1 gives now + 1 on the left of the second test, still in; one second earlier
  // gives now itself, which is out. The rows are written with the constant, so they follow it if
  // it changes.
  const row rows[] = {
      {now, 3600, true},
      {now + skew, 3600, true},
      {now + skew + 1, 3600, false},        // from the future
      {999999999999999999, 3600, false},    // far in it
      {now - 3600 + 1, 3600, true},         // one second left
      {now - 3600 - skew + 1, 3600, true},  // over, but within the skew
      {now - 3600 - skew, 3600, false},     // long over
      {now - 20 * 365 * 86400, 3600, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(vornik::internal::fleet_ban_in_bounds(r.start, r.duration, now), r.in)
        << r.start - now << " " << r.duration;
  }
}

#ifndef FENLOCK_WITH_FLEET
TEST(fleet_test, a_library_built_without_hiredis_refuses_the_fleet_form) {
  fake_firewall fw;
  vornik::_settings s;
  s.db_path = fw.path("bans.db");
  s.fleet.enabled = true;
  // Caught by hand rather than with EXPECT_THROW, so that the message can be checked to name the
  // missing library.
  try {
    vornik::fenlock manager(s);
    ADD_FAILURE() << "the manager was made";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("without hiredis"), std::string::npos) << e.what();
  }
}
#else
TEST(fleet_test, a_fleet_that_cannot_be_reached_is_told_with_where_and_why) {
  fake_firewall fw;
  vornik::_settings s;
  s.db_path = fw.path("bans.db");
  s.fleet.enabled = true;
  s.fleet.unix_socket = fw.path("no-redis.sock");
  s.fleet.password = "not-in-any-event";
  std::mutex mtx;
  std::condition_variable told;
  std::string reply;
  // The handler may run on another thread than the test's, hence the mutex. It keeps only the
  // first fleet_down reply, as later ones could follow while the manager lives.
  s.on_event = [&](const vornik::_event& e) {
    if (e.kind != vornik::_event_kind::fleet_down) return;
    std::lock_guard<std::mutex> lock(mtx);
    // An empty reply is stored as "(empty)", since the wait below ends only on a non-empty string;
    // the checks then fail showing it instead of timing out.
    if (reply.empty()) reply = e.reply.empty() ? "(empty)" : e.reply;
    told.notify_all();
  };
  {
    // Making the manager must not throw although nothing listens at the socket. The lock is
    // declared after it and so released before the manager is destroyed, which lets a late event
    // take the mutex. Once the block ends, reply is read without the lock.
    vornik::fenlock manager(s);
    std::unique_lock<std::mutex> lock(mtx);
    // The predicate also covers an event told before the wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(10), [&] { return !reply.empty(); }));
  }
  // rfind from position 0 matches only at the start, so the reply must begin with the place; the
  // system's reason follows the colon.
  EXPECT_EQ(reply.rfind("cannot reach Redis at " + s.fleet.unix_socket + ": ", 0), 0u) << reply;
  EXPECT_NE(reply.find("No such file or directory"), std::string::npos) << reply;
  EXPECT_EQ(reply.find(s.fleet.password), std::string::npos);
}
#endif

}  // namespace
