// The count of forks, kept by a pthread_atfork handler in the child.
#include "forked.hpp"

#include <pthread.h>

#include <atomic>

namespace vornik {
namespace internal {
namespace {

std::atomic<std::uint64_t> forks{0};

void count_fork_in_child() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child);
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace vornik
