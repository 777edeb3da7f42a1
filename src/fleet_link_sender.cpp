// The fleet link's sending thread: one connection to Redis, on which it
// counts failures with INCR and EXPIRE NX, stores bans with SET EX and
// publishes them, deletes and publishes lifts, all pipelined; and after each
// (re)subscription reads every ban key, writes again the keys Redis lost and
// takes the offence counts. It takes the link's mtx only to note the link's
// state, and never holds it while Redis or the manager is called.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fleet.hpp"
#include "fleet_link.hpp"
#include "redis_reply.hpp"
#include "system_calls.hpp"

namespace vornik {
namespace internal {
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
      const redis_reply r(v);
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
      const redis_reply r(v);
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
      const redis_reply r(v);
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

}  // namespace internal
}  // namespace vornik
