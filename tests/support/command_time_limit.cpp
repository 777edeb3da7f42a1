// Replaces the library's command time limit with one the test sets.
#include "command_time_limit.hpp"

#include <atomic>

namespace {
std::atomic<double> limit{30};
}

namespace vornik {
namespace internal {
double command_time_limit() { return limit.load(); }
}  // namespace internal
}  // namespace vornik

void test_command_limit::set(double seconds) { limit.store(seconds); }
