// The count of forks, kept by a pthread_atfork handler in the child.
#include "forked.hpp"

#include <pthread.h>

#include <atomic>

namespace vornik {
namespace internal {

std::atomic<std::uint64_t> fork_count{0};

namespace {

void count_fork_in_child() { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() {
  static const int registered = ::pthread_atfork(nullptr, nullptr, count_fork_in_child);
  (void)registered;
  return fork_count.load(std::memory_order_relaxed);
}

}  // namespace internal
}  // namespace vornik
