// The fleet link's sending queue: a waiting sender woken at once by what it
// has to send, and every kind held to its cap.
#include "fleet_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

using vornik::internal::fleet_queue;
using clock_type = std::chrono::steady_clock;

// How long a take() of 10 s waited when `add` ran 200 ms after it began:
// far less than the 10 s when the sender is woken. Three rounds, so that an
// add that came before the wait began in one round does not hide a sender
// that is never woken.
double waited_for(fleet_queue& q, const std::function<void()>& add) {
  double longest = 0;
  for (int round = 0; round < 3; ++round) {
    auto taken = std::async(std::launch::async, [&q] {
      std::vector<fleet_queue::count> cs;
      std::deque<fleet_queue::outgoing> os;
      const auto begun = clock_type::now();
      q.take(cs, os, 10.0);
      return std::chrono::duration<double>(clock_type::now() - begun).count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    add();
    longest = std::max(longest, taken.get());
  }
  return longest;
}

TEST(fleet_queue_test, a_waiting_sender_wakes_at_once_for_a_count_a_ban_or_a_wake) {
  fleet_queue q;
  EXPECT_LT(waited_for(q, [&] { q.add_count("192.0.2.1"); }), 5.0) << "a shared count waited";
  EXPECT_LT(waited_for(q, [&] { q.add(fleet_queue::outgoing{}); }), 5.0) << "a ban waited";
  EXPECT_LT(waited_for(q, [&] { q.wake(); }), 5.0);
  EXPECT_TRUE(q.empty());
}

TEST(fleet_queue_test, past_its_cap_a_count_is_refused_and_the_oldest_ban_dropped_each_counted) {
  fleet_queue q;
  for (std::size_t i = 0; i <= fleet_queue::most_waiting; ++i) q.add_count("192.0.2.1");
  for (std::size_t i = 0; i <= fleet_queue::most_waiting; ++i) {
    fleet_queue::outgoing o;
    o.ip = "198.51.100." + std::to_string(i % 250);
    o.start = static_cast<std::int64_t>(i);
    q.add(o);
  }
  EXPECT_EQ(q.dropped(), 2u);
  std::vector<fleet_queue::count> cs;
  std::deque<fleet_queue::outgoing> os;
  q.take(cs, os, 0);
  EXPECT_EQ(cs.size(), fleet_queue::most_waiting);
  ASSERT_EQ(os.size(), fleet_queue::most_waiting);
  EXPECT_EQ(os.front().start, 1) << "the oldest ban is the one dropped";
  // A text longer than any address is not counted at all.
  q.add_count(std::string(60, '1'));
  q.take(cs, os, 0);
  EXPECT_TRUE(cs.empty());
}

}  // namespace
