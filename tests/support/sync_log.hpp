// A log of the calls that make a rewrite durable, in the test binaries that
// link sync_log.cpp, which replaces fsync, fdatasync and rename with versions
// that note each call and then make it.
#ifndef FENLOCK_TESTS_SYNC_LOG_HPP
#define FENLOCK_TESTS_SYNC_LOG_HPP

#include <string>
#include <vector>

namespace sync_log {

// Starts a new log. Each entry reads "fsync file SIZE" (a regular file and
// its size at the sync), "fsync folder", "fdatasync file SIZE" or
// "rename NEWPATH".
void start();
std::vector<std::string> entries();

}  // namespace sync_log

#endif
