// Replaces the library's command time limit with one the test sets.
#include "command_time_limit.hpp"

#include <atomic>
#include <stdexcept>

namespace {
std::atomic<double> limit{30};
std::atomic<bool> throwing{false};
}  // namespace

namespace vornik {
namespace internal {
double command_time_limit() {
  if (throwing.exchange(false)) throw std::runtime_error("a command made to throw by the test");
  return limit.load();
}
}  // namespace internal
}  // namespace vornik

void test_command_limit::set(double seconds) { limit.store(seconds); }
void test_command_limit::throw_once() { throwing.store(true); }
