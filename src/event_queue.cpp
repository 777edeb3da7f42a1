// The events thread: each event in turn, the callback's exceptions counted.
#include "event_queue.hpp"

#include <ctime>

#include "firewall.hpp"

namespace vornik {
namespace internal {

void event_queue::start() {
  if (on_event) thread = std::thread(&event_queue::loop, this);
}

void event_queue::stop() {
  // No thread was started, or an earlier stop() already joined it.
  if (!thread.joinable()) return;
  {
    mutex_lock lock(events_mtx);
    // Set under the lock, so loop() cannot test the flag, miss the notification and then sleep for
    // good.
    stopping = true;
  }
  event_added.notify_all();
  thread.join();
}

void event_queue::report(_event_kind kind, const std::string& ip, const _reply& reply,
                         bool firewall_inactive) {
  if (!on_event) return;
  report_ban(kind, ip, firewall_address(ip), 0, 0, reply, firewall_inactive);
}

void event_queue::report_ban(_event_kind kind, const std::string& ip, const std::string& address,
                             std::int64_t seconds, std::uint32_t offence, const _reply& reply,
                             bool firewall_inactive) {
  if (!on_event) return;
  // The event is filled in before the lock is taken, which keeps the hold short.
  _event e;
  e.kind = kind;
  e.ip = ip;
  e.address = address;
  e.time = static_cast<std::int64_t>(std::time(nullptr));
  e.reply = reply.text;
  e.firewall_inactive = firewall_inactive;
  e.seconds = seconds;
  e.offence = offence;
  e.dry_run = dry_run;
  {
    mutex_lock lock(events_mtx);
    // The newest event is the one lost: with 100000 waiting, the next is dropped and those queued
    // stay in order.
    if (events.size() >= most_events) {
      dropped_events.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    events.push_back(std::move(e));
  }
  event_added.notify_one();
}

void event_queue::loop() {
  for (;;) {
    _event e;
    {
      unique_mutex_lock lock(events_mtx);
      while (events.empty() && !stopping) lock.wait(event_added);
      // Empty here means stopping; while events remain, a stop does not end the loop.
      if (events.empty()) return;
      // Moved out so that the callback runs unlocked and may itself call report().
      e = std::move(events.front());
      events.pop_front();
    }
    try {
      on_event(e);
    } catch (...) {
      // An exception leaving the thread's function would terminate the process.
      ++callback_errors;
    }
  }
}

}  // namespace internal
}  // namespace vornik
