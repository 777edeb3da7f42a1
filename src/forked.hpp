// Whether this process is a child forked from the one that made a manager:
// the child has none of the manager's threads, so a manager made before
// fork() is refused there. Not installed. Any thread.
#ifndef FENLOCK_SRC_FORKED_HPP
#define FENLOCK_SRC_FORKED_HPP

#include <atomic>
#include <cstdint>

namespace vornik {
namespace internal {

// How many times this process's line was forked so far: each fork() adds
// one in the child. The first call registers the handler that counts them.
std::uint64_t fork_generation();

// The same count, read inline for a check on every call; it counts once
// fork_generation() has been called.
extern std::atomic<std::uint64_t> fork_count;
inline std::uint64_t forks_so_far() { return fork_count.load(std::memory_order_relaxed); }

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FORKED_HPP
