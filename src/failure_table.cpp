// The failure table: a window opens at a record's first failure and holds
// its count until the limit is reached or the window is over. Each shard
// keeps its records in the order their windows began, so the windows that
// are over are at its front and the oldest window is the one that makes
// room when the shard is full.
#include "failure_table.hpp"

#include <ctime>
#include <vector>

#include "lock_soon.hpp"

namespace vornik {
namespace internal {
namespace {

// Records ended under one hold of a shard's lock: a few microseconds of
// work; their memory is given back after the lock is let go.
constexpr std::size_t ended_together = 4;

}  // namespace

failure_table::failure_table(const failure_limits& limits)
    : limits(limits),
      most_per_shard(limits.most_records / shard_count > 0 ? limits.most_records / shard_count
                                                           : 1) {
  // Buckets for a full shard from the start: a rehash of a large shard
  // under its lock would stall the failures that wait for it.
  for (shard& s : shards) s.records.reserve(most_per_shard + 1);
}

failure_table::shard& failure_table::shard_of(const net& key) {
  // The high bits, which the table's buckets do not use.
  return shards[(net_hash()(key) >> 56) % shard_count];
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
  const net key = n->first;
  s.records.erase(key);
}

bool failure_table::count_in(const net& key, std::uint32_t limit, std::int64_t now) {
  shard& s = shard_of(key);
  // The sweep holds a shard for a few microseconds at a time.
  lock_soon(s.mtx);
  std::lock_guard<std::mutex> lock(s.mtx, std::adopt_lock);
  const auto [at, added] = s.records.try_emplace(key);
  node* n = &*at;
  record& r = n->second;
  if (key.length == 128) {  // an address's, not a prefix's
    s.failures.store(s.failures.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (added || now - r.start >= static_cast<std::int64_t>(limits.interval)) {
    // A new window, the newest of the shard.
    if (added) {
      if (s.records.size() > most_per_shard) {
        erase(s, s.oldest);
        evictions.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      unlink(s, n);
    }
    link_newest(s, n);
    r.start = now;
    r.count = 1;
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
  reached r;
  r.address = count_in(address, limits.limit, now);
  const unsigned length = address.v4() ? limits.ipv4_prefix : limits.ipv6_prefix;
  if (length < 128) {
    const net prefix = prefix_of(address, length);
    if (count_in(prefix, limits.prefix_limit, now)) {
      r.prefix = true;
      r.network = prefix;
    }
  }
  return r;
}

bool failure_table::forget(const net& key) {
  shard& s = shard_of(key);
  std::lock_guard<std::mutex> lock(s.mtx);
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
        std::lock_guard<std::mutex> lock(s.mtx);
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

std::uint64_t failure_table::failures() const {
  std::uint64_t total = 0;
  for (const shard& s : shards) total += s.failures.load(std::memory_order_relaxed);
  return total;
}

}  // namespace internal
}  // namespace vornik
