// The reader-writer lock's waits, on a futex: a sleeper sleeps only while
// the state word still holds what it saw, so that no wake is lost between
// its look and its sleep.
#include "locks.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace vornik {
namespace internal {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex is the atomic's own word");

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int how_many) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, how_many,
            nullptr, nullptr, 0);
}

}  // namespace

void shared_mutex::wait_for_readers() {
  // Only this writer waits on the word while it holds `writers`.
  for (std::uint32_t v = state.load(std::memory_order_acquire); v != writer;
       v = state.load(std::memory_order_acquire)) {
    futex_wait(state, v);
  }
}

void shared_mutex::wake_writer() { futex_wake(state, INT_MAX); }

void shared_mutex::wake_readers() { futex_wake(state, INT_MAX); }

void shared_mutex::wait_for_writer() {
  for (;;) {
    // Out again, so that the writer need not wait for this reader.
    if (state.fetch_sub(1, std::memory_order_relaxed) == (writer | 1)) wake_writer();
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (std::uint32_t v = state.load(std::memory_order_seq_cst); (v & writer) != 0;
         v = state.load(std::memory_order_seq_cst)) {
      futex_wait(state, v);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    if ((state.fetch_add(1, std::memory_order_acquire) & writer) == 0) return;
  }
}

}  // namespace internal
}  // namespace vornik
