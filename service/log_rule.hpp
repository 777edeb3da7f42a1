// A rule for a service's log: which lines are one failure of a peer, and
// where in them the peer's address is; and the ready rules for the common
// services. Plain values, made once and then only read.
#ifndef FENLOCK_SERVICE_LOG_RULE_HPP
#define FENLOCK_SERVICE_LOG_RULE_HPP

#include <string>
#include <vector>

namespace vornik {
namespace service {

// The text a failure pattern writes where the peer's address stands: one
// in each pattern.
inline constexpr const char* address_mark = "<ADDRESS>";

struct log_rule {
  std::string name;
  std::string counts;  // what one failure is, in a sentence for the operator
  // The programs whose messages it reads: the syslog identifier of a line
  // in a syslog file, the journal's trusted _COMM of an entry. Empty: a
  // service's own log file, whose lines are read whole.
  std::vector<std::string> programs;
  // The systemd units the journal's entries are read from when a watch names
  // none.
  std::vector<std::string> units;
  // Each a pattern of the message (of the whole line, without programs)
  // with address_mark once; a message that any one matches is one failure.
  // The common syntax of Vectorscan and RE2: no back-references, no
  // look-around.
  std::vector<std::string> failures;
};

// The ready rules, by name ("sshd").
const std::vector<log_rule>& ready_rules();
const log_rule* ready_rule(const std::string& name);

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_LOG_RULE_HPP
