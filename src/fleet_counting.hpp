// The failures a fleet counts together. Not installed; built with hiredis.
#ifndef FENLOCK_SRC_FLEET_COUNTING_HPP
#define FENLOCK_SRC_FLEET_COUNTING_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "ban_target.hpp"
#include "fleet_calls.hpp"
#include "fleet_queue.hpp"

struct redisContext;

namespace vornik {
namespace internal {

// The fleet's shared count: each failure INCRs its address's key and its
// prefix's, each key expiring at the end of the window its first failure
// opened, and the host whose INCR reaches the limit decides the ban (once
// for the fleet, since one INCR alone answers the limit). Used by the
// sending thread alone; holds no lock.
class fleet_counting {
 public:
  // `limit` and `prefix_limit` are the fleet's counts that ban.
  fleet_counting(const fleet_calls& owner, const std::string& key_prefix, std::uint32_t limit,
                 std::uint32_t prefix_limit, std::uint32_t window_seconds);

  // Appends the commands that count `cs` to c's pipeline; read() reads
  // their replies, after those of every command appended before.
  void append(redisContext* c, const std::vector<fleet_queue::count>& cs);
  // Reads the replies of the last append() and decides the bans of the
  // counts that reached a limit. False when the link broke, with
  // `answered` the counts whose replies came.
  bool read(redisContext* c, std::size_t& answered);

 private:
  const fleet_calls& owner;
  const std::string key_prefix;
  const std::uint32_t limit;
  const std::uint32_t prefix_limit;
  const std::uint32_t window_seconds;

  // One INCR and EXPIRE pair appended: for the count's address, or for its
  // prefix (`prefix` set); `last` for the last pair of its count.
  struct pending {
    ban_target target;
    std::string prefix;
    bool last;
  };
  std::vector<pending> appended;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_COUNTING_HPP
