// Heavy load: 16 threads make a million fail() and unfail() calls between
// them while bans happen and the worker sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

using load_test = manager_test;

constexpr int threads = 16;
constexpr int calls_per_thread = 62500;  // a million in all
constexpr std::uint32_t limit = 3;

std::string own_address(int thread, int n) {
  return "2001:db8:" + std::to_string(thread) + "::" + std::to_string(n);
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

  auto& m = make(limit, 1, 30);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    // A sweep each minute of the test clock; 25 minutes stay inside the
    // 30-minute window, so only bans are lifted, never counts. The short
    // real pauses spread the sweeps over the run.
    for (int minute = 0; minute < 25 && !done; ++minute) {
      fake_clock::advance(60);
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
  destroy();

  const int shared_bans = static_cast<int>(shared.size()) * threads * shared_failures / 3;
  const int bans = shared_bans + threads * own_bans_per_thread;
  int denies = 0, deletes = 0;
  for (const auto& c : fw.commands()) {
    denies += c.rfind("sudo ufw prepend deny from ", 0) == 0;
    deletes += c.rfind("sudo ufw delete deny from ", 0) == 0;
  }
  const auto listed = static_cast<int>(lines_of(read_file(db)).size());
  std::printf("%d threads x %d calls: %d bans, %d lifted, %d still listed\n", threads,
              calls_per_thread, denies, deletes, listed);
  EXPECT_EQ(denies, bans);
  EXPECT_EQ(deletes + listed, bans);  // every ban lifted or still in the file
}

}  // namespace
