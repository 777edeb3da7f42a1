// The link a manager keeps to its fleet's Redis. Not installed. Built with
// hiredis (FENLOCK_WITH_FLEET); without it, making a link throws. Its
// members are defined by thread: fleet_link.cpp what any thread calls and
// the messages' checks, fleet_link_sender.cpp the sending thread,
// fleet_link_listener.cpp the listening thread and the sentinels' watcher.
#ifndef FENLOCK_SRC_FLEET_LINK_HPP
#define FENLOCK_SRC_FLEET_LINK_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ban_target.hpp"
#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"
#include "fleet_calls.hpp"
#include "fleet_connection.hpp"
#include "fleet_counting.hpp"
#include "fleet_lifts.hpp"
#include "fleet_queue.hpp"
#include "keyed_hash.hpp"
#include "locks.hpp"

struct redisContext;

namespace vornik {
namespace internal {

// A manager's link to the fleet's Redis: a sending thread, which owns one
// connection and sends what its queue holds (the failures to count, the
// bans and lifts to publish), pipelined, and reads every key after each
// (re)subscription; and a listening thread, subscribed on a second
// connection, which applies the other hosts' bans and lifts to the manager.
// Either reconnects with a back-off of 0.1 s doubling to 5 s while Redis is
// down; the manager goes on alone meanwhile. Its members but start() and
// stop() may be called from any thread; its lock, mtx, guards the link's
// state and counts (the queue and the lifts have their own), and no lock of
// it is held while the manager or Redis is called.
class fleet_link {
 public:
  // Throws std::invalid_argument for a prefix that is empty or holds a
  // space, a control character or one of *?[]\, and when the library was
  // built without hiredis.
  fleet_link(fleet_calls owner, const _fleet& settings, std::uint32_t limit,
             std::uint32_t prefix_limit, std::uint32_t window_seconds, std::int64_t ban_seconds);
  ~fleet_link();
  fleet_link(const fleet_link&) = delete;
  fleet_link& operator=(const fleet_link&) = delete;

  void start();  // starts the threads
  void stop();   // sends what is queued (for a second at most), then ends the threads

  // Queue a failure to count, a ban this host decided to publish (`seconds`
  // long or until_lifted, its `offence`-th offence; 0: not counted), and a
  // lift to publish, of bans that had `seconds` left at most. They never
  // wait for the network. Past 10,000 counts waiting a new one is dropped;
  // past 10,000 bans and lifts waiting the oldest is; either is counted.
  void failure(const std::string& ip);
  void banned(const std::string& ip, std::int64_t start, std::int64_t seconds,
              std::uint32_t offence);
  void lifted(const std::string& ip, std::int64_t seconds);

  // Copies the link's part of the health into `h`.
  void fill(_health& h) const;

 private:
  using count = fleet_queue::count;
  using outgoing = fleet_queue::outgoing;

  void send_loop();
  void listen_loop();
  // Through sentinels: subscribed to a sentinel's +switch-master, re-links
  // both threads to the new master of this fleet's name.
  void watch_loop();
  void relink();

  // The two subscribed threads' one loop: links and subscribes (`who`'s
  // server and channel), reads the replies until the link breaks or stop()
  // shuts its socket down, and links again after a back-off; the listener
  // tells each time it went down.
  enum class subscriber { listener, watcher };
  void keep_subscribed(subscriber who);
  // A link to `who`'s server, subscribed; nullptr, with why, if not.
  redisContext* subscribe(subscriber who, std::string& why);
  // The link's state once `who` is subscribed on socket `fd`, and once its
  // link is gone.
  void linked(subscriber who, int fd) REQUIRES(mtx);
  void unlinked(subscriber who) REQUIRES(mtx);
  // Hands each message read to `who`'s handling until the link breaks;
  // why it broke. A message past fleet_message_most is refused unread.
  std::string read_replies(redisContext* c, subscriber who);
  // Applies every ban key of the fleet, then lifts what every tombstone
  // lifted, then writes again the keys of bans listed here that Redis lost,
  // then takes the offence counts; false when the link broke.
  bool sync(redisContext* c);
  // Writes the key of each ban listed here, in force, whose address is not
  // in `seen`, unless a key came meanwhile, and publishes those it wrote.
  // False when the link broke.
  bool restore(redisContext* c, const std::set<std::string>& seen);
  // A ban key's value and a message as this host sends them: signed with
  // a secret, a message with its sending time.
  std::string ban_value(const std::string& key, std::int64_t start, std::int64_t duration) const;
  std::string sealed(const std::string& message) const;
  // Hands `take` each string key under the prefix and `kind` ("ban:"), the
  // rest of its name and its value; refuses keys of another type. False
  // when the link broke.
  bool each_value(redisContext* c, const std::string& kind,
                  const std::function<void(const std::string& key, const std::string& name,
                                           const std::string& value)>& take);
  bool send(redisContext* c, std::vector<count>& cs, std::deque<outgoing>& os);
  void handle(const std::string& text);
  // Applies another host's ban; false when it is not (over, never banned
  // here, or banned here already).
  bool apply_ban(const ban_target& target, std::int64_t start, std::int64_t duration);
  void went_down(const std::string& why);
  void went_up();
  void refused(const std::string& what);
  // Counts a lift of another host that lifted a ban here.
  void note_lift_applied();
  // What was taken from other hosts in one minute, bans or lifts: from
  // each origin, and from all together.
  struct origin_rate {
    std::int64_t minute = 0;
    std::unordered_map<std::string, std::uint32_t, text_hash> of_origin;
    std::uint64_t in_all = 0;
  };
  // Counts a ban (or a lift) from `from` in this minute; false past its
  // origin's limit or past the limit of all others together.
  bool within_rate(origin_rate& rate, const std::string& from);
  // The back-off after `backoff`: doubled, to 5 s at most (0.5 s through
  // sentinels for the first 10 s since `trying_since`, set at the first call).
  double next_backoff(double backoff, std::chrono::steady_clock::time_point& trying_since) const;
  // Waits `seconds`, or until stop() is called or a switch of master is
  // heard; false once stop() is called.
  bool pause(double seconds);

  const fleet_calls owner;  // the manager's members it calls
  const _fleet settings;
  const std::int64_t ban_seconds;
  const std::string origin;  // this manager's id
  const std::string channel;
  const std::string secret;  // the fleet's, or empty; never logged
  fleet_connection connection;
  fleet_counting counting;  // the sender's alone

  fleet_queue queue;  // what the sender has yet to send
  fleet_lifts lifts;  // the lifts of the last clock skew, and this host's unsent

  // The link's state and its counts.
  mutable mutex mtx;
  std::condition_variable stop_signal;  // stopping
  bool stopping GUARDED_BY(mtx) = false;
  bool resync GUARDED_BY(mtx) = true;      // the listener (re)subscribed: read the ban keys again
  bool caught_up GUARDED_BY(mtx) = false;  // the keys were read since the last (re)subscription
  bool sender_up GUARDED_BY(mtx) = false;
  bool listener_up GUARDED_BY(mtx) = false;
  bool ever_up GUARDED_BY(mtx) = false;
  std::int64_t down_since GUARDED_BY(mtx) = 0;
  std::string down_reason GUARDED_BY(mtx);  // the last failed try's, while down
  std::uint64_t bans_applied GUARDED_BY(mtx) = 0;
  std::uint64_t lifts_applied GUARDED_BY(mtx) = 0;
  std::uint64_t refused_count GUARDED_BY(mtx) = 0;
  std::uint64_t never_banned GUARDED_BY(mtx) = 0;
  std::uint64_t restored GUARDED_BY(mtx) = 0;
  // The fleet's bans of never-ban addresses already counted, with the moment
  // each ends: a ban reaches a host again when its key is read while its
  // message arrives, and after every reconnect. Kept until the ban ends.
  std::map<std::string, std::int64_t> never_banned_seen GUARDED_BY(mtx);
  // The bans and the lifts taken from others this minute.
  origin_rate ban_rate GUARDED_BY(mtx);
  origin_rate lift_rate GUARDED_BY(mtx);
  int listen_fd GUARDED_BY(mtx) = -1;  // the listener's socket, shut down by stop() and relink()
  int watch_fd GUARDED_BY(mtx) = -1;   // the sentinel watcher's, shut down by stop()
  std::uint64_t switches_heard GUARDED_BY(mtx) = 0;
  bool sender_relink GUARDED_BY(mtx) = false;  // a switch was heard: the sender links again

  std::thread sender;
  std::thread listener;
  std::thread watcher;  // through sentinels
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_LINK_HPP
