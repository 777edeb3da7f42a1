// The event queue on its own: a callback that does not keep up makes the
// queue drop and count, never grow without end.
#include "event_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using vornik::internal::event_queue;

TEST(event_queue_test, past_its_bound_events_are_dropped_and_counted_and_the_rest_handed_on) {
  std::mutex mtx;
  std::condition_variable changed;
  bool entered = false, go_on = false;
  std::atomic<std::size_t> handed{0};
  event_queue events(
      [&](const vornik::_event&) {
        std::unique_lock<std::mutex> lock(mtx);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
        ++handed;
      },
      false);
  events.start();
  events.report(vornik::_event_kind::ban_decided, "192.0.2.1");
  {
    // The first event is in the callback, which waits; the queue fills.
    std::unique_lock<std::mutex> lock(mtx);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  const std::size_t extra = 25;
  for (std::size_t i = 0; i < event_queue::most_events + extra; ++i) {
    events.report(vornik::_event_kind::ban_decided, "198.51.100.7");
  }
  EXPECT_EQ(events.dropped(), extra);
  {
    std::lock_guard<std::mutex> lock(mtx);
    go_on = true;
  }
  changed.notify_all();
  events.stop();  // hands on what is left
  EXPECT_EQ(handed, event_queue::most_events + 1);
  EXPECT_EQ(events.dropped(), extra);
}

}  // namespace
