// The settings' rules that more than one reader applies: the settings
// table (a file, the C interface), the manager's parts as they are made and
// the fenlock command's options. Constant; any thread. Not installed.
#ifndef FENLOCK_SRC_SETTINGS_RULES_HPP
#define FENLOCK_SRC_SETTINGS_RULES_HPP

#include <cstdint>
#include <string>

#include "fenlock/settings.hpp"

namespace vornik {
namespace internal {

// Whether `path` may be a file named on a privileged command line (the
// nftables setup file, the nft helper): absolute and without whitespace,
// since sudo's rules and the command's words are split at spaces.
bool command_path(const std::string& path);

// What command_path() asks, said as a fault: "must be an absolute path
// without spaces".
extern const char* const command_path_rule;

// The counted prefixes' bounds, in bits of the family's own width.
constexpr unsigned ipv4_prefix_least = 8, ipv4_prefix_most = 32;
constexpr unsigned ipv6_prefix_least = 16, ipv6_prefix_most = 128;

// Whether escalation's `e` cannot work with bans of `ban_minutes`: a
// maximum under the first ban's length would cut nothing and promise what
// no ban keeps.
bool max_below_ban(const _escalation& e, std::uint32_t ban_minutes);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_SETTINGS_RULES_HPP
