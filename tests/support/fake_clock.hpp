// A test clock for the library's calls to time() and sleep(). The test binary
// that links fake_clock.cpp replaces both functions; until start() they pass
// through to the real clock.
#ifndef FENLOCK_TESTS_FAKE_CLOCK_HPP
#define FENLOCK_TESTS_FAKE_CLOCK_HPP

#include <cstddef>
#include <ctime>

namespace fake_clock {

// From now on time() reads `at`, and sleep(n) blocks until the clock has
// moved on by n seconds.
void start(std::time_t at);

// Back to the real clock; wakes every sleeper.
void stop();

// Sets the clock without waking anybody whose time has not come.
void set(std::time_t at);

// Moves the clock on by `seconds`, then waits (up to a real minute, a test
// failure after that) until `sleepers` threads are asleep again.
void advance(std::time_t seconds, std::size_t sleepers = 1);

// Moves the clock on without waiting for anybody.
void advance_nowait(std::time_t seconds);

// Moves the clock on to the time the next sleeper wakes, if that is ahead,
// and wakes it, without waiting for anybody.
void advance_to_next_wake();

// Waits (up to a real minute) until `sleepers` threads are asleep.
void wait_asleep(std::size_t sleepers = 1);

// How many threads are asleep right now.
std::size_t asleep();

}  // namespace fake_clock

#endif
