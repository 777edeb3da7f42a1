// The expiry worker: a thread that wakes about once a minute and sweeps.
// Not installed.
#ifndef FENLOCK_SRC_EXPIRY_WORKER_HPP
#define FENLOCK_SRC_EXPIRY_WORKER_HPP

#include <atomic>
#include <functional>
#include <future>

namespace vornik {
namespace internal {

// Runs `sweep` after each minute asleep until stopped. start() and stop()
// are for its owner's thread; it has no lock, only the atomic run flag.
class expiry_worker {
 public:
  expiry_worker() = default;
  ~expiry_worker() { stop(); }
  expiry_worker(const expiry_worker&) = delete;
  expiry_worker& operator=(const expiry_worker&) = delete;

  // Starts the thread; throws std::system_error when it cannot.
  void start(std::function<void()> sweep);

  // Clears the run flag and waits for the thread: about a second, plus the
  // sweep under way, if any.
  void stop();

 private:
  std::atomic<bool> running{true};
  std::future<void> thread;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_EXPIRY_WORKER_HPP
