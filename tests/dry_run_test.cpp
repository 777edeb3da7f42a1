// A dry run: counting, decisions, is_banned, events, health and the file as
// usual, on either path, and never a firewall command; with the fake
// firewall tool and the test clock.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using vornik::_event_kind;

class dry_run_test : public manager_test {
 protected:
  vornik::_settings settings(vornik::_firewall_path path) {
    vornik::_settings s;
    s.ban_minutes = 1;
    s.limit = 3;
    s.firewall = path;
    s.dry_run = true;
    s.on_event = [this](const vornik::_event& e) {
      std::lock_guard<std::mutex> lock(mtx);
      events.push_back(e);
    };
    return s;
  }
  // The events of `kind` for `ip` so far, and whether each said it was a dry run.
  std::vector<bool> seen(_event_kind kind, const std::string& ip) {
    std::lock_guard<std::mutex> lock(mtx);
    std::vector<bool> dry;
    for (const vornik::_event& e : events) {
      if (e.kind == kind && e.ip == ip) dry.push_back(e.dry_run);
    }
    return dry;
  }

  std::mutex mtx;
  std::vector<vornik::_event> events;
};

TEST_F(dry_run_test, bans_are_listed_saved_and_lifted_but_no_command_ever_runs) {
  for (const auto path : {vornik::_firewall_path::ufw, vornik::_firewall_path::nftables}) {
    SCOPED_TRACE(path == vornik::_firewall_path::ufw ? "ufw" : "nftables");
    write_file(db, "");
    auto& m = make(settings(path));
    for (int n = 0; n < 3; ++n) m.fail("192.0.2.7");
    EXPECT_TRUE(m.ban("2001:db8:1:2::/64"));
    EXPECT_TRUE(m.ban("198.51.100.3"));
    idle();
    for (const char* ip : {"192.0.2.7", "2001:db8:1:2::/64", "198.51.100.3"}) {
      EXPECT_TRUE(m.is_banned(ip)) << ip;
    }
    EXPECT_TRUE(m.is_banned("2001:db8:1:2::99"));
    const vornik::_health h = m.health();
    EXPECT_TRUE(h.dry_run);
    EXPECT_EQ(h.bans, 3u);
    EXPECT_EQ(h.bans_failed, 0u);
    EXPECT_EQ(h.pending, 0u);
    EXPECT_NE(read_file(db).find("2001:db8:1:2::/64-"), std::string::npos);
    EXPECT_TRUE(m.lift("2001:db8:1:2::/64"));
    fake_clock::advance(60);  // the minute's bans end: the sweep lifts them
    EXPECT_FALSE(m.is_banned("192.0.2.7"));
    EXPECT_EQ(m.health().lifts, 3u);
    EXPECT_TRUE(m.bans().empty());
    // Started again on its file, a ban of before is listed again.
    EXPECT_TRUE(m.ban("203.0.113.4"));
    idle();
    destroy();  // which hands on the last events
    for (const char* ip : {"192.0.2.7", "2001:db8:1:2::/64", "198.51.100.3"}) {
      SCOPED_TRACE(ip);
      for (const auto kind :
           {_event_kind::ban_decided, _event_kind::ban_in_place, _event_kind::lift_done}) {
        EXPECT_EQ(seen(kind, ip), std::vector<bool>{true}) << static_cast<int>(kind);
      }
    }
    auto& again = make(settings(path));
    EXPECT_TRUE(again.is_banned("203.0.113.4"));
    destroy();
    EXPECT_TRUE(fw.commands().empty()) << fw.commands().front();
    fake_clock::set(t0);
    std::lock_guard<std::mutex> lock(mtx);
    events.clear();
  }
}

}  // namespace
