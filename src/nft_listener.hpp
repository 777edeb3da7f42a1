// The listener of the library's nftables table: "sudo -n /usr/sbin/nft
// monitor destroy" kept running, whose lines tell of every deletion in the
// ruleset. Not installed.
#ifndef FENLOCK_SRC_NFT_LISTENER_HPP
#define FENLOCK_SRC_NFT_LISTENER_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "locks.hpp"

namespace vornik {
namespace internal {

// What others deleted of the library's table in one burst of lines: the
// table, a set, a chain or a rule (`structure`), or elements (their
// addresses, as firewall_address() names them).
struct deletion {
  bool structure = false;
  std::vector<std::string> elements;
  bool any() const { return structure || !elements.empty(); }
};

// Adds to `d` what `line`, one of "nft monitor destroy", deletes of the
// library's table that the library did not delete itself: an element
// counts unless `own_delete` (asked once per element) answers true.
void note_deletion(const std::string& line,
                   const std::function<bool(const std::string& address)>& own_delete, deletion& d);

// When a burst of deletions is told: 50 ms after its last line of the
// library's table, and a second after its first at the latest, however
// long it goes on; lines of other tables never put it off. A plain value,
// the listener thread's own.
class burst_clock {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds quiet{50};
  static constexpr std::chrono::milliseconds longest{1000};

  // A line of the library's table came at `at`: the first opens a burst.
  void own_line(clock::time_point at) {
    if (!opened) first = at;
    opened = true;
    last = at;
  }
  bool open() const { return opened; }
  // Whether the open burst is to be told at `at`.
  bool due(clock::time_point at) const {
    return opened && (at >= last + quiet || at >= first + longest);
  }
  // How long a wait for the next line may be at `at`: until the burst is
  // due, or half a second while none is open.
  int wait_ms(clock::time_point at) const {
    if (!opened) return 500;
    const clock::time_point by = std::min(last + quiet, first + longest);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - at).count();
    return left <= 0 ? 0 : static_cast<int>(left);
  }
  void told() { opened = false; }

 private:
  bool opened = false;
  clock::time_point first{}, last{};
};

// Watches the library's table on a thread of its own and calls `changed`
// there, once for each burst of foreign deletions (as burst_clock times
// it), with what they deleted. When the monitor ends it is started again, a second later at
// first and at most a minute later, each restart counted; when sudo refuses
// it, it is not started again. Its one lock, mtx, guards `running_pid`,
// `stopping` and `last_error`; `changed` is called with no lock held, and
// must not call stop().
class nft_listener {
 public:
  nft_listener(std::function<bool(const std::string& address)> own_delete,
               std::function<void(const deletion&)> changed)
      : own_delete(std::move(own_delete)), changed(std::move(changed)) {}
  ~nft_listener() { stop(); }
  nft_listener(const nft_listener&) = delete;
  nft_listener& operator=(const nft_listener&) = delete;

  // Starts the thread; throws std::system_error when it cannot.
  void start();
  // Ends the monitor and the thread, once `changed` returned. Idempotent.
  void stop();

  // Whether the monitor runs now, how often it was started again, and why
  // it last ended (empty while it never did).
  bool up() const { return running.load(std::memory_order_relaxed); }
  std::uint64_t restarts() const { return restart_count.load(std::memory_order_relaxed); }
  std::string error() const;

 private:
  void loop();
  // Reads the monitor's lines until it ends or the listener stops.
  void listen(int output);

  const std::function<bool(const std::string&)> own_delete;
  const std::function<void(const deletion&)> changed;
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> restart_count{0};

  mutable mutex mtx;
  std::condition_variable woken;
  int running_pid GUARDED_BY(mtx) = -1;
  bool stopping GUARDED_BY(mtx) = false;
  std::string last_error GUARDED_BY(mtx);
  std::thread thread;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_NFT_LISTENER_HPP
