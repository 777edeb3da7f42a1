// The library's mutexes and their holders: std::mutex and a reader-writer
// lock with the annotations clang's -Wthread-safety checks, so that a
// member marked GUARDED_BY(m) read or written without m held fails the
// clang build. Any thread; the mutex wrapper is std::mutex and costs
// nothing more. Not installed.
#ifndef FENLOCK_SRC_LOCKS_HPP
#define FENLOCK_SRC_LOCKS_HPP

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define FENLOCK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FENLOCK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FENLOCK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FENLOCK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FENLOCK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FENLOCK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FENLOCK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) FENLOCK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) FENLOCK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) FENLOCK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) FENLOCK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) FENLOCK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) FENLOCK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FENLOCK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) FENLOCK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FENLOCK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vornik {
namespace internal {

// A std::mutex the analysis knows.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { m.lock(); }
  void unlock() RELEASE() { m.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m.try_lock(); }

  // Takes it, trying a little first: for a lock held a microsecond or a
  // few, trying again is quicker than going to sleep on it, and a thread
  // asleep on a lock takes longer to wake than the holder takes to let go;
  // a convoy of sleepers then passes the lock on at the pace of the
  // wake-ups.
  void lock_soon() ACQUIRE() {
    for (int tries = 0; tries < 200; ++tries) {
      if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    m.lock();
  }

  // For a condition variable's wait, through unique_mutex_lock.
  std::mutex& native() { return m; }

 private:
  std::mutex m;
};

// A reader-writer lock the analysis knows: readers share it, a writer holds
// it alone, and a writer waiting keeps new readers out, so that no stream
// of readers holds a ban back. A reader takes it and lets it go with one
// atomic add each, inline: std::shared_mutex's two calls cost 9 ns of the
// 25 that fail() took. Waits sleep on the state word (a futex).
class CAPABILITY("shared_mutex") shared_mutex {
 public:
  void lock() ACQUIRE() {
    writers.lock();
    if (state.fetch_or(writer, std::memory_order_seq_cst) != 0) wait_for_readers();
  }
  void unlock() RELEASE() {
    state.fetch_and(~writer, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) wake_readers();
    writers.unlock();
  }
  void lock_shared() ACQUIRE_SHARED() {
    if ((state.fetch_add(1, std::memory_order_acquire) & writer) != 0) wait_for_writer();
  }
  void unlock_shared() RELEASE_SHARED() {
    // The last reader out wakes the writer waiting for it.
    if (state.fetch_sub(1, std::memory_order_release) == (writer | 1)) wake_writer();
  }

 private:
  void wait_for_readers();
  void wait_for_writer();
  void wake_readers();
  void wake_writer();

  // The writer's bit, over the count of readers in (and of readers backing
  // out while a writer waits).
  static constexpr std::uint32_t writer = 1u << 31;
  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint32_t> sleepers{0};  // readers asleep, or going to sleep
  std::mutex writers;                      // one writer at a time
};

// Holds a mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& m) ACQUIRE(m) : m(m) { m.lock(); }
  // Takes `m` with lock_soon().
  struct soon_t {};
  mutex_lock(mutex& m, soon_t) ACQUIRE(m) : m(m) { m.lock_soon(); }
  ~mutex_lock() RELEASE() { m.unlock(); }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

 private:
  mutex& m;
};

// The moment `seconds` from now, on the clock condition variables wait by.
inline std::chrono::steady_clock::time_point deadline_in(double seconds) {
  constexpr double longest = 1e9;  // about 31 years: far off, and no overflow
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds < longest ? seconds : longest));
}

// Holds a mutex, may let it go and take it again, and waits on condition
// variables with it (std::unique_lock). Waits take no predicate: the caller
// loops on its condition, which the analysis then reads under the lock.
class SCOPED_CAPABILITY unique_mutex_lock {
 public:
  explicit unique_mutex_lock(mutex& m) ACQUIRE(m) : l(m.native()) {}
  ~unique_mutex_lock() RELEASE() {}
  unique_mutex_lock(const unique_mutex_lock&) = delete;
  unique_mutex_lock& operator=(const unique_mutex_lock&) = delete;

  void lock() ACQUIRE() { l.lock(); }
  void unlock() RELEASE() { l.unlock(); }

  void wait(std::condition_variable& c) { c.wait(l); }
  // False once `end` has passed.
  template <class Clock, class Duration>
  bool wait_until(std::condition_variable& c, std::chrono::time_point<Clock, Duration> end) {
    return c.wait_until(l, end) == std::cv_status::no_timeout;
  }

 private:
  std::unique_lock<std::mutex> l;
};

// Holds a shared_mutex shared for its scope (std::shared_lock).
class SCOPED_CAPABILITY reader_lock {
 public:
  explicit reader_lock(shared_mutex& m) ACQUIRE_SHARED(m) : m(m) { m.lock_shared(); }
  ~reader_lock() RELEASE() { m.unlock_shared(); }
  reader_lock(const reader_lock&) = delete;
  reader_lock& operator=(const reader_lock&) = delete;

 private:
  shared_mutex& m;
};

// Holds a shared_mutex alone for its scope.
class SCOPED_CAPABILITY writer_lock {
 public:
  explicit writer_lock(shared_mutex& m) ACQUIRE(m) : m(m) { m.lock(); }
  ~writer_lock() RELEASE() { m.unlock(); }
  writer_lock(const writer_lock&) = delete;
  writer_lock& operator=(const writer_lock&) = delete;

 private:
  shared_mutex& m;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_LOCKS_HPP
