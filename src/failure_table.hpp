// The failure table: one record per address text with failures in its
// current window. Not installed.
#ifndef FENLOCK_SRC_FAILURE_TABLE_HPP
#define FENLOCK_SRC_FAILURE_TABLE_HPP

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// Counts failures per text and tells when one reaches the limit. Any number
// of threads may call it at once; its one lock, fail_mtx, guards `failed` and
// is held for table work only, never while anything else is called.
class failure_table {
 public:
  // `limit`: the failure that bans (0 and 1 ban at the second); `interval`:
  // a window's length in seconds from its first failure.
  failure_table(std::uint32_t limit, std::uint32_t interval) : limit(limit), interval(interval) {}

  // Counts one failure of `ip`. True when it reached the limit: the record
  // is forgotten then, and the caller decides the ban.
  bool count(const std::string& ip);

  // Forgets the record of `ip`; true if there was one.
  bool forget(const std::string& ip);

  // Forgets every record whose window is over.
  void end_windows();

 private:
  const std::uint32_t limit;
  const std::uint32_t interval;  // seconds

  std::mutex fail_mtx;
  std::map<std::string, _fail> failed;  // guarded by fail_mtx
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FAILURE_TABLE_HPP
