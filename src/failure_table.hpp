// The failure table: one record per address with failures in its current
// window, and one per network prefix when prefixes are counted. Not
// installed.
#ifndef FENLOCK_SRC_FAILURE_TABLE_HPP
#define FENLOCK_SRC_FAILURE_TABLE_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "address.hpp"
#include "locks.hpp"

namespace vornik {
namespace internal {

// How the table counts.
struct failure_limits {
  std::uint32_t limit = 5;             // the failure of an address that bans (0 and 1: the second)
  std::uint32_t prefix_limit = 20;     // the failure of a prefix that bans it
  std::uint32_t interval = 600;        // a window's length in seconds from its first failure
  std::size_t most_records = 1000000;  // past this, the oldest windows make room
  unsigned ipv4_prefix = 128;          // the prefix counted for an IPv4 address, in the
                                       // 128 bits of its mapped form; 128: none
  unsigned ipv6_prefix = 128;          // the same for an IPv6 address
  // Wider IPv6 prefixes counted beside ipv6_prefix, each with its limit;
  // a length of 0 counts none.
  struct level {
    unsigned length = 0;
    std::uint32_t limit = 0;
  };
  std::array<level, 2> wider{};
};

// Counts failures per address and prefix and tells when one reaches its
// limit. Any number of threads may call it at once. Its records are spread
// over shards by the hash of the widest prefix counted for them, so that an
// address and its prefixes share one shard and one hold of its lock counts
// them all; each shard's lock guards its records and is held for table work
// only, never while anything else is called; no call holds two.
class failure_table {
 public:
  // `key` keys the records' hash: the process's own, drawn at random, unless
  // a test gives its own.
  explicit failure_table(const failure_limits& limits, const hash_key& key = hash_key::process());

  // What a failure reached: the address's limit, a prefix's, or both.
  // `network` is the prefix when one reached its limit, the widest if
  // several did.
  struct reached {
    bool address = false;
    bool prefix = false;
    net network;
  };

  // Counts one failure of `address` and of its prefixes. A record that
  // reached its limit is forgotten; the caller decides the ban.
  reached count(const net& address);

  // Counts one failure of `address` alone, for no prefix.
  reached count_address(const net& address);

  // Forgets the record of `key`, an address or a prefix; true if there was
  // one.
  bool forget(const net& key);

  // Forgets every record whose window is over, a few at a time under each
  // lock, so that a failure never waits long for it.
  void end_windows();

  // How many windows were forgotten before their end to make room, in a
  // full shard or in a bucket at its bound.
  std::uint64_t evicted() const { return evictions.load(std::memory_order_relaxed); }

  // How many records the table holds.
  std::size_t size() const;

  // How many failures of addresses it counted so far.
  std::uint64_t failures() const;

  // The most records that share one bucket of a shard now. Takes each
  // shard's lock in turn; for tests and benchmarks.
  std::size_t longest_bucket() const;

  // The most records one bucket holds: past it, the bucket's weakest record
  // makes room, as in a full shard.
  static constexpr std::size_t most_in_bucket = 16;

 private:
  // A record's key with its hash, computed once for the shard and the
  // bucket both.
  using hashed = hashed_net;
  struct record;
  using node = std::pair<const hashed, record>;
  struct record {
    std::int64_t start = 0;
    std::uint32_t count = 0;
    node* older = nullptr;  // the records in the order their windows began
    node* newer = nullptr;
  };
  using table = std::unordered_map<hashed, record, stored_hash>;
  struct shard {
    mutable mutex mtx;
    table records GUARDED_BY(mtx);
    node* oldest GUARDED_BY(mtx) = nullptr;
    node* newest GUARDED_BY(mtx) = nullptr;
    // Written under mtx, read without it (health() waits for no failure):
    // the failures of addresses counted here, and the records' number.
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::size_t> held{0};
  };
  static constexpr std::size_t shard_count = 16;

  hashed hashed_of(const net& key) const { return hashed{key, hash(key)}; }
  // The shard of a record whose widest counted prefix hashed as `widest`.
  shard& shard_of(const hashed& widest);
  // The shard of `key`'s record, an address's or a prefix's.
  shard& shard_for(const hashed& key);
  // Counts a failure of `key` against `limit` at `now`; true at the limit.
  bool count_in(shard& s, const hashed& key, std::uint32_t limit, std::int64_t now) REQUIRES(s.mtx);
  // Takes `n` out of the shard's order, or out of the order and the table.
  static void unlink(shard& s, node* n) REQUIRES(s.mtx);
  static void erase(shard& s, node* n) REQUIRES(s.mtx);
  static void link_newest(shard& s, node* n) REQUIRES(s.mtx);
  // Forgets the weakest of the shard's oldest records to make room for `n`,
  // or the weakest of `n`'s bucket if that bucket is past its bound: a
  // window that is over first, then the one farthest from its own limit
  // (its failures over its limit), then the oldest, so that a flood of
  // single failures, or its prefixes' records, never pushes out a peer
  // close to its limit.
  void make_room(shard& s, node* n, std::int64_t now) REQUIRES(s.mtx);
  bool weaker(const node& a, const node& b, std::int64_t now) const;
  // The limit of the record of `key`, an address or a counted prefix; 1 at
  // least.
  std::uint32_t limit_of(const net& key) const;
  // Notes the number of records after a change.
  static void note_size(shard& s) REQUIRES(s.mtx) {
    s.held.store(s.records.size(), std::memory_order_relaxed);
  }

  const failure_limits limits;
  const unsigned widest_v4;  // the widest prefix counted, 128 for none
  const unsigned widest_v6;
  const std::size_t most_per_shard;
  const net_hash hash;
  std::array<shard, shard_count> shards;
  std::atomic<std::uint64_t> evictions{0};
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FAILURE_TABLE_HPP
