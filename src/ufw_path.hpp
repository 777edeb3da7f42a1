// The ufw path: a deny rule per address through "sudo -n ufw". Not
// installed.
#ifndef FENLOCK_SRC_UFW_PATH_HPP
#define FENLOCK_SRC_UFW_PATH_HPP

#include <cstddef>
#include <string>

#include "fenlock/records.hpp"
#include "firewall.hpp"

namespace vornik {
namespace internal {

class health_counts;

// The ufw commands and what their answers mean. It holds nothing, so any
// number of threads may call it at once; each command runs in the turn its
// caller holds. The nftables path has the same members.
class ufw_path {
 public:
  // ufw takes one rule per command; there is nothing to set up at start.
  static constexpr std::size_t batch_most = 1;
  static constexpr bool starts_with_setup = false;

  // Run the deny and delete commands for `ip` in `turn`; true when ufw
  // reported the rule added (or there already, or stored while disabled) or
  // deleted (or gone already). `reply` gets the command line and its output.
  static bool ufw_ban(const std::string& ip, command_turn& turn, _reply& reply);
  static bool ufw_unban(const std::string& ip, command_turn& turn, _reply& reply);

  // The delete command, as both paths name it.
  bool remove(const std::string& ip, command_turn& turn, _reply& reply) {
    return ufw_unban(ip, turn, reply);
  }

  // A successful deny's answer: the rule was there before it.
  static bool existing(const _reply& reply);

  // A successful command's answer: ufw is disabled, the rule stored.
  static bool inactive(const _reply& reply);

  // A rule stays until it is deleted.
  bool may_stand(const std::string&) const { return true; }
  void forget(const std::string&) {}

  // ufw keeps no count of the packets its rules dropped that is the
  // library's alone.
  void count_dropped(health_counts&) {}
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_UFW_PATH_HPP
