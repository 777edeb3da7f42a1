// The manager's end of the nft helper (tools/fenlock_nft_helper.cpp): the
// one privileged process that holds an nftables connection, started once
// through "sudo -n" and kept for the manager's life. Not installed.
#ifndef FENLOCK_SRC_NFT_HELPER_HPP
#define FENLOCK_SRC_NFT_HELPER_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "fenlock/settings.hpp"
#include "locks.hpp"
#include "runner.hpp"

namespace vornik {
namespace internal {

// The words that start the helper that `s` names (nft_helper): "sudo -n
// HELPER SETUP NET4 NET6", each NET the network lengths the helper takes
// joined by commas, "-" for none: IPv6 /64, /56 and /48 whatever is counted
// now (a ban of an earlier setting is still lifted), and the counted
// prefixes. Throws std::invalid_argument for a helper that is no absolute
// path without spaces.
std::vector<std::string> nft_helper_command(const _settings& s);

// Requests to one running helper, one at a time (it answers them in turn).
// Any number of threads may call it; its one lock, mtx, guards the running
// helper and what is known of it, and is held through each request but
// never while `told` is called.
class nft_helper {
 public:
  // `command`: the words that start it ("sudo -n HELPER SETUP NET4 NET6").
  // `told(up, why)` hears of each start (up) and of each end or failed start
  // (down, with why), on the thread that asked.
  nft_helper(std::vector<std::string> command,
             std::function<void(bool up, const std::string& why)> told)
      : command(std::move(command)), told(std::move(told)) {}
  // Closes the helper's input, on which it ends, and reaps it.
  ~nft_helper();
  nft_helper(const nft_helper&) = delete;
  nft_helper& operator=(const nft_helper&) = delete;

  // Asks the helper `request`, nft's words as the per-command path gives
  // them ("add element inet fenlock ban4 { ... }"), waiting `seconds` at
  // most: true with nft's answer in `result`. A helper that ended, or that
  // does not answer in time, is ended and started again at once and asked
  // again, once. False when no helper answered: it could not be started
  // (sudo refused it, say), or a start was tried less than its back-off
  // ago; the caller runs the command itself then.
  bool ask(const std::string& request, double seconds, command_result& result);

  // Whether a helper runs now, how often one was started again after one
  // had run, and why the last one ended or failed to start (empty until
  // then).
  bool up() const { return running.load(std::memory_order_relaxed); }
  std::uint64_t restarts() const { return restart_count.load(std::memory_order_relaxed); }
  std::string error() const;

 private:
  using clock = std::chrono::steady_clock;
  // Starts the helper unless its back-off forbids; true when it greeted.
  bool start_locked(double seconds) REQUIRES(mtx);
  // Ends the running helper, noting `why`.
  void end_locked(const std::string& why) REQUIRES(mtx);
  // Sends `request` and reads its answer.
  bool exchange_locked(const std::string& request, clock::time_point deadline,
                       command_result& result, std::string& why) REQUIRES(mtx);

  const std::vector<std::string> command;
  const std::function<void(bool, const std::string&)> told;
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> restart_count{0};

  mutable mutex mtx;
  running_command helper GUARDED_BY(mtx);
  bool ever_up GUARDED_BY(mtx) = false;
  bool refused GUARDED_BY(mtx) = false;  // sudo refused it: not tried again
  clock::time_point next_try GUARDED_BY(mtx){};
  clock::duration backoff GUARDED_BY(mtx) = std::chrono::seconds(1);
  std::string last_error GUARDED_BY(mtx);
  std::string unread GUARDED_BY(mtx);  // bytes read past the last answer
  struct notice {
    bool up;
    std::string why;
  };
  std::vector<notice> notices GUARDED_BY(mtx);  // starts and ends not told yet
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NFT_HELPER_HPP
