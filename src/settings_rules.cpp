// The settings' shared rules.
#include "settings_rules.hpp"

namespace vornik {
namespace internal {

// Judges a command's path and an escalation's maximum from their arguments alone.
const char* const command_path_rule = "must be an absolute path without spaces";

bool command_path(const std::string& path) {
  return !path.empty() && path[0] == '/' && path.find_first_of(" \t\n\r\f\v") == std::string::npos;
}

// With a factor of 1 or less the maximum does not matter; a maximum equal to ban_minutes passes.
bool max_below_ban(const _escalation& e, std::uint32_t ban_minutes) {
  return e.factor > 1 && e.max_minutes < ban_minutes;
}

}  // namespace internal
}  // namespace vornik
