// The failure lock, fenlock::fair_mutex: a mutex taken in no set order,
// except that the threads that come while its holder runs a firewall command
// have it next, in the order they came.
#include "fenlock/fenlock.hpp"

#include <chrono>

namespace vornik {

// The lock was taken, or handed on in turn: wait.
void fenlock::fair_mutex::lock_slowly() {
  for (;;) {
    // A wait of more than a millisecond may be a long hold that began after
    // this thread came; it then queues. (The wait is reckoned on the system
    // clock, whose timed lock ThreadSanitizer sees; the steady clock's it
    // does not. A clock step only makes one wait end early or late.)
    if (!in_order.load(std::memory_order_acquire) &&
        (held.try_lock() ||
         held.try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(1)))) {
      holder_ticket = false;
      return;
    }
    std::unique_lock<std::mutex> queue(queue_mtx);
    if (long_hold) {
      const std::uint64_t mine = next++;
      turn.wait(queue, [&] { return serving == mine; });
      queue.unlock();
      // Only a thread that was already trying before the long hold began
      // can still come first, once.
      held.lock();
      holder_ticket = true;
      return;
    }
    // Those who came during the last long hold go first.
    turn.wait(queue, [&] { return serving == next || long_hold; });
  }
}

void fenlock::fair_mutex::hold_long() {
  {
    std::lock_guard<std::mutex> queue(queue_mtx);
    long_hold = true;
    in_order.store(true, std::memory_order_release);
  }
  holder_long = true;
  turn.notify_all();  // those waiting for the queue to empty join it
}

// The holder had a ticket or a long hold: pass the turn on.
void fenlock::fair_mutex::unlock_in_turn() {
  const bool ticket = holder_ticket;
  // Still holding `held`, so that the next holder's own long hold cannot be
  // undone here.
  {
    std::lock_guard<std::mutex> queue(queue_mtx);
    if (holder_long) long_hold = false;
    if (ticket) ++serving;
    in_order.store(long_hold || serving != next, std::memory_order_release);
  }
  holder_long = false;
  held.unlock();
  turn.notify_all();
}

}  // namespace vornik
