// A process killed at any moment while it rewrites its ban list leaves a
// whole list behind: the old one or a new one, never a cut.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_firewall.hpp"

extern char** environ;

namespace {

constexpr int base_entries = 20000;

std::string base_list() {
  std::string text;
  for (int i = 0; i < base_entries; ++i) {
    char ip[64];
    std::snprintf(ip, sizeof ip, "2001:db8:1::%x:%x-", i >> 16, i & 0xffff);
    text += ip + std::to_string(1700000000 + i) + "\n";
  }
  return text;
}

// Removes what a killed rewrite left beside the list; returns how many.
int remove_leftovers(const std::string& dir) {
  int removed = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("bans.db.tmp.", 0) == 0) {
        std::remove((dir + "/" + name).c_str());
        ++removed;
      }
    }
    ::closedir(d);
  }
  return removed;
}

// The base list, then bans of 2001:db8::1, ::2, ... in order, each whole.
::testing::AssertionResult whole_list(const std::string& text, const std::string& base, int* bans) {
  if (text.compare(0, base.size(), base) != 0) {
    return ::testing::AssertionFailure() << "the first " << base_entries << " entries changed";
  }
  const std::vector<std::string> rest = lines_of(text.substr(base.size()));
  if (!text.empty() && text.back() != '\n') return ::testing::AssertionFailure() << "a cut line";
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char ip[64];
    std::snprintf(ip, sizeof ip, "2001:db8::%zx-", i + 1);
    const std::string& line = rest[i];
    if (line.rfind(ip, 0) != 0 || line.size() == std::string(ip).size() ||
        line.find_first_not_of("0123456789", std::string(ip).size()) != std::string::npos) {
      return ::testing::AssertionFailure() << "entry " << i << " is \"" << line << "\"";
    }
  }
  *bans = static_cast<int>(rest.size());
  return ::testing::AssertionSuccess();
}

TEST(crash_test, killed_rewrite_leaves_the_old_list_or_the_new_one) {
  fake_firewall fw;
  const std::string db = fw.path("bans.db");
  const std::string base = base_list();
  std::mt19937 random(20261222);
  std::uniform_int_distribution<int> delay_us(0, 200000);
  constexpr int rounds = 100;
  int rounds_with_bans = 0, leftovers = 0, most_bans = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file(db, base);
    char* argv[] = {const_cast<char*>(FENLOCK_REWRITER), const_cast<char*>(db.c_str()), nullptr};
    const std::size_t commands = fw.commands().size();
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, FENLOCK_REWRITER, nullptr, nullptr, argv, environ), 0);
    // Once its first ban has begun (loading a large list can take a while
    // under a sanitizer), kill it at a random moment among the rewrites.
    const auto spawned = std::chrono::steady_clock::now();
    while (fw.commands().size() == commands &&
           std::chrono::steady_clock::now() - spawned < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriter ended by itself, status " << status;
    int bans = 0;
    ASSERT_TRUE(whole_list(read_file(db), base, &bans));
    rounds_with_bans += bans > 0;
    most_bans = std::max(most_bans, bans);
    leftovers += remove_leftovers(fw.dir);
  }
  std::printf(
      "%d rounds: %d killed after at least one rewrite, at most %d bans; %d killed mid-write\n",
      rounds, rounds_with_bans, most_bans, leftovers);
  EXPECT_GT(rounds_with_bans, 0);  // the kills did land among rewrites
}

}  // namespace
