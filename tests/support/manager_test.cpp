#include <chrono>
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

void manager_test::idle() {
  if (manager) EXPECT_TRUE(manager->wait_idle(10)) << "bans still pending after ten seconds";
}

void manager_test::destroy() { destroy(manager); }

void manager_test::destroy(std::unique_ptr<vornik::fenlock>& other) {
  if (!other) return;
  auto done = std::async(std::launch::async, [&other] { other.reset(); });
  // Give the destructor a moment to clear the run flag before the first second.
  done.wait_for(std::chrono::milliseconds(20));
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    // Feed a second only to a worker that is asleep; a sweeping one gets
    // none until it sleeps again.
    if (fake_clock::asleep() > 0) {
      fake_clock::advance_nowait(1);
    }
  }
  done.get();
}
