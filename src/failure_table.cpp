// The failure table: a window opens at an address's first failure and holds
// its count until the limit is reached or the window is over.
#include "failure_table.hpp"

#include <ctime>

namespace vornik {
namespace internal {

void failure_table::end_windows() {
  std::lock_guard<std::mutex> lock(fail_mtx);
  for (auto record = failed.begin(); record != failed.end();) {
    const double elapsed =
        std::difftime(std::time(nullptr), static_cast<std::time_t>(record->second.start));
    if (elapsed >= interval) {
      record = failed.erase(record);
    } else {
      ++record;
    }
  }
}

}  // namespace internal
}  // namespace vornik
