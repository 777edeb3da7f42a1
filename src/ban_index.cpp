// The ban index: one count per text, and per rule address for the texts
// spelled otherwise than their rule; banned networks as bytes.
#include "ban_index.hpp"

#include <algorithm>
#include <mutex>

namespace vornik {
namespace internal {
// Masks the address to each prefix length in use and looks up the result, so the cost grows with
// the number of distinct lengths, not of banned networks.
bool ban_index::covered_locked(const net& address) const {
  const bool v4 = address.v4();
  for (const length_count& l : network_lengths) {
    // Without this check ::/0 would match every IPv4 address too, since both families share the
    // same 128 bits.
    if (l.v4 != v4) continue;
    if (networks.contains(hashed(prefix_of(address, l.length)))) return true;
  }
  return false;
}

// A network counts every ban of it; an address changes its prefix's count only when
// `first_or_last` is set, so repeated bans of one text count once.
std::uint32_t ban_index::count_bytes(const ban_target& target, int change, bool first_or_last) {
  const net& n = target.value;
  if (target.network) {
    auto length = std::find_if(network_lengths.begin(), network_lengths.end(), [&](const auto& l) {
      return l.length == n.length && l.v4 == n.v4();
    });
    if (change > 0) {
      networks.add(hashed(n));
      if (n.v4()) ++v4_networks;
      if (length == network_lengths.end()) {
        network_lengths.push_back({n.length, n.v4(), 1});
      } else {
        ++length->bans;
      }
      // Pairs with the acquire load in covered(), which skips the lock while this is zero.
      network_bans.fetch_add(1, std::memory_order_release);
    } else if (networks.remove(hashed(n))) {
      if (n.v4()) --v4_networks;
      // Dropping a length with its last ban spares covered_locked() a useless lookup.
      if (length != network_lengths.end() && --length->bans == 0) network_lengths.erase(length);
      network_bans.fetch_sub(1, std::memory_order_release);
    }
    return 0;
  }
  // A translator's address counts toward no prefix: its prefixes are its
  // clients'.
  if (translated(n)) return 0;
  const unsigned length = n.v4() ? ipv4_prefix : ipv6_prefix;
  if (length >= 128) return 0;
  const net prefix = prefix_of(n, length);
  if (change > 0) {
    // With two addresses of a prefix banned, banning one of them again still returns 2.
    std::uint32_t& count = per_prefix[prefix];
    if (first_or_last) ++count;
    return count;
  }
  if (const auto at = per_prefix.find(prefix); at != per_prefix.end() && first_or_last) {
    if (--at->second == 0) per_prefix.erase(at);
  }
  return 0;
}

std::uint32_t ban_index::list(const ban_target& target) {
  writer_lock lock(listed_mtx);
  const bool first = ++listed[target.ip] == 1;
  if (target.address != target.ip) ++spellings[target.address];
  return count_bytes(target, +1, first);
}

void ban_index::list_all(const std::deque<_ban>& bans,
                         const std::function<void(const ban_target&)>& each) {
  writer_lock lock(listed_mtx);
  listed.reserve(listed.size() + bans.size());
  ban_target target;
  for (const _ban& b : bans) {
    const bool first = ++listed[b.ip] == 1;
    // The loaded list holds only what was listed, so each text reads.
    if (!read_target(b.ip, target)) continue;
    // Runs with listed_mtx held for writing, so the callback must not call back into this index.
    each(target);
    if (target.address != b.ip) ++spellings[target.address];
    count_bytes(target, +1, first);
  }
}

void ban_index::unlist(const std::string& ip) {
  ban_target target;
  const bool read = read_target(ip, target);
  writer_lock lock(listed_mtx);
  bool last = false;
  // For a text that has no entry `last` stays false, which leaves the prefix count alone.
  if (const auto own = listed.find(ip); own != listed.end() && --own->second == 0) {
    listed.erase(own);
    last = true;
  }
  if (!read) return;
  count_bytes(target, -1, last);
  if (target.address == ip) return;
  if (const auto other = spellings.find(target.address);
      other != spellings.end() && --other->second == 0) {
    spellings.erase(other);
  }
}

// The two tables never count the same ban twice: 2001:db8::1 banned once so and once as
// 2001:DB8::1 gives 1 + 1 = 2.
std::uint32_t ban_index::rule_users(const std::string& address) const {
  reader_lock lock(listed_mtx);
  std::uint32_t users = 0;
  if (const auto own = listed.find(address); own != listed.end()) users += own->second;
  if (const auto other = spellings.find(address); other != spellings.end()) users += other->second;
  return users;
}

}  // namespace internal
}  // namespace vornik
