// The ban index: one count per text, and per rule address for the texts
// spelled otherwise than their rule; banned networks as bytes.
#include "ban_index.hpp"

#include <algorithm>
#include <mutex>

#include "firewall.hpp"

namespace vornik {
namespace internal {
namespace {

// True when `ip`, if it is an address at all, is spelled as its rule names
// it; otherwise `address` is set to the rule's address. A text without a
// colon or slash is an IPv4 address as it stands or no address, so it needs
// no conversion.
bool rule_spelling(const std::string& ip, std::string& address) {
  if (ip.find_first_of(":/") == std::string::npos) return true;
  address = firewall_address(ip);
  return address.empty() || address == ip;
}

}  // namespace

bool ban_index::covered_locked(const net& address) const {
  const bool v4 = address.v4();
  for (const length_count& l : network_lengths) {
    if (l.v4 != v4) continue;
    const net prefix = prefix_of(address, l.length);
    if (network_filter[filter_slot(prefix)] > 0 && networks.count(prefix) > 0) return true;
  }
  return false;
}

ban_index::read_text ban_index::read_ban(const std::string& ip) {
  read_text t;
  if (ip.find('/') != std::string::npos) {
    t.network = read_network(ip, t.n);
  } else {
    t.address = read_address(ip, t.n);
  }
  return t;
}

std::uint32_t ban_index::count_bytes(const read_text& text, int change, bool first_or_last) {
  const net& n = text.n;
  if (text.network) {
    auto length = std::find_if(network_lengths.begin(), network_lengths.end(), [&](const auto& l) {
      return l.length == n.length && l.v4 == n.v4();
    });
    if (change > 0) {
      if (++networks[n] == 1) ++network_filter[filter_slot(n)];
      if (n.v4()) ++v4_networks;
      if (length == network_lengths.end()) {
        network_lengths.push_back({n.length, n.v4(), 1});
      } else {
        ++length->bans;
      }
      network_bans.fetch_add(1, std::memory_order_release);
    } else if (const auto at = networks.find(n); at != networks.end()) {
      if (--at->second == 0) {
        networks.erase(at);
        --network_filter[filter_slot(n)];
      }
      if (n.v4()) --v4_networks;
      if (length != network_lengths.end() && --length->bans == 0) network_lengths.erase(length);
      network_bans.fetch_sub(1, std::memory_order_release);
    }
    return 0;
  }
  // A translator's address counts toward no prefix: its prefixes are its
  // clients'.
  if (!text.address || translated(n)) return 0;
  const unsigned length = n.v4() ? ipv4_prefix : ipv6_prefix;
  if (length >= 128) return 0;
  const net prefix = prefix_of(n, length);
  if (change > 0) {
    std::uint32_t& count = per_prefix[prefix];
    if (first_or_last) ++count;
    return count;
  }
  if (const auto at = per_prefix.find(prefix); at != per_prefix.end() && first_or_last) {
    if (--at->second == 0) per_prefix.erase(at);
  }
  return 0;
}

std::uint32_t ban_index::list(const std::string& ip, const std::string& address) {
  const bool same = address.empty() || address == ip;
  const read_text text = read_ban(ip);
  std::unique_lock<std::shared_mutex> lock(listed_mtx);
  const bool first = ++listed[ip] == 1;
  if (!same) ++spellings[address];
  return count_bytes(text, +1, first);
}

void ban_index::list_all(const std::deque<_ban>& bans) {
  std::unique_lock<std::shared_mutex> lock(listed_mtx);
  listed.reserve(listed.size() + bans.size());
  std::string address;
  for (const _ban& b : bans) {
    const bool first = ++listed[b.ip] == 1;
    if (!rule_spelling(b.ip, address)) ++spellings[address];
    count_bytes(read_ban(b.ip), +1, first);
  }
}

void ban_index::unlist(const std::string& ip) {
  std::string address;
  const bool same = rule_spelling(ip, address);
  const read_text text = read_ban(ip);
  std::unique_lock<std::shared_mutex> lock(listed_mtx);
  bool last = false;
  if (const auto own = listed.find(ip); own != listed.end() && --own->second == 0) {
    listed.erase(own);
    last = true;
  }
  count_bytes(text, -1, last);
  if (same) return;
  if (const auto other = spellings.find(address);
      other != spellings.end() && --other->second == 0) {
    spellings.erase(other);
  }
}

std::uint32_t ban_index::rule_users(const std::string& address) const {
  std::shared_lock<std::shared_mutex> lock(listed_mtx);
  std::uint32_t users = 0;
  if (const auto own = listed.find(address); own != listed.end()) users += own->second;
  if (const auto other = spellings.find(address); other != spellings.end()) users += other->second;
  return users;
}

}  // namespace internal
}  // namespace vornik
