// The dry run's path: no firewall command ever runs. Not installed.
#ifndef FENLOCK_SRC_DRY_PATH_HPP
#define FENLOCK_SRC_DRY_PATH_HPP

#include <cstddef>
#include <limits>
#include <string>

#include "fenlock/records.hpp"
#include "firewall.hpp"

namespace vornik {
namespace internal {

class health_counts;

// Takes every ban as in place and every lift as done without a command, so
// that all else (counting, decisions, is_banned, events, the file, the fleet)
// goes on as usual. It holds nothing, so any number of threads may call it at
// once. The other paths have the same members.
class dry_path {
 public:
  // Every ban waiting is listed at once; there is nothing to set up.
  static constexpr std::size_t batch_most = std::numeric_limits<std::size_t>::max();
  static constexpr bool starts_with_setup = false;

  // A lift's delete: nothing runs, and the caller's turn passes on in order
  // when it lets it go.
  bool remove(const std::string&, command_turn&, _reply&) { return true; }
  static bool inactive(const _reply&) { return false; }
  bool may_stand(const std::string&) const { return true; }
  bool operators_rule(const std::string&) const { return false; }
  void keep_for_pending(const std::string&) {}
  void deleted(const std::string&) {}
  void forget(const std::string&) {}
  void count_dropped(health_counts&) {}
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_DRY_PATH_HPP
