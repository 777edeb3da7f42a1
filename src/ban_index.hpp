// The ban index: which texts are banned, read by is_banned, and how many
// bans need each firewall rule. Not installed.
#ifndef FENLOCK_SRC_BAN_INDEX_HPP
#define FENLOCK_SRC_BAN_INDEX_HPP

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address.hpp"
#include "ban_target.hpp"
#include "fenlock/records.hpp"
#include "locks.hpp"
#include "network_table.hpp"

namespace vornik {
namespace internal {

// For each address text, how many listed bans and bans still to be carried
// out it has; a rule's users are counted under its own text, and under
// `spellings` for texts that name it otherwise (another spelling of an IPv6
// address, a v4-mapped address), which are rare. Banned networks are also
// kept as bytes, for the addresses they hold, and banned addresses are
// counted per prefix, for widening. Any number of threads may call it at
// once; its one lock, listed_mtx, guards every table, is shared by readers
// and is never held while anything else is called.
class ban_index {
 public:
  // `ipv4_prefix`, `ipv6_prefix`: the prefixes banned addresses are counted
  // in, in the 128 bits of an address's mapped form; 128: none.
  ban_index(unsigned ipv4_prefix, unsigned ipv6_prefix)
      : ipv4_prefix(ipv4_prefix), ipv6_prefix(ipv6_prefix) {}

  // Whether `ip`, as given, has a ban.
  bool contains(const std::string& ip) const {
    reader_lock lock(listed_mtx);
    return listed.find(ip) != listed.end();
  }

  // Whether `ip`, as given, has a ban, or is an address in a banned network.
  // Defined here: is_banned asks it on every request.
  bool holds(const std::string& ip) const {
    reader_lock lock(listed_mtx);
    if (listed.find(ip) != listed.end()) return true;
    if (networks.empty()) return false;
    // A text without a colon is IPv4 or no address: no need to read it
    // while no IPv4 network is banned.
    if (v4_networks == 0 && ip.find(':') == std::string::npos) return false;
    net address;
    return read_address(ip, address) && covered_locked(address);
  }

  // Whether a banned network holds `address`; takes no lock while no
  // network is banned.
  bool covered(const net& address) const {
    if (network_bans.load(std::memory_order_acquire) == 0) return false;
    reader_lock lock(listed_mtx);
    return covered_locked(address);
  }

  // Counts one ban of `target` in, or out. list() answers, for an address,
  // how many distinct addresses of its prefix are banned now (0 when its
  // prefix is not counted). unlist() reads its text before the lock is taken.
  std::uint32_t list(const ban_target& target);

  // Counts in each of `bans`, the list a start loaded, and shows `each`
  // the target of each one as it is read.
  void list_all(const std::deque<_ban>& bans, const std::function<void(const ban_target&)>& each);
  void unlist(const std::string& ip);

  // How many bans need the rule that names `address` (firewall_address()).
  std::uint32_t rule_users(const std::string& address) const;

 private:
  bool covered_locked(const net& address) const REQUIRES_SHARED(listed_mtx);
  // The changes of one ban of `target` in (+1) or out (-1) to the tables of
  // bytes; list's answer.
  std::uint32_t count_bytes(const ban_target& target, int change, bool first_or_last)
      REQUIRES(listed_mtx);

  const unsigned ipv4_prefix;
  const unsigned ipv6_prefix;

  mutable shared_mutex listed_mtx;
  // On a cache line of its own, away from the lock that every reader writes:
  // with the two side by side, is_banned on 8 threads took about a fifth
  // longer.
  alignas(64) std::unordered_map<std::string, std::uint32_t, text_hash> listed
      GUARDED_BY(listed_mtx);
  std::unordered_map<std::string, std::uint32_t, text_hash> spellings GUARDED_BY(listed_mtx);
  // Banned networks, with their bans' count, and the prefix lengths among
  // them with theirs: a few at most.
  network_table networks GUARDED_BY(listed_mtx);
  hashed_net hashed(const net& n) const { return hashed_net{n, hash(n)}; }
  const net_hash hash;  // the process's key
  struct length_count {
    unsigned length;
    bool v4;
    std::uint32_t bans;
  };
  std::vector<length_count> network_lengths GUARDED_BY(listed_mtx);
  std::size_t v4_networks GUARDED_BY(listed_mtx) = 0;
  std::atomic<std::size_t> network_bans{0};  // written under listed_mtx
  // Distinct banned addresses per counted prefix.
  std::unordered_map<net, std::uint32_t, net_hash> per_prefix GUARDED_BY(listed_mtx);
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_INDEX_HPP
