// The fleet link's sending queue: counts refused past the cap, the oldest
// ban or lift dropped past it, and the sender woken only when it waits.
#include "fleet_queue.hpp"

#include <algorithm>
#include <chrono>

namespace vornik {
namespace internal {

void fleet_queue::add_count(const std::string& ip) {
  if (ip.size() > sizeof(count::text)) return;
  count c;
  std::copy(ip.begin(), ip.end(), c.text);
  c.size = static_cast<unsigned char>(ip.size());
  bool wake_it;
  {
    mutex_lock lock(mtx);
    if (counts.size() >= most_waiting) {
      ++dropped_count;
      return;
    }
    counts.push_back(c);
    wake_it = waiting;
    waiting = false;
  }
  if (wake_it) queued.notify_all();  // else the sender comes back for it by itself
}

void fleet_queue::add(outgoing o) {
  {
    mutex_lock lock(mtx);
    if (out.size() >= most_waiting) {
      out.pop_front();
      ++dropped_count;
    }
    out.push_back(std::move(o));
  }
  queued.notify_all();
}

void fleet_queue::take(std::vector<count>& cs, std::deque<outgoing>& os, double seconds) {
  unique_mutex_lock lock(mtx);
  waiting = true;
  const auto end = deadline_in(seconds);
  while (!woken && counts.empty() && out.empty() && lock.wait_until(queued, end)) {
  }
  waiting = false;
  woken = false;
  cs.clear();
  cs.swap(counts);
  os.swap(out);
}

void fleet_queue::put_back(std::deque<outgoing>& os, std::size_t lost_counts) {
  mutex_lock lock(mtx);
  dropped_count += lost_counts;
  out.insert(out.begin(), os.begin(), os.end());
  while (out.size() > most_waiting) {
    out.pop_back();
    ++dropped_count;
  }
}

void fleet_queue::wake() {
  {
    mutex_lock lock(mtx);
    woken = true;
  }
  queued.notify_all();
}

bool fleet_queue::empty() const {
  mutex_lock lock(mtx);
  return counts.empty() && out.empty();
}

std::uint64_t fleet_queue::dropped() const {
  mutex_lock lock(mtx);
  return dropped_count;
}

}  // namespace internal
}  // namespace vornik
