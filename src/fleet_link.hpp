// The link a manager keeps to its fleet's Redis. Not installed. Built with
// hiredis (FENLOCK_WITH_FLEET); without it, making a link throws.
#ifndef FENLOCK_SRC_FLEET_LINK_HPP
#define FENLOCK_SRC_FLEET_LINK_HPP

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
#include "keyed_hash.hpp"

struct redisContext;

namespace vornik {
namespace internal {

class manager;

// A manager's link to the fleet's Redis: a sending thread, which owns one
// connection and sends the failures to count and the bans and lifts to
// publish, pipelined; and a listening thread, subscribed on a second
// connection, which applies the other hosts' bans and lifts to the manager.
// Either reconnects with a back-off of 0.1 s doubling to 5 s while Redis is
// down; the manager goes on alone meanwhile. Its members but start() and
// stop() may be called from any thread; its one lock, mtx, guards the queues
// and the link's state and counts, and is never held while the manager or
// Redis is called.
class fleet_link {
 public:
  // Throws std::invalid_argument for a prefix that is empty or holds a
  // space, a control character or one of *?[]\, and when the library was
  // built without hiredis.
  fleet_link(manager& owner, const _fleet& settings, std::uint32_t limit,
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
  // A failure to count: the text as given, kept without an allocation
  // (a longer text is no address and is not counted).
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

  void queue_out(outgoing o);
  void send_loop();
  void listen_loop();
  // A link with AUTH; null when it fails, and `why` says why.
  redisContext* connect(std::string& why) const;
  // The Redis server as the settings name it: "HOST:PORT" or the socket.
  std::string server() const;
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
  // Counts a ban from `from` in this minute; false past the limit.
  bool within_rate(const std::string& from);
  // Notes that the bans of `address` made at `when` or before were lifted
  // (a ban in the lift's own second is taken as lifted): a
  // lift that came from the fleet, kept for the clock skew...
  void note_lift(const std::string& address, std::int64_t when);
  // ...one made here, kept until it is sent and then for the skew...
  void note_own_lift(const std::string& address, std::int64_t when);
  void lift_sent(const std::string& address);
  // ...and whether a ban of `address` that began at `start` was lifted so
  // (its message sent again, or its key read before the lift went out).
  bool lifted_since(const std::string& address, std::int64_t start) const;
  void remember_lift(const std::string& address, std::int64_t when, std::int64_t keep_until);
  // Waits `seconds`, or until stop() is called; false once it is.
  bool pause(double seconds);

  manager& owner;
  const _fleet settings;
  const std::uint32_t limit;         // the count in Redis that bans
  const std::uint32_t prefix_limit;  // the same for a prefix
  const std::uint32_t window_seconds;
  const std::int64_t ban_seconds;
  const std::string origin;  // this manager's id
  const std::string channel;
  const std::string secret;  // the fleet's, or empty; never logged

  // Guarded by mtx: the queues, the link's state and its counts.
  mutable std::mutex mtx;
  std::condition_variable queued;  // something to send, or stopping
  std::vector<count> counts;       // swapped with the sender's, so kept allocated
  std::deque<outgoing> out;
  bool stopping = false;
  bool sender_waiting = false;  // the sender waits on `queued`
  bool resync = true;           // the listener (re)subscribed: read the ban keys again
  bool caught_up = false;       // the keys were read since the last (re)subscription
  bool sender_up = false;
  bool listener_up = false;
  bool ever_up = false;
  std::int64_t down_since = 0;
  std::string down_reason;  // the last failed try's, while down
  std::uint64_t bans_applied = 0, dropped = 0, refused_count = 0, never_banned = 0, restored = 0;
  // The fleet's bans of never-ban addresses already counted, with the moment
  // each ends: a ban reaches a host again when its key is read while its
  // message arrives, and after every reconnect. Kept until the ban ends.
  std::map<std::string, std::int64_t> never_banned_seen;
  // Lifts of the last clock skew, and this host's own not sent yet: by
  // address, the lift's time and until when it is kept. A ban that began
  // before is not taken again.
  struct lift_seen {
    std::int64_t when, keep_until;
  };
  std::map<std::string, lift_seen> recent_lifts;
  // The bans taken from each origin in the minute `rate_minute`.
  std::int64_t rate_minute = 0;
  std::unordered_map<std::string, std::uint32_t, text_hash> bans_of_origin;
  int listen_fd = -1;  // the listener's socket, shut down by stop()

  std::thread sender;
  std::thread listener;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_LINK_HPP
