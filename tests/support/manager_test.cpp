#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "fake_clock.hpp"
#include "fake_firewall.hpp"

void manager_test::SetUp() { fake_clock::start(t0); }

void manager_test::TearDown() {
  destroy();
  fake_clock::stop();
}

vornik::fenlock& manager_test::make(std::uint32_t limit, std::uint32_t ban_minutes,
                                    std::uint32_t window_minutes) {
  manager = std::make_unique<vornik::fenlock>(ban_minutes, window_minutes, limit, db);
  fake_clock::wait_asleep();
  return *manager;
}

vornik::fenlock& manager_test::make(vornik::_settings settings) {
  if (settings.db_path.empty()) settings.db_path = db;
  manager = std::make_unique<vornik::fenlock>(settings);
  fake_clock::wait_asleep();
  return *manager;
}

void manager_test::idle() {
  if (!manager) return;
  // A loaded machine may take long over many bans: the wait goes on while
  // they are being carried out, and fails once ten seconds pass with none.
  std::uint64_t pending = manager->health().pending;
  while (!manager->wait_idle(10)) {
    const std::uint64_t now = manager->health().pending;
    if (now >= pending) {
      ADD_FAILURE() << now << " bans still pending, none carried out in ten seconds";
      return;
    }
    pending = now;
  }
}

void manager_test::destroy() { destroy(manager); }

void manager_test::destroy(std::unique_ptr<vornik::fenlock>& other) {
  if (!other) return;
  auto done = std::async(std::launch::async, [&other] { other.reset(); });
  // Give the destructor a moment to clear the run flag before the first second.
  done.wait_for(std::chrono::milliseconds(20));
  const auto begun = std::chrono::steady_clock::now();
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // Wake only a worker that is asleep, at the end of its sleep (one test
    // second, unless the test set the clock back); a sweeping one gets none
    // until it sleeps again.
    if (fake_clock::asleep() > 0) fake_clock::advance_to_next_wake();
    if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(60)) {
      // A manager that will not end fails the test now, not at its timeout.
      ADD_FAILURE() << "the manager did not end within a minute";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  done.get();
}
