// The ban index: which texts are banned, read by is_banned, and how many
// bans need each firewall rule. Not installed.
#ifndef FENLOCK_SRC_BAN_INDEX_HPP
#define FENLOCK_SRC_BAN_INDEX_HPP

#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// For each address text, how many listed bans and bans still to be carried
// out it has; a rule's users are counted under its own text, and under
// `spellings` for texts that name it otherwise (another spelling of an IPv6
// address, a v4-mapped address), which are rare. Any number of threads may
// call it at once; its one lock, listed_mtx, guards both tables, is shared by
// readers and is never held while anything else is called.
class ban_index {
 public:
  // Whether `ip`, as given, has a ban. Defined here: is_banned asks it on
  // every request.
  bool contains(const std::string& ip) const {
    std::shared_lock<std::shared_mutex> lock(listed_mtx);
    return listed.find(ip) != listed.end();
  }

  // Counts one ban of `ip` in, or out.
  void list(const std::string& ip);

  // Counts in each of `bans`, the list a start loaded.
  void list_all(const std::deque<_ban>& bans);
  void unlist(const std::string& ip);

  // How many bans need the rule that names `address` (firewall_address()).
  std::uint32_t rule_users(const std::string& address) const;

 private:
  mutable std::shared_mutex listed_mtx;
  // On a cache line of its own, away from the lock that every reader writes:
  // with the two side by side, is_banned on 8 threads took about a fifth
  // longer.
  alignas(64) std::unordered_map<std::string, std::uint32_t> listed;  // guarded by listed_mtx
  std::unordered_map<std::string, std::uint32_t> spellings;           // guarded by listed_mtx
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_INDEX_HPP
