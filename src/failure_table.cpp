// The failure table: a window opens at a record's first failure and holds
// its count until the limit is reached or the window is over. Each shard
// keeps its records in the order their windows began, so the windows that
// are over are at its front and the oldest window is the one that makes
// room when the shard is full.
#include "failure_table.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>
#include <vector>

namespace vornik {
namespace internal {
namespace {

// Records ended under one hold of a shard's lock: a few microseconds of
// work; their memory is given back after the lock is let go.
constexpr std::size_t ended_together = 4;

// The oldest records of a full shard among which the weakest makes room.
constexpr std::size_t looked_at = 8;

unsigned widest_of(const failure_limits& limits, bool v4) {
  if (v4) return limits.ipv4_prefix;
  unsigned widest = limits.ipv6_prefix;
  if (widest >= 128) return 128;
  for (const failure_limits::level& l : limits.wider) {
    if (l.length != 0 && l.length < widest) widest = l.length;
  }
  return widest;
}

}  // namespace

failure_table::failure_table(const failure_limits& limits, const hash_key& key)
    : limits(limits),
      widest_v4(widest_of(limits, true)),
      widest_v6(widest_of(limits, false)),
      most_per_shard(limits.most_records / shard_count > 0 ? limits.most_records / shard_count : 1),
      hash{key} {
  // Buckets for a full shard from the start: a rehash of a large shard
  // under its lock would stall the failures that wait for it.
  for (shard& s : shards) s.records.reserve(most_per_shard + 1);
}

failure_table::shard& failure_table::shard_of(const hashed& widest) {
  // The high bits, which the table's buckets do not use.
  return shards[(widest.hash >> 56) % shard_count];
}

failure_table::shard& failure_table::shard_for(const hashed& key) {
  const unsigned widest = key.key.v4() ? widest_v4 : widest_v6;
  if (widest >= key.key.length) return shard_of(key);
  return shard_of(hashed_of(prefix_of(key.key, widest)));
}

std::uint32_t failure_table::limit_of(const net& key) const {
  std::uint32_t limit = limits.limit;
  if (key.length < 128) {
    limit = limits.prefix_limit;
    if (!key.v4()) {
      for (const failure_limits::level& l : limits.wider) {
        if (l.length != 0 && l.length == key.length && l.length != limits.ipv6_prefix) {
          limit = l.limit;
        }
      }
    }
  }
  return std::max<std::uint32_t>(limit, 1);
}

bool failure_table::weaker(const node& a, const node& b, std::int64_t now) const {
  const record& ra = a.second;
  const record& rb = b.second;
  const auto interval = static_cast<std::int64_t>(limits.interval);
  const bool a_over = now - ra.start >= interval, b_over = now - rb.start >= interval;
  if (a_over != b_over) return a_over;
  // Nearness to its own limit: a /48 at 40 of 2,000 is weaker than an
  // address at 4 of 5, so that a flood's prefix records, which gather many
  // failures far from their limits, never push out a peer one failure short
  // of its ban.
  const std::uint64_t a_near = std::uint64_t{ra.count} * limit_of(b.first.key);
  const std::uint64_t b_near = std::uint64_t{rb.count} * limit_of(a.first.key);
  if (a_near != b_near) return a_near < b_near;
  return ra.start < rb.start;
}

void failure_table::make_room(shard& s, node* n, std::int64_t now) {
  node* victim = nullptr;
  const std::size_t bucket = s.records.bucket(n->first);
  if (s.records.bucket_size(bucket) > most_in_bucket) {
    for (auto at = s.records.begin(bucket); at != s.records.end(bucket); ++at) {
      node* other = &*at;
      if (other != n && (victim == nullptr || weaker(*other, *victim, now))) {
        victim = other;
      }
    }
  } else if (s.records.size() > most_per_shard) {
    node* other = s.oldest;
    for (std::size_t i = 0; i < looked_at && other != nullptr; ++i, other = other->second.newer) {
      if (other != n && (victim == nullptr || weaker(*other, *victim, now))) {
        victim = other;
      }
    }
  }
  if (victim == nullptr) return;
  erase(s, victim);
  evictions.fetch_add(1, std::memory_order_relaxed);
}

void failure_table::link_newest(shard& s, node* n) {
  n->second.older = s.newest;
  n->second.newer = nullptr;
  if (s.newest != nullptr) s.newest->second.newer = n;
  s.newest = n;
  if (s.oldest == nullptr) s.oldest = n;
}

void failure_table::unlink(shard& s, node* n) {
  record& r = n->second;
  (r.older != nullptr ? r.older->second.newer : s.oldest) = r.newer;
  (r.newer != nullptr ? r.newer->second.older : s.newest) = r.older;
}

void failure_table::erase(shard& s, node* n) {
  unlink(s, n);
  const hashed key = n->first;
  s.records.erase(key);
}

bool failure_table::count_in(shard& s, const hashed& key, std::uint32_t limit, std::int64_t now) {
  const auto [at, added] = s.records.try_emplace(key);
  node* n = &*at;
  record& r = n->second;
  if (key.key.length == 128) {  // an address's, not a prefix's
    s.failures.store(s.failures.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (added || now - r.start >= static_cast<std::int64_t>(limits.interval)) {
    // A new window, the newest of the shard.
    if (!added) unlink(s, n);
    link_newest(s, n);
    r.start = now;
    r.count = 1;
    if (added) make_room(s, n, now);
    note_size(s);
    return false;
  }
  if (++r.count < limit) return false;
  erase(s, n);
  note_size(s);
  return true;
}

failure_table::reached failure_table::count(const net& address) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The address and its counted prefixes, narrowest first, each with its
  // limit; the widest one's hash picks the shard.
  struct counted {
    hashed key;
    std::uint32_t limit;
  };
  std::array<counted, 2 + std::tuple_size<decltype(limits.wider)>::value> keys;
  std::size_t n = 0;
  keys[n++] = {hashed_of(address), limits.limit};
  const bool v4 = address.v4();
  const unsigned length = v4 ? limits.ipv4_prefix : limits.ipv6_prefix;
  if (length < 128) {
    keys[n++] = {hashed_of(prefix_of(address, length)), limits.prefix_limit};
    if (!v4) {
      for (const failure_limits::level& l : limits.wider) {
        if (l.length != 0) keys[n++] = {hashed_of(prefix_of(address, l.length)), l.limit};
      }
    }
  }
  std::size_t widest = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (keys[i].key.key.length < keys[widest].key.key.length) widest = i;
  }
  shard& s = shard_of(keys[widest].key);
  reached r;
  // The sweep holds a shard for a few microseconds at a time.
  mutex_lock lock(s.mtx, mutex_lock::soon_t{});
  r.address = count_in(s, keys[0].key, keys[0].limit, now);
  // A wider prefix that reached its limit replaces a narrower one in the
  // answer.
  for (std::size_t i = 1; i < n; ++i) {
    if (count_in(s, keys[i].key, keys[i].limit, now)) {
      r.prefix = true;
      r.network = keys[i].key.key;
    }
  }
  return r;
}

failure_table::reached failure_table::count_address(const net& address) {
  const hashed key = hashed_of(address);
  shard& s = shard_for(key);
  reached r;
  mutex_lock lock(s.mtx, mutex_lock::soon_t{});
  r.address = count_in(s, key, limits.limit, static_cast<std::int64_t>(std::time(nullptr)));
  return r;
}

bool failure_table::forget(const net& address) {
  const hashed key = hashed_of(address);
  shard& s = shard_for(key);
  mutex_lock lock(s.mtx);
  const auto at = s.records.find(key);
  if (at == s.records.end()) return false;
  erase(s, &*at);
  note_size(s);
  return true;
}

void failure_table::end_windows() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const auto over = [&](const node* n) {
    return n != nullptr && now - n->second.start >= static_cast<std::int64_t>(limits.interval);
  };
  // A slice of each shard in turn: a mutex is not fair, so a failure waiting
  // for a shard that the sweep took again at once could wait for its whole
  // walk; meanwhile the sweep is at the other shards.
  std::array<bool, shard_count> more;
  more.fill(true);
  std::vector<table::node_type> ended;
  ended.reserve(ended_together);
  for (bool any = true; any;) {
    any = false;
    for (std::size_t i = 0; i < shard_count; ++i) {
      if (!more[i]) continue;
      shard& s = shards[i];
      {
        mutex_lock lock(s.mtx);
        for (std::size_t n = 0; n < ended_together && over(s.oldest); ++n) {
          node* oldest = s.oldest;
          unlink(s, oldest);
          ended.push_back(s.records.extract(oldest->first));
        }
        more[i] = over(s.oldest);
        note_size(s);
      }
      ended.clear();
      any = any || more[i];
    }
  }
}

std::size_t failure_table::size() const {
  std::size_t total = 0;
  for (const shard& s : shards) total += s.held.load(std::memory_order_relaxed);
  return total;
}

std::size_t failure_table::longest_bucket() const {
  std::size_t longest = 0;
  for (const shard& s : shards) {
    mutex_lock lock(s.mtx);
    for (std::size_t b = 0; b < s.records.bucket_count(); ++b) {
      longest = std::max(longest, s.records.bucket_size(b));
    }
  }
  return longest;
}

std::uint64_t failure_table::failures() const {
  std::uint64_t total = 0;
  for (const shard& s : shards) total += s.failures.load(std::memory_order_relaxed);
  return total;
}

}  // namespace internal
}  // namespace vornik
