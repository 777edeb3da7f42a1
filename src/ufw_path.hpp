// The ufw path: a deny rule per address through "sudo -n ufw". Not
// installed.
#ifndef FENLOCK_SRC_UFW_PATH_HPP
#define FENLOCK_SRC_UFW_PATH_HPP

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "fenlock/records.hpp"
#include "firewall.hpp"
#include "keyed_hash.hpp"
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

// The ufw commands, what their answers mean, and whose each rule is: ufw
// keeps its rules and the operator's in one list, so a deny may find its
// rule standing, made by an operator or left by a lift of the library's.
// Any number of threads may call it at once; each command runs in the turn
// its caller holds; refused_mtx guards `status_refused`, owners_mtx the
// rules' owners, each taken last. The nftables path has the same members.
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

  // Whose the rule of `address` is that a deny found standing: the
  // library's when a lift left it for a ban still pending (that mark used
  // up), the operator's when so noted, else not known here: the caller
  // knows whether a listed ban of the library's made it.
  enum class owner { library, operators, unknown };
  owner standing_rule(const std::string& address);
  // Notes the rule of `address` as the operator's, while a ban names it.
  void note_operators(const std::string& address);
  // Whether the rule of `address` is the operator's: never deleted, never
  // added back.
  bool operators_rule(const std::string& address) const;
  // A lift left the rule of `address` standing for bans still pending: its
  // next deny's "existing rule" is the library's own.
  void keep_for_pending(const std::string& address);
  // The rule of `address` was deleted.
  void deleted(const std::string& address);
  // No ban names `address` any more.
  void forget(const std::string& address);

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

  // A listed ban whose rule is the library's: its text and its rule's
  // address.
  struct listed_rule {
    std::string ip;
    std::string address;
  };

  // What a check makes of `st`, read once every command before it ran:
  // each rule of `listed` that ufw lacks added again, one command each in
  // a turn of its own, as a ban adds it; and how many listed bans are in
  // force after. An inactive ufw is reported, not repaired: its rules are
  // kept, none is in force.
  static firewall_check add_missing(const std::vector<listed_rule>& listed, const status& st);

 private:
  mutable mutex owners_mtx;
  // The addresses whose rule is not the library's, while a listed ban names
  // them; and those whose rule a lift left standing for bans still pending.
  std::unordered_set<std::string, text_hash> operator_rules GUARDED_BY(owners_mtx);
  std::unordered_set<std::string, text_hash> kept_for_pending GUARDED_BY(owners_mtx);

  std::atomic<bool> status_readable{true};
  mutex refused_mtx;
  std::string status_refused GUARDED_BY(refused_mtx);  // sudo's answer
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_UFW_PATH_HPP
