// Heavy load: 16 threads make a million fail() and unfail() calls between
// them while bans happen and the worker sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using load_test = manager_test;
using strings = std::vector<std::string>;

constexpr int threads = 16;
constexpr int calls_per_thread = 62500;  // a million in all
constexpr std::uint32_t limit = 3;

// In the compressed form that the commands name, so that the rules and the
// list can be compared as text.
std::string own_address(int thread, int n) {
  return "2001:db8:" + std::to_string(thread + 1) + "::" + std::to_string(n + 1);
}

// The k-th call on one of a thread's own addresses: fail, fail, unfail, ...,
// but every thousandth unfail is a third failure instead, and so a ban.
bool unfails(int i) {
  const int k = i / 8;
  return k % 3 == 2 && k % 3000 != 2;
}

TEST_F(load_test, million_calls_from_sixteen_threads_account_for_every_ban) {
  // Shared addresses get only failures, 12 per thread each: every third is a
  // ban whatever the interleaving. Each thread's own addresses get a fixed
  // pattern of failures and unfails, and a text that is no address fails too.
  const std::vector<std::string> shared = {"192.0.2.1", "198.51.100.2", "203.0.113.3"};
  constexpr int shared_failures = 12;
  constexpr int own_addresses = 8;

  // What each thread's own calls must give, by the counting rule.
  int own_bans_per_thread = 0;
  {
    std::vector<std::uint32_t> count(own_addresses, 0);
    int calls = 0;
    for (int i = 0; calls < calls_per_thread - int(shared.size()) * shared_failures - 1; ++i) {
      const int n = i % own_addresses;
      if (unfails(i)) {
        count[n] = 0;
      } else if (count[n] == 0) {
        count[n] = 1;
      } else if (++count[n] >= limit) {
        ++own_bans_per_thread;
        count[n] = 0;
      }
      ++calls;
    }
  }

  vornik::_settings s;
  s.limit = limit;
  s.ban_minutes = 1;
  s.window_minutes = 30;
  s.never_ban.clear();
  s.ipv6_prefix = 128;  // each thread's addresses share a /64: counted alone here
  auto& m = make(s);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    // A sweep each minute of the test clock; 25 minutes stay inside the
    // 30-minute window, so only bans are lifted, never counts. The short
    // real pauses spread the sweeps over the run. A sweep's lifts wait for
    // the bans decided before them, a long queue on a loaded machine under
    // a sanitizer: each sweep gets two minutes to end.
    for (int minute = 0; minute < 25 && !done; ++minute) {
      fake_clock::advance_nowait(60);
      const auto given_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (fake_clock::asleep() == 0 && std::chrono::steady_clock::now() < given_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (fake_clock::asleep() == 0) {
        ADD_FAILURE() << "the sweep of minute " << minute << " did not end within two minutes";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      int calls = 0;
      for (int round = 0; round < shared_failures; ++round) {
        for (const auto& ip : shared) m.fail(ip);
        calls += static_cast<int>(shared.size());
      }
      m.fail("not an address");
      ++calls;
      for (int i = 0; calls < calls_per_thread; ++i, ++calls) {
        const std::string ip = own_address(t, i % own_addresses);
        if (unfails(i)) {
          m.unfail(ip);
        } else {
          m.fail(ip);
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  done = true;
  sweeper.join();
  idle();  // every decided ban carried out, not left to the next start's journal
  destroy();

  const int shared_bans = static_cast<int>(shared.size()) * threads * shared_failures / 3;
  const int bans = shared_bans + threads * own_bans_per_thread;
  // The commands run one at a time, so the log replayed in order is the
  // firewall: at the end it must hold a rule exactly for the listed addresses.
  int denies = 0, deletes = 0;
  std::set<std::string> rules, listed;
  for (const auto& c : fw.commands()) {
    const std::size_t from = c.find(" from ") + 6;
    const std::string ip = c.substr(from, c.find(' ', from) - from);
    if (c == deny_command(ip)) {
      ++denies;
      rules.insert(ip);
    } else if (c == delete_command(ip)) {
      ++deletes;
      rules.erase(ip);
    }
  }
  const strings lines = lines_of(read_file(db));
  for (const auto& line : lines) listed.insert(line.substr(0, line.find('-')));
  std::printf("%d threads x %d calls: %d bans, %d deletes, %zu still listed\n", threads,
              calls_per_thread, denies, deletes, lines.size());
  EXPECT_EQ(denies, bans);
  EXPECT_LE(deletes, bans);
  EXPECT_EQ(rules, listed);
  EXPECT_TRUE(fw.overlaps().empty());
}

}  // namespace
