// The firewall commands' time limit. ufw waits without limit for its lock
// file, so a command can hang as long as an operator's prompt stays open;
// 30 s is a hundred times a ban's usual 0.3 s.
#include "runner.hpp"

namespace vornik {
namespace internal {

double command_time_limit() { return 30; }

}  // namespace internal
}  // namespace vornik
