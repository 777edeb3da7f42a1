// The manager's link to the fleet's Redis, through hiredis: its making and
// its stop, what the manager queues, the link's state and health, and the
// checks and application of the fleet's messages and keys, which both
// threads use. The sending thread is in fleet_link_sender.cpp, the
// listening thread and the sentinels' watcher in fleet_link_listener.cpp.
// Built with hiredis alone (fleet_absent.cpp stands in for it without).
#include <hiredis/hiredis.h>
#include <sys/socket.h>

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
      const redis_reply r(redisCommand(c, "SCAN %b MATCH %b COUNT 1000", cursor.data(),
                                       cursor.size(), pattern.data(), pattern.size()));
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
      const redis_reply r(v);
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

}  // namespace internal
}  // namespace vornik
