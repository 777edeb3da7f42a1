#include "fake_clock.hpp"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace {

// Never destroyed: a worker may still sleep on them while the process exits
// (a failed check that calls exit), and destroying a condition variable that
// a thread waits on blocks.
std::mutex& m = *new std::mutex;
std::condition_variable& cv = *new std::condition_variable;
bool on = false;
std::time_t clock_now = 0;
std::multiset<std::time_t>& wake_times = *new std::multiset<std::time_t>;  // one per sleeper

void wake_due() {
  wake_times.erase(wake_times.begin(), wake_times.upper_bound(clock_now));
  cv.notify_all();
}

// A minute: a sweep at the real ufw, a dozen commands of a few tenths of a
// second each, was seen to take over ten seconds on two loaded cores.
void wait_for_sleepers(std::unique_lock<std::mutex>& lock, std::size_t sleepers) {
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return wake_times.size() >= sleepers; })) {
    ADD_FAILURE() << "nobody went to sleep within a minute (clock at " << clock_now << ")";
  }
}

}  // namespace

extern "C" time_t time(time_t* out) noexcept {
  time_t t;
  {
    std::lock_guard<std::mutex> lock(m);
    if (on) {
      t = clock_now;
    } else {
      timespec ts;
      ::clock_gettime(CLOCK_REALTIME, &ts);
      t = ts.tv_sec;
    }
  }
  if (out != nullptr) *out = t;
  return t;
}

extern "C" unsigned int sleep(unsigned int seconds) {
  std::unique_lock<std::mutex> lock(m);
  if (!on) {
    lock.unlock();
    timespec ts{static_cast<time_t>(seconds), 0};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
  }
  const std::time_t wake = clock_now + seconds;
  wake_times.insert(wake);
  cv.notify_all();
  // advance() or stop() takes this thread's entry out of wake_times.
  cv.wait(lock, [&] { return !on || clock_now >= wake; });
  return 0;
}

namespace fake_clock {

void start(std::time_t at) {
  std::lock_guard<std::mutex> lock(m);
  on = true;
  clock_now = at;
  wake_times.clear();
}

void stop() {
  std::lock_guard<std::mutex> lock(m);
  on = false;
  wake_times.clear();
  cv.notify_all();
}

void set(std::time_t at) {
  std::lock_guard<std::mutex> lock(m);
  clock_now = at;
}

void advance(std::time_t seconds, std::size_t sleepers) {
  std::unique_lock<std::mutex> lock(m);
  clock_now += seconds;
  wake_due();
  wait_for_sleepers(lock, sleepers);
}

void advance_to_next_wake() {
  std::lock_guard<std::mutex> lock(m);
  if (!wake_times.empty() && *wake_times.begin() > clock_now) clock_now = *wake_times.begin();
  wake_due();
}

void advance_nowait(std::time_t seconds) {
  std::lock_guard<std::mutex> lock(m);
  clock_now += seconds;
  wake_due();
}

void wait_asleep(std::size_t sleepers) {
  std::unique_lock<std::mutex> lock(m);
  wait_for_sleepers(lock, sleepers);
}

std::size_t asleep() {
  std::lock_guard<std::mutex> lock(m);
  return wake_times.size();
}

}  // namespace fake_clock
