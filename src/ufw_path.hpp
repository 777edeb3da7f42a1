// The ufw path: a deny rule per address through "sudo -n ufw". Not
// installed.
#ifndef FENLOCK_SRC_UFW_PATH_HPP
#define FENLOCK_SRC_UFW_PATH_HPP

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

#include "fenlock/records.hpp"
#include "firewall.hpp"
#include "locks.hpp"

namespace vornik {
namespace internal {

class health_counts;

// Reads the answer of "ufw status" (ufw_status_command()): whether ufw is
// active, and the addresses and networks of its deny rules "from ADDRESS to
// any" of every port and protocol, as firewall_address() names them. False
// for an answer that is no such status.
bool read_ufw_status(const std::string& answer, bool& active,
                     std::unordered_set<std::string>& denied);

// The ufw commands and what their answers mean. Any number of threads may
// call it at once; each command runs in the turn its caller holds; its one
// lock, refused_mtx, guards `status_refused`. The nftables path has the
// same members.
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

  // What "ufw status" said, read in a turn.
  struct status {
    bool read = false;                       // the answer was read
    std::string error;                       // why not
    bool active = false;                     // ufw is enabled
    std::unordered_set<std::string> denied;  // read_ufw_status()'s
  };

  // Reads ufw's rules in force, in `turn`, once every earlier command ran.
  // An answer that sudo refuses is not asked again (no denied sudo in the
  // logs every minute): the status then says why.
  status read_status(command_turn& turn);

 private:
  std::atomic<bool> status_readable{true};
  mutex refused_mtx;
  std::string status_refused GUARDED_BY(refused_mtx);  // sudo's answer
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_UFW_PATH_HPP
