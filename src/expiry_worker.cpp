// The expiry worker's loop: a minute in one-second sleeps, so that a stop is
// noticed within about a second, then a sweep.
#include "expiry_worker.hpp"

#include <unistd.h>

#include <ctime>

namespace vornik {
namespace internal {
namespace {

// Waits `seconds` in one-second sleeps, or less once `running` turns false:
// at least one sleep, and a cleared flag is noticed within about a second.
void sleep_if(const std::uint32_t& seconds, const std::atomic<bool>& running) {
  const std::time_t start = std::time(nullptr);
  do {
    ::sleep(1);
  } while (std::difftime(std::time(nullptr), start) < seconds && running);
}

}  // namespace

void expiry_worker::start(std::function<void()> sweep) {
  thread = std::async(std::launch::async, [this, sweep = std::move(sweep)] {
    while (running) {
      sleep_if(60, running);
      sweep();
    }
  });
}

void expiry_worker::stop() {
  running = false;
  if (thread.valid()) thread.wait();
}

}  // namespace internal
}  // namespace vornik
