// Whether this process is a child forked from the one that made a manager:
// the child has none of the manager's threads, so a manager made before
// fork() is refused there. Not installed. Any thread.
#ifndef FENLOCK_SRC_FORKED_HPP
#define FENLOCK_SRC_FORKED_HPP

#include <cstdint>

namespace vornik {
namespace internal {

// How many times this process's line was forked so far: each fork() adds
// one in the child. The first call registers the handler that counts them.
std::uint64_t fork_generation();

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FORKED_HPP
