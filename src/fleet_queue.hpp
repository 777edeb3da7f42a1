// What the fleet link has yet to send. Not installed.
#ifndef FENLOCK_SRC_FLEET_QUEUE_HPP
#define FENLOCK_SRC_FLEET_QUEUE_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "locks.hpp"

namespace vornik {
namespace internal {

// The fleet link's sending queue: failures to count, and bans, lifts and
// offence reads to publish, each kind capped at most_waiting (past it a new
// count is dropped, and the oldest ban or lift), every drop counted. Any
// thread may add; the sending thread takes. Its one lock guards the queues
// and is never held while anything else is called.
class fleet_queue {
 public:
  static constexpr std::size_t most_waiting = 10000;  // of each kind

  // A failure to count: the text as given, kept without an allocation (a
  // longer text is no address and is not counted).
  struct count {
    char text[46];
    unsigned char size;
    std::string ip() const { return std::string(text, size); }
  };

  // A ban or a lift to publish, or an offence count to read.
  struct outgoing {
    enum class kind { ban, lift, count_of } what = kind::ban;
    std::string ip;
    std::int64_t start = 0;  // a lift's: its time
    std::int64_t seconds = 0;
    std::uint32_t offence = 0;
  };

  // Queues a failure of `ip`, unless it is longer than count's room. Never
  // waits but for the lock.
  void add_count(const std::string& ip);
  void add(outgoing o);

  // Waits `seconds` at most for something to send or a wake(), then moves
  // everything queued into `cs` (emptied first) and `os` (empty).
  void take(std::vector<count>& cs, std::deque<outgoing>& os, double seconds);
  // Puts back, in front, the bans and lifts a broken link did not send, and
  // counts `lost_counts` counts as dropped.
  void put_back(std::deque<outgoing>& os, std::size_t lost_counts);
  // Ends take()'s wait, now or, if none waits, the next one's.
  void wake();

  bool empty() const;
  std::uint64_t dropped() const;

 private:
  mutable mutex mtx;
  std::condition_variable queued;             // something queued, or woken
  std::vector<count> counts GUARDED_BY(mtx);  // swapped with the sender's, so kept allocated
  std::deque<outgoing> out GUARDED_BY(mtx);
  bool waiting GUARDED_BY(mtx) = false;  // take() waits on `queued`
  bool woken GUARDED_BY(mtx) = false;
  std::uint64_t dropped_count GUARDED_BY(mtx) = 0;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_QUEUE_HPP
