// Taking a mutex that is held for microseconds at a time. Not installed.
#ifndef FENLOCK_SRC_LOCK_SOON_HPP
#define FENLOCK_SRC_LOCK_SOON_HPP

#include <mutex>

namespace vornik {
namespace internal {

// Takes `m`, trying a little first: for a lock held a microsecond or a few,
// trying again is quicker than going to sleep on it, and a thread asleep on
// a lock takes longer to wake than the holder takes to let go; a convoy of
// sleepers then passes the lock on at the pace of the wake-ups.
inline void lock_soon(std::mutex& m) {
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

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_LOCK_SOON_HPP
