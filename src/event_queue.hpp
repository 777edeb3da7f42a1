// The events: handed to the application's callback in order, on a thread of
// their own. Not installed.
#ifndef FENLOCK_SRC_EVENT_QUEUE_HPP
#define FENLOCK_SRC_EVENT_QUEUE_HPP

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "locks.hpp"

#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"

namespace vornik {
namespace internal {

// The events not yet handed on, and the thread that hands them to on_event
// one at a time. Any number of threads may call report() at once; its one
// lock, events_mtx, guards the queue and `stopping` and is never held while
// the callback or anything else is called.
class event_queue {
 public:
  // No thread, and report() does nothing, when `on_event` is empty. In a
  // dry run, every event says so.
  event_queue(std::function<void(const _event&)> on_event, bool dry_run)
      : on_event(std::move(on_event)), dry_run(dry_run) {}
  ~event_queue() { stop(); }
  event_queue(const event_queue&) = delete;
  event_queue& operator=(const event_queue&) = delete;

  // Starts the thread; throws std::system_error when it cannot.
  void start();

  // Hands the remaining events on, then ends the thread. Idempotent.
  void stop();

  // Queues an event of `kind` for `ip` now, with the tool's reply; never
  // waits long. Past `most_events` waiting, the event is dropped and
  // counted: a flood must not grow the queue without end.
  void report(_event_kind kind, const std::string& ip, const _reply& reply = {},
              bool firewall_inactive = false);

  // The same for an event of a ban `seconds` long (or until_lifted), the
  // `offence`-th of its address or prefix; `address` is the rule's,
  // firewall_address(ip), read once already.
  void report_ban(_event_kind kind, const std::string& ip, const std::string& address,
                  std::int64_t seconds, std::uint32_t offence, const _reply& reply = {},
                  bool firewall_inactive = false);

  // Exceptions the callback threw so far.
  std::uint64_t errors() const { return callback_errors; }

  // Events dropped so far, the queue being full.
  std::uint64_t dropped() const { return dropped_events.load(std::memory_order_relaxed); }

  static constexpr std::size_t most_events = 100000;

 private:
  void loop();

  const std::function<void(const _event&)> on_event;
  const bool dry_run;
  std::atomic<std::uint64_t> callback_errors{0};
  std::atomic<std::uint64_t> dropped_events{0};

  mutex events_mtx;
  std::deque<_event> events GUARDED_BY(events_mtx);
  bool stopping GUARDED_BY(events_mtx) = false;
  std::condition_variable event_added;

  std::thread thread;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_EVENT_QUEUE_HPP
