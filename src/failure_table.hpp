// The failure table: one record per address text with failures in its
// current window. Not installed.
#ifndef FENLOCK_SRC_FAILURE_TABLE_HPP
#define FENLOCK_SRC_FAILURE_TABLE_HPP

#include <cstdint>
#include <ctime>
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
  // is forgotten then, and the caller decides the ban. Defined here, as
  // forget() is, since every failure of a service comes through it.
  bool count(const std::string& ip) {
    std::lock_guard<std::mutex> lock(fail_mtx);
    const auto record = failed.try_emplace(ip).first;
    _fail& f = record->second;
    if (f.count == 0) {
      f.count = 1;
      f.start = std::time(nullptr);
      return false;
    }
    if (++f.count < limit) return false;
    failed.erase(record);
    return true;
  }

  // Forgets the record of `ip`; true if there was one.
  bool forget(const std::string& ip) {
    std::lock_guard<std::mutex> lock(fail_mtx);
    return failed.erase(ip) > 0;
  }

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
