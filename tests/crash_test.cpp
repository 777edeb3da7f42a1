// A service killed at any moment of a burst of bans leaves no rule that the
// next manager on its list does not know of, and loses no decision but those
// of its last moments.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_firewall.hpp"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Removes what a killed rewrite left beside the list; returns how many.
int remove_leftovers(const std::string& dir) {
  int removed = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.find(".tmp.") != std::string::npos) {
        std::remove((dir + "/" + name).c_str());
        ++removed;
      }
    }
    ::closedir(d);
  }
  return removed;
}

// The burster's output: each address it decided to ban, and when its line
// came.
struct decisions {
  std::vector<std::pair<std::string, clock_type::time_point>> told;

  void read_all(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return;  // the burster is gone
      const auto now = clock_type::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        told.push_back({pending.substr(0, nl), now});
        pending.erase(0, nl + 1);
      }
    }
  }
};

// The addresses a deny command was started for, and those a delete was.
std::set<std::string> denied_addresses(const std::vector<std::string>& commands) {
  std::set<std::string> denied;
  const std::string deny = "sudo -n ufw prepend deny from ";
  for (const std::string& c : commands) {
    if (c.rfind(deny, 0) == 0)
      denied.insert(c.substr(deny.size(), c.find(' ', deny.size()) - deny.size()));
  }
  return denied;
}

// A setting from the environment, for longer runs by hand.
int setting(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atoi(value) : otherwise;
}

TEST(crash_test, a_killed_burst_leaves_no_unknown_rule_and_loses_only_its_last_decisions) {
  fake_firewall fw;
  fw.delay("0.001");
  const std::string db = fw.path("bans.db");
  std::mt19937 random(20261223);
  const int rounds = setting("FENLOCK_CRASH_ROUNDS", 10);
  const int burst = setting("FENLOCK_CRASH_BURST", 150);
  // The decisions come 3 ms apart; the kill lands among them or while the
  // commands catch up.
  const int gap_us = 3000;
  // A decision told this long before the kill must have been kept: far more
  // than the journal's write and sync (a few milliseconds), for a loaded
  // machine. Decisions reach the journal in order, so only the last ones
  // told may be lost.
  constexpr auto kept_after = std::chrono::milliseconds(1000);
  std::uniform_int_distribution<int> delay_ms(0, burst * gap_us / 1000 * 4 / 3);
  int orphans = 0, lost_old = 0, lost_young = 0, leftovers = 0, recovered_rounds = 0;
  double oldest_lost_ms = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::remove(db.c_str());
    std::remove((db + ".journal").c_str());
    std::remove(fw.path("log").c_str());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string count = std::to_string(burst), gap = std::to_string(gap_us);
    char* argv[] = {const_cast<char*>(FENLOCK_BURSTER), const_cast<char*>(db.c_str()),
                    const_cast<char*>(count.c_str()), const_cast<char*>(gap.c_str()), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, FENLOCK_BURSTER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    decisions seen;
    std::thread reader([&] { seen.read_all(out[0]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(pid, SIGKILL);
    const auto killed = clock_type::now();
    int status;
    ::waitpid(pid, &status, 0);
    reader.join();
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the burster ended by itself, status " << status;
    // The command in flight, in a process group of its own, may still be
    // running and add its rule after the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    leftovers += remove_leftovers(fw.dir);

    std::set<std::string> listed;
    {
      vornik::fenlock restarted(60, 30, 1, db);
      ASSERT_TRUE(restarted.wait_idle(60));
      for (const vornik::_ban& b : restarted.bans()) listed.insert(b.ip);
      recovered_rounds += !listed.empty();
    }
    for (const std::string& address : denied_addresses(fw.commands())) {
      if (listed.count(address) == 0) {
        ++orphans;
        ADD_FAILURE() << "a rule for " << address << " that the restarted manager does not list";
      }
    }
    bool lost_one = false;
    for (const auto& d : seen.told) {
      if (listed.count(d.first) != 0) {
        if (lost_one) ADD_FAILURE() << d.first << " was kept after an earlier decision was lost";
        continue;
      }
      lost_one = true;
      const double age = std::chrono::duration<double, std::milli>(killed - d.second).count();
      oldest_lost_ms = std::max(oldest_lost_ms, age);
      if (killed - d.second > kept_after) {
        ++lost_old;
        ADD_FAILURE() << d.first << " was decided " << age << " ms before the kill and is lost";
      } else {
        ++lost_young;
      }
    }
  }
  std::printf(
      "%d rounds of %d bans: %d orphan rules, %d decisions lost older than %lld ms, %d younger "
      "(the oldest %.1f ms before the kill); %d rounds with bans after the restart, %d killed "
      "mid-write\n",
      rounds, burst, orphans, lost_old, static_cast<long long>(kept_after.count()), lost_young,
      oldest_lost_ms, recovered_rounds, leftovers);
  EXPECT_GT(recovered_rounds, 0);  // the kills did land among the bans
}

}  // namespace
