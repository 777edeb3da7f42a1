// The manager's link to the fleet's Redis, through hiredis: the sending
// thread (failures counted with INCR and EXPIRE NX, bans stored with SET EX
// and published, lifts deleted and published, all pipelined), the listening
// thread (the channel's messages applied to the manager), the reading of
// every ban key after each (re)subscription, and the link's state. Built
// with hiredis alone (fleet_absent.cpp stands in for it without).
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "firewall.hpp"
#include "fleet.hpp"
#include "fleet_link.hpp"
#include "private_file.hpp"
#include "redis_reply.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
namespace {

std::string read_secret(const std::string& path) {
  std::string text = read_private_file(path, "the fleet's secret file");
  if (!path.empty() && text.size() < 16) {
    throw std::invalid_argument("the fleet's secret file " + path + ": holds less than 16 bytes");
  }
  return text;
}

const std::size_t most_waiting = fleet_queue::most_waiting;  // of each kind

std::string new_origin() {
  std::random_device random;
  const unsigned long long id = (static_cast<unsigned long long>(random()) << 32) | random();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", id);
  return text;
}

// Printable, no space, and nothing that SCAN's MATCH reads as a pattern.
bool valid_prefix(const std::string& prefix) {
  if (prefix.empty()) return false;
  for (unsigned char c : prefix) {
    if (c <= 0x20 || c == 0x7f ||
        std::string("*?[]\\").find(static_cast<char>(c)) != std::string::npos) {
      return false;
    }
  }
  return true;
}

using reply = redis_reply;

// A write to a link that Redis closed raises SIGPIPE in the writing thread,
// which would end the whole process: the link's threads block it, and the
// write fails with EPIPE instead.
void block_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

fleet_link::fleet_link(fleet_calls o, const _fleet& s, std::uint32_t l, std::uint32_t p,
                       std::uint32_t w, std::int64_t b)
    : owner(std::move(o)),
      settings(s),
      ban_seconds(b),
      origin(new_origin()),
      channel(s.prefix + "events"),
      secret(read_secret(s.secret_file)),
      connection(s),
      // Limits 0 and 1 ban at the second failure.
      counting(owner, s.prefix, std::max<std::uint32_t>(l, 2), std::max<std::uint32_t>(p, 2),
               std::max<std::uint32_t>(w, 1)) {
  if (!valid_prefix(s.prefix)) {
    throw std::invalid_argument(
        "the fleet's key prefix must be printable, without spaces or any of *?[]\\: " + s.prefix);
  }
}

fleet_link::~fleet_link() { stop(); }

void fleet_link::start() {
  sender = std::thread(&fleet_link::send_loop, this);
  listener = std::thread(&fleet_link::listen_loop, this);
  if (connection.through_sentinels()) watcher = std::thread(&fleet_link::watch_loop, this);
}

void fleet_link::stop() {
  {
    mutex_lock lock(mtx);
    stopping = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
    if (watch_fd >= 0) ::shutdown(watch_fd, SHUT_RDWR);
  }
  stop_signal.notify_all();
  queue.wake();
  if (sender.joinable()) sender.join();
  if (listener.joinable()) listener.join();
  if (watcher.joinable()) watcher.join();
}

void fleet_link::failure(const std::string& ip) {
  if (settings.count_failures) queue.add_count(ip);
}

void fleet_link::banned(const std::string& ip, std::int64_t start, std::int64_t seconds,
                        std::uint32_t offence) {
  queue.add(outgoing{outgoing::kind::ban, ip, start, seconds, offence});
}

void fleet_link::lifted(const std::string& ip, std::int64_t seconds) {
  lifts.note_own(firewall_address(ip), wall_seconds());
  queue.add(outgoing{outgoing::kind::lift, ip, wall_seconds(), seconds, 0});
}

void fleet_link::fill(_health& h) const {
  h.fleet_dropped = queue.dropped();
  connection.fill(h);
  mutex_lock lock(mtx);
  h.fleet_up = sender_up && listener_up && caught_up;
  h.fleet_down_since = down_since;
  h.fleet_down_reason = down_since == 0 ? std::string() : down_reason;
  h.fleet_bans_applied = bans_applied;
  h.fleet_lifts_applied = lifts_applied;
  h.fleet_refused = refused_count;
  h.fleet_never_ban = never_banned;
  h.fleet_restored = restored;
}

double fleet_link::next_backoff(double backoff,
                                std::chrono::steady_clock::time_point& trying_since) const {
  const auto t = std::chrono::steady_clock::now();
  if (trying_since == std::chrono::steady_clock::time_point{}) trying_since = t;
  // Through sentinels a new master is named within seconds: the first ten
  // are tried twice a second, so that the link follows it soon after.
  const double most =
      connection.through_sentinels() && t - trying_since < std::chrono::seconds(10) ? 0.5 : 5.0;
  return std::min(backoff * 2, most);
}

bool fleet_link::pause(double seconds) {
  unique_mutex_lock lock(mtx);
  const std::uint64_t heard = switches_heard;
  const auto end = deadline_in(seconds);
  while (!stopping && switches_heard == heard && lock.wait_until(stop_signal, end)) {
  }
  return !stopping;
}

void fleet_link::went_down(const std::string& why) {
  bool report_it = false;
  {
    mutex_lock lock(mtx);
    down_reason = why;
    if (down_since == 0) {
      down_since = wall_seconds();
      report_it = true;
    }
  }
  if (report_it) {
    _reply r;
    r.text = why;
    owner.report(_event_kind::fleet_down, std::string(), r);
  }
}

void fleet_link::went_up() {
  bool report_it = false;
  {
    mutex_lock lock(mtx);
    if (sender_up && listener_up && caught_up && (down_since != 0 || !ever_up)) {
      down_since = 0;
      ever_up = true;
      report_it = true;
    }
  }
  if (report_it) owner.report(_event_kind::fleet_up, std::string(), _reply());
}

void fleet_link::refused(const std::string& what) {
  {
    mutex_lock lock(mtx);
    ++refused_count;
  }
  _reply r;
  r.text = what.substr(0, 200);
  owner.report(_event_kind::fleet_refused, std::string(), r);
}

bool fleet_link::within_rate(origin_rate& rate, const std::string& from) {
  if (settings.most_bans_per_minute == 0) return true;
  mutex_lock lock(mtx);
  const std::int64_t minute = wall_seconds() / 60;
  if (minute != rate.minute) {
    rate.of_origin.clear();
    rate.in_all = 0;
    rate.minute = minute;
  }
  // Origins are the senders' own words, so that one sender could name a
  // new one for each message: besides each origin's limit, the other
  // hosts' all together are held to fleet_origins_at_most times it.
  const std::uint64_t all_most =
      std::uint64_t{settings.most_bans_per_minute} * fleet_origins_at_most;
  if (rate.in_all >= all_most) return false;
  const auto at = rate.of_origin.find(from);
  if (at == rate.of_origin.end()) {
    if (rate.of_origin.size() >= most_waiting) return false;
    rate.of_origin.emplace(from, 1);
  } else if (++at->second > settings.most_bans_per_minute) {
    return false;
  }
  ++rate.in_all;
  return true;
}

bool fleet_link::apply_ban(const ban_target& target, std::int64_t start, std::int64_t duration) {
  const std::string& address = target.address;
  const std::int64_t t = wall_seconds();
  const std::int64_t end = start + duration;
  if (end <= t) return false;  // over already
  if (owner.never_bans(target)) {
    {
      mutex_lock lock(mtx);
      for (auto it = never_banned_seen.begin(); it != never_banned_seen.end();) {
        it = it->second <= t ? never_banned_seen.erase(it) : std::next(it);
      }
      std::int64_t& seen_end = never_banned_seen[address];
      if (seen_end >= end) return false;  // this ban, counted already
      seen_end = end;
      ++never_banned;
    }
    owner.report(_event_kind::fleet_never_ban, address, _reply());
    return false;
  }
  // Listed with the deciding host's start and length, so that it ends here
  // when it ends there.
  if (!owner.decide_fleet_ban(target, start, local_length(duration))) return false;
  mutex_lock lock(mtx);
  ++bans_applied;
  return true;
}

void fleet_link::note_lift_applied() {
  mutex_lock lock(mtx);
  ++lifts_applied;
}

void fleet_link::handle(const std::string& text) {
  fleet_message m;
  std::string body = text;
  // With a secret: signed by a host that has it, and sent lately, so that
  // an old message sent again is refused.
  const bool read = secret.empty()
                        ? read_fleet_message(body, m)
                        : verified(secret, channel, body) && read_signed_fleet_message(body, m) &&
                              m.sent <= wall_seconds() + fleet_clock_skew &&
                              m.sent >= wall_seconds() - fleet_clock_skew;
  if (!read) {
    refused(text);
    return;
  }
  if (m.origin == origin) return;  // this manager's own
  // What no ban of this host could be: an address no peer can have, a
  // network of a length not counted here ("lift 0.0.0.0/0").
  const ban_target& target = m.target;
  if (!owner.bannable(target)) {
    refused(text);
    return;
  }
  // A ban from the future or long over (past the clock skew), one of a
  // prefix length this host does not count, and one lifted since it began
  // (its message sent again), are refused.
  if (m.what == fleet_message::kind::ban &&
      (!owner.counted_length(target) || !fleet_ban_in_bounds(m.start, m.duration, wall_seconds()) ||
       lifts.lifted_since(target.address, m.start))) {
    refused(text);
    return;
  }
  if (!within_rate(m.what == fleet_message::kind::ban ? ban_rate : lift_rate, m.origin)) {
    refused(text);
    return;
  }
  if (m.what == fleet_message::kind::ban) {
    // The deciding host set the fleet's count before it published; a host
    // that had the address banned already, and so applies nothing, counts
    // by it. One that applies the ban counts it as an offence itself.
    if (!apply_ban(target, m.start, m.duration) && owner.counts_offences &&
        owner.is_banned(target.address)) {
      queue.add(outgoing{outgoing::kind::count_of, target.address});
    }
  } else if (!secret.empty()) {
    lifts.note(target.address, m.sent);
    // No ban made after it was sent.
    if (owner.lift_fleet_ban(target.address, m.sent + 1)) note_lift_applied();
  } else {
    lifts.note(target.address, wall_seconds());
    if (owner.lift_fleet_ban(target.address, std::numeric_limits<std::int64_t>::max())) {
      note_lift_applied();
    }
  }
}

bool fleet_link::each_value(
    redisContext* c, const std::string& kind,
    const std::function<void(const std::string&, const std::string&, const std::string&)>& take) {
  const std::string head = settings.prefix + kind;
  const std::string pattern = head + "*";
  std::string cursor = "0";
  do {
    std::vector<std::string> keys;
    {
      const reply r(redisCommand(c, "SCAN %b MATCH %b COUNT 1000", cursor.data(), cursor.size(),
                                 pattern.data(), pattern.size()));
      if (r.r == nullptr) return false;
      if (r.r->type != REDIS_REPLY_ARRAY || r.r->elements != 2) return true;
      cursor = text_of(r.r->element[0]);
      const redisReply* list = r.r->element[1];
      for (std::size_t i = 0; i < list->elements; ++i) keys.push_back(text_of(list->element[i]));
    }
    for (const std::string& key : keys) redisAppendCommand(c, "GET %b", key.data(), key.size());
    for (const std::string& key : keys) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) return false;
      const reply r(v);
      if (r.r->type == REDIS_REPLY_NIL) continue;  // gone meanwhile
      if (r.r->type != REDIS_REPLY_STRING) {
        refused(key);  // a key of another type under the prefix
        continue;
      }
      take(key, key.substr(head.size()), text_of(r.r));
    }
  } while (cursor != "0");
  return true;
}

std::string fleet_link::ban_value(const std::string& key, std::int64_t start,
                                  std::int64_t duration) const {
  return signed_text(secret, key, std::to_string(start) + " " + std::to_string(duration));
}

std::string fleet_link::sealed(const std::string& message) const {
  if (secret.empty()) return message;
  return signed_text(secret, channel, message + " " + std::to_string(wall_seconds()));
}

bool fleet_link::sync(redisContext* c) {
  std::set<std::string> seen;  // the addresses of the ban keys
  const bool bans_read = each_value(
      c, "ban:", [&](const std::string& key, const std::string& address, const std::string& value) {
        seen.insert(address);
        std::int64_t start, duration;
        std::string v = value;
        ban_target target;
        if (verified(secret, key, v) && read_fleet_address(address, target) &&
            owner.bannable(target) && read_fleet_ban_value(v, start, duration) &&
            fleet_ban_in_bounds(start, duration, wall_seconds())) {
          // A ban lifted since (here, its lift not sent yet) is not taken.
          if (!lifts.lifted_since(address, start)) apply_ban(target, start, duration);
        } else {
          refused(key);
        }
      });
  if (!bans_read) return false;
  // The tombstones after the bans: a lift is newer than the ban key it removed.
  const bool lifts_read = each_value(
      c,
      "lift:", [&](const std::string& key, const std::string& address, const std::string& value) {
        std::int64_t when = 0;
        std::string v = value;
        ban_target target;
        if (verified(secret, key, v) && read_fleet_address(address, target) &&
            owner.bannable(target) && read_fleet_lift_value(v, when) &&
            when <= wall_seconds() + fleet_clock_skew) {
          lifts.note(address, when);
          if (owner.lift_fleet_ban(address, when + 1)) note_lift_applied();
        } else {
          refused(key);
        }
      });
  if (!lifts_read || !restore(c, seen)) return false;
  if (!owner.counts_offences) return true;
  // The counts after the bans, which counted here as offences already.
  return each_value(
      c, "offence:",
      [&](const std::string& key, const std::string& address, const std::string& value) {
        std::uint32_t n = 0;
        std::string v = value;
        ban_target target;
        if (verified(secret, key, v) && read_fleet_address(address, target) &&
            owner.counted_length(target) && read_fleet_offence_value(v, n)) {
          owner.note_offences(address, n);
        } else {
          refused(key);
        }
      });
}

bool fleet_link::restore(redisContext* c, const std::set<std::string>& seen) {
  // A ban here whose key is gone and that no tombstone lifted: Redis lost
  // it (it came back without its data). Its key is written again, and the
  // host that wrote it first publishes it, for the hosts that linked since.
  struct lost {
    std::string key, address, value;
    std::int64_t start, duration, left;
  };
  std::vector<lost> ls;
  std::set<std::string> taken = seen;
  const std::int64_t t = wall_seconds();
  for (const _ban& b : owner.bans()) {
    ban_target target;
    if (!read_target(b.ip, target)) continue;
    const std::string& address = target.address;
    if (b.end <= t || !owner.counted_length(target) || !taken.insert(address).second) continue;
    const std::int64_t duration = fleet_duration(b.end == until_lifted ? b.end : b.end - b.start);
    std::string key = settings.prefix + "ban:" + address;
    std::string value = ban_value(key, b.start, duration);
    ls.push_back({std::move(key), address, std::move(value), b.start, duration,
                  std::max<std::int64_t>(b.start + duration - t, 1)});
  }
  constexpr std::size_t batch = 1000;
  for (std::size_t from = 0; from < ls.size(); from += batch) {
    const std::size_t to = std::min(ls.size(), from + batch);
    for (std::size_t i = from; i < to; ++i) {
      redisAppendCommand(c, "SET %b %b NX EX %lld", ls[i].key.data(), ls[i].key.size(),
                         ls[i].value.data(), ls[i].value.size(),
                         static_cast<long long>(ls[i].left));
    }
    std::vector<std::string> messages;
    for (std::size_t i = from; i < to; ++i) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) return false;
      const reply r(v);
      if (r.r->type == REDIS_REPLY_STATUS) {
        messages.push_back(sealed(ban_message(ls[i].address, ls[i].start, ls[i].duration, origin)));
      }
    }
    for (const std::string& m : messages) {
      redisAppendCommand(c, "PUBLISH %b %b", channel.data(), channel.size(), m.data(), m.size());
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) return false;
      const reply r(v);
    }
    mutex_lock lock(mtx);
    restored += messages.size();
  }
  return true;
}

bool fleet_link::send(redisContext* c, std::vector<count>& cs, std::deque<outgoing>& os) {
  // Each entry: how many replies it has; for an offence count read, its
  // address.
  struct answer {
    int replies;
    std::string count_of;
  };
  std::vector<answer> expected;
  // A ban over before it could go out (Redis was down for longer) is not
  // sent: the others would refuse it as over.
  const std::int64_t t = wall_seconds();
  os.erase(std::remove_if(os.begin(), os.end(),
                          [t](const outgoing& o) {
                            return o.what == outgoing::kind::ban &&
                                   o.start + fleet_duration(o.seconds) <= t;
                          }),
           os.end());
  for (const outgoing& o : os) {
    const std::string address = firewall_address(o.ip);
    if (address.empty()) continue;
    const std::string key = settings.prefix + "ban:" + address;
    if (o.what == outgoing::kind::count_of) {
      const std::string count_key = settings.prefix + "offence:" + address;
      redisAppendCommand(c, "GET %b", count_key.data(), count_key.size());
      expected.push_back({1, address});
      continue;
    }
    std::string message;
    int replies = 2;
    if (o.what == outgoing::kind::ban) {
      const std::int64_t duration = fleet_duration(o.seconds);
      const std::string value = ban_value(key, o.start, duration);
      const long long left = std::max<std::int64_t>(o.start + duration - wall_seconds(), 1);
      redisAppendCommand(c, "SET %b %b EX %lld", key.data(), key.size(), value.data(), value.size(),
                         left);
      if (o.offence > 0) {
        // The fleet's count, before the message that a host counts by.
        const std::string count_key = settings.prefix + "offence:" + address;
        const std::string count = signed_text(secret, count_key, std::to_string(o.offence));
        redisAppendCommand(c, "SET %b %b EX %lld", count_key.data(), count_key.size(), count.data(),
                           count.size(), left + static_cast<long long>(owner.offence_memory));
        ++replies;
      }
      message = ban_message(address, o.start, duration, origin);
    } else {
      // The lift stays as a tombstone, "TIME", for as long as a ban of it
      // could still be listed: a host that was away or linked again late
      // reads it in its catch-up.
      const std::string tombstone = settings.prefix + "lift:" + address;
      const std::string when = signed_text(secret, tombstone, std::to_string(o.start));
      // A lift by hand is a pardon: the fleet's count goes with it.
      const std::string count_key = settings.prefix + "offence:" + address;
      redisAppendCommand(c, "DEL %b %b", key.data(), key.size(), count_key.data(),
                         count_key.size());
      redisAppendCommand(c, "SET %b %b EX %lld", tombstone.data(), tombstone.size(), when.data(),
                         when.size(),
                         static_cast<long long>(fleet_duration(std::max(o.seconds, ban_seconds))));
      message = lift_message(address, origin);
      replies = 3;
    }
    message = sealed(message);
    redisAppendCommand(c, "PUBLISH %b %b", channel.data(), channel.size(), message.data(),
                       message.size());
    expected.push_back({replies, {}});
  }
  counting.append(c, cs);
  for (const auto& [replies, count_of] : expected) {
    for (int n = 0; n < replies; ++n) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) {
        // The link broke. The bans and lifts go again once it is back (the
        // hosts that had them already skip them); the counts are lost.
        queue.put_back(os, cs.size());
        return false;
      }
      const reply r(v);
      if (!count_of.empty() && r.r->type == REDIS_REPLY_STRING) {
        std::uint32_t offences = 0;
        std::string v = text_of(r.r);
        if (verified(secret, settings.prefix + "offence:" + count_of, v) &&
            read_fleet_offence_value(v, offences)) {
          owner.note_offences(count_of, offences);
        } else {
          refused(settings.prefix + "offence:" + count_of);
        }
      }
    }
  }
  std::size_t answered = 0;
  if (!counting.read(c, answered)) {
    // The counts not answered are lost; the bans and lifts go again.
    queue.put_back(os, cs.size() - answered);
    return false;
  }
  for (const outgoing& o : os) {
    if (o.what == outgoing::kind::lift) lifts.sent(firewall_address(o.ip));
  }
  return true;
}

void fleet_link::send_loop() {
  block_sigpipe();
  redisContext* c = nullptr;
  std::vector<count> cs;  // swapped with `counts`, so both stay allocated
  double backoff = 0.1;
  std::chrono::steady_clock::time_point trying_since{};  // the first failed try's
  for (;;) {
    {
      mutex_lock lock(mtx);
      if (stopping && (c == nullptr || queue.empty())) break;
    }
    if (c == nullptr) {
      std::string why;
      c = connection.open(why);
      if (c == nullptr) {
        went_down(why);
        if (!pause(backoff)) break;
        backoff = next_backoff(backoff, trying_since);
        continue;
      }
      backoff = 0.1;
      trying_since = {};
      {
        mutex_lock lock(mtx);
        sender_up = true;
        resync = true;
        caught_up = false;
      }
    }
    bool read_keys;
    {
      mutex_lock lock(mtx);
      read_keys = resync && listener_up;
      if (read_keys) resync = false;
    }
    std::deque<outgoing> os;
    bool ok = !read_keys || sync(c);
    if (ok && read_keys) {
      {
        mutex_lock lock(mtx);
        caught_up = !resync;  // else the listener subscribed again meanwhile
      }
      went_up();
    }
    std::string lost;
    if (!ok) lost = "the link to Redis at " + connection.server() + " broke: " + c->errstr;
    if (ok) {
      bool wait;
      {
        mutex_lock lock(mtx);
        wait = !stopping && !(resync && listener_up);
      }
      // stop() and a new subscription wake the queue.
      queue.take(cs, os, wait ? 1.0 : 0.0);
      ok = send(c, cs, os);
      if (!ok) lost = "the link to Redis at " + connection.server() + " broke: " + c->errstr;
      // A millisecond to gather the next batch: fewer, larger pipelines, and
      // the callers' threads keep the queue's lock to themselves meanwhile.
      if (ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ok) {
      mutex_lock lock(mtx);
      if (sender_relink) {
        sender_relink = false;
        ok = false;
        lost = "the sentinels switched the master " + connection.master();
      }
    }
    if (!ok) {
      redisFree(c);
      c = nullptr;
      {
        mutex_lock lock(mtx);
        sender_up = false;
      }
      went_down(lost);
    }
  }
  if (c != nullptr) redisFree(c);
}

void fleet_link::listen_loop() {
  block_sigpipe();
  double backoff = 0.1;
  std::chrono::steady_clock::time_point trying_since{};  // the first failed try's
  for (;;) {
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    std::string why;
    redisContext* c = connection.open(why);
    bool subscribed = false;
    if (c != nullptr) {
      const reply r(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
      subscribed = r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY;
      if (!subscribed) why = "Redis at " + connection.server() + " refused SUBSCRIBE: " + c->errstr;
    }
    if (!subscribed) {
      if (c != nullptr) redisFree(c);
      went_down(why);
      if (!pause(backoff)) break;
      backoff = next_backoff(backoff, trying_since);
      continue;
    }
    backoff = 0.1;
    trying_since = {};
    const timeval forever{0, 0};
    redisSetTimeout(c, forever);  // stop() shuts the socket down instead
    {
      mutex_lock lock(mtx);
      if (stopping) {
        redisFree(c);
        break;
      }
      listen_fd = c->fd;
      listener_up = true;
      resync = true;  // what was published before the subscription
      caught_up = false;
    }
    queue.wake();
    for (;;) {
      void* v = nullptr;
      if (redisGetReplyFromReader(c, &v) != REDIS_OK) {
        why = "the link to Redis at " + connection.server() + " broke: " + c->errstr;
        break;
      }
      if (v == nullptr) {
        // What is buffered now is one message not whole yet: past the
        // bound it is never kept, and the link is made again past it.
        if (c->reader->len - c->reader->pos > fleet_message_most + 64) {
          refused("a message of more than " + std::to_string(fleet_message_most) + " bytes");
          why = "a message of more than " + std::to_string(fleet_message_most) +
                " bytes from Redis at " + connection.server() + ": linked again";
          break;
        }
        if (redisBufferRead(c) != REDIS_OK) {
          why = "the link to Redis at " + connection.server() + " broke: " + c->errstr;
          break;
        }
        continue;
      }
      const reply r(v);
      if (r.r->type == REDIS_REPLY_ARRAY && r.r->elements == 3 &&
          r.r->element[0]->type == REDIS_REPLY_STRING && text_of(r.r->element[0]) == "message" &&
          r.r->element[2]->type == REDIS_REPLY_STRING) {
        handle(text_of(r.r->element[2]));
      }
    }
    {
      mutex_lock lock(mtx);
      listen_fd = -1;
      listener_up = false;
    }
    redisFree(c);
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    went_down(why);
  }
}

void fleet_link::relink() {
  {
    mutex_lock lock(mtx);
    ++switches_heard;
    sender_relink = true;
    if (listen_fd >= 0) ::shutdown(listen_fd, SHUT_RDWR);
  }
  stop_signal.notify_all();
  queue.wake();
}

void fleet_link::watch_loop() {
  block_sigpipe();
  const std::string heard_name = connection.master() + " ";
  double backoff = 0.1;
  std::chrono::steady_clock::time_point trying_since{};  // the first failed try's
  for (;;) {
    {
      mutex_lock lock(mtx);
      if (stopping) break;
    }
    std::string why;
    redisContext* c = connection.open_sentinel(why);
    bool subscribed = false;
    if (c != nullptr) {
      const reply r(redisCommand(c, "SUBSCRIBE +switch-master"));
      subscribed = r.r != nullptr && r.r->type == REDIS_REPLY_ARRAY;
    }
    if (!subscribed) {
      if (c != nullptr) redisFree(c);
      if (!pause(backoff)) break;
      backoff = next_backoff(backoff, trying_since);
      continue;
    }
    backoff = 0.1;
    trying_since = {};
    const timeval forever{0, 0};
    redisSetTimeout(c, forever);  // stop() shuts the socket down instead
    {
      mutex_lock lock(mtx);
      if (stopping) {
        redisFree(c);
        break;
      }
      watch_fd = c->fd;
    }
    for (;;) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) break;
      const reply r(v);
      // "+switch-master NAME OLD_IP OLD_PORT NEW_IP NEW_PORT"
      if (r.r->type == REDIS_REPLY_ARRAY && r.r->elements == 3 &&
          r.r->element[2]->type == REDIS_REPLY_STRING &&
          text_of(r.r->element[2]).rfind(heard_name, 0) == 0) {
        relink();
      }
    }
    {
      mutex_lock lock(mtx);
      watch_fd = -1;
    }
    redisFree(c);
  }
}

}  // namespace internal
}  // namespace vornik
