// The fleet's shared count through Redis: INCR and EXPIRE NX pipelined, and
// the ban decided by the host whose count reaches the limit. Built with
// hiredis alone.
#include "fleet_counting.hpp"

#include <hiredis/hiredis.h>

#include "address.hpp"
#include "redis_reply.hpp"

namespace vornik {
namespace internal {

fleet_counting::fleet_counting(const fleet_calls& o, const std::string& k, std::uint32_t l,
                               std::uint32_t p, std::uint32_t w)
    : owner(o), key_prefix(k), limit(l), prefix_limit(p), window_seconds(w) {}

// `appended` gets its entries in the order of the commands, and read() matches replies to entries
// by that order alone, so the two must change together.
void fleet_counting::append(redisContext* c, const std::vector<fleet_queue::count>& cs) {
  appended.clear();
  for (const fleet_queue::count& f : cs) {
    ban_target target;
    if (!read_target(f.ip(), target)) continue;
    const std::string key = key_prefix + "fail:" + target.address;
    redisAppendCommand(c, "INCR %b", key.data(), key.size());
    // NX sets an expiry only where the key has none, so later failures do not prolong the window:
    // with 600 seconds, failures at 0 and 500 both go at 600.
    redisAppendCommand(c, "EXPIRE %b %u NX", key.data(), key.size(), window_seconds);
    std::string prefix = owner.counted_prefix(target);
    // With a prefix to follow, the address's pair is not the last, so read() takes the count as
    // answered only after both pairs.
    appended.push_back({target, {}, prefix.empty()});
    if (prefix.empty()) continue;
    const std::string prefix_key = key_prefix + "fail:" + prefix;
    redisAppendCommand(c, "INCR %b", prefix_key.data(), prefix_key.size());
    redisAppendCommand(c, "EXPIRE %b %u NX", prefix_key.data(), prefix_key.size(), window_seconds);
    appended.push_back({{}, std::move(prefix), true});
  }
}

bool fleet_counting::read(redisContext* c, std::size_t& answered) {
  answered = 0;
  for (const pending& p : appended) {
    long long counted = 0;
    // EXPIRE's reply is unused but must be read, or the next entry would take it for its count. An
    // INCR that fails leaves 0, which reaches no limit, as the link passes limits of at least 2.
    for (int n = 0; n < 2; ++n) {
      void* v = nullptr;
      if (redisGetReply(c, &v) != REDIS_OK) return false;
      const redis_reply r(v);
      if (n == 0 && r.r->type == REDIS_REPLY_INTEGER) counted = r.r->integer;
    }
    if (p.last) ++answered;
    if (!p.prefix.empty()) {
      // Equality, not "at least": with a limit of 5, the INCR answered 5 decides and the one
      // answered 6 does not.
      if (counted == static_cast<long long>(prefix_limit) && !owner.is_banned(p.prefix)) {
        net network;
        if (read_network(p.prefix, network)) {
          owner.forget_failures(network_target(network));
          owner.decide_prefix_ban(network);
        }
      }
    } else if (counted == static_cast<long long>(limit) && !owner.is_banned(p.target.ip)) {
      owner.forget_failures(p.target);
      owner.decide_ban(p.target);
    }
  }
  return true;
}

}  // namespace internal
}  // namespace vornik
