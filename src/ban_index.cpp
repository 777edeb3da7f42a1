// The ban index: one count per text, and per rule address for the texts
// spelled otherwise than their rule.
#include "ban_index.hpp"

#include <mutex>

#include "firewall.hpp"

namespace vornik {
namespace internal {
namespace {

// True when `ip`, if it is an address at all, is spelled as its rule names
// it; otherwise `address` is set to the rule's address. A text without a
// colon is an IPv4 address as it stands or no address, so it needs no
// conversion.
bool rule_spelling(const std::string& ip, std::string& address) {
  if (ip.find(':') == std::string::npos) return true;
  address = firewall_address(ip);
  return address.empty() || address == ip;
}

}  // namespace

void ban_index::list(const std::string& ip) {
  std::string address;
  const bool same = rule_spelling(ip, address);
  std::unique_lock<std::shared_mutex> lock(listed_mtx);
  ++listed[ip];
  if (!same) ++spellings[address];
}

void ban_index::list_all(const std::deque<_ban>& bans) {
  std::unique_lock<std::shared_mutex> lock(listed_mtx);
  listed.reserve(listed.size() + bans.size());
  std::string address;
  for (const _ban& b : bans) {
    ++listed[b.ip];
    if (!rule_spelling(b.ip, address)) ++spellings[address];
  }
}

void ban_index::unlist(const std::string& ip) {
  std::string address;
  const bool same = rule_spelling(ip, address);
  std::unique_lock<std::shared_mutex> lock(listed_mtx);
  if (const auto own = listed.find(ip); own != listed.end() && --own->second == 0) {
    listed.erase(own);
  }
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
