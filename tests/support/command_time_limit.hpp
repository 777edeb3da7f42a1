// The firewall commands' time limit in the test binaries that link
// command_time_limit.cpp, which replaces the library's 30 s.
#ifndef FENLOCK_TESTS_COMMAND_TIME_LIMIT_HPP
#define FENLOCK_TESTS_COMMAND_TIME_LIMIT_HPP

namespace test_command_limit {

// Sets the limit, in seconds, for the commands that start from now on.
void set(double seconds);
// The next command's reading of the limit throws std::runtime_error, as a
// command that cannot be started for want of memory would.
void throw_once();

// Sets the limit for the life of the object, then puts back 30 s.
struct scoped {
  explicit scoped(double seconds) { set(seconds); }
  ~scoped() { set(30); }
  scoped(const scoped&) = delete;
  scoped& operator=(const scoped&) = delete;
};

}  // namespace test_command_limit

#endif
