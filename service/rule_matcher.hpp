// The rules of one source compiled into one Vectorscan database, so that a
// line is scanned once whatever the number of rules, and the address taken
// from a matched line by RE2 on that line alone: no backtracking engine
// anywhere, so no line costs more than a small multiple of its length.
// Made once; then used by its source's reader thread alone (its scratch
// space is its own).
#ifndef FENLOCK_SERVICE_RULE_MATCHER_HPP
#define FENLOCK_SERVICE_RULE_MATCHER_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log_rule.hpp"

struct hs_database;
struct hs_scratch;
namespace re2 {
class RE2;
}

namespace vornik {
namespace service {

// A line of a syslog file ("Jan  3 07:18:15 host sshd[1234]: message", or
// with an RFC 3339 time) as its program's name and its message; false for
// a line of another form.
bool split_syslog_line(std::string_view line, std::string_view& program, std::string_view& message);

class rule_matcher {
 public:
  // Throws std::invalid_argument naming the rule and its pattern ("rule
  // sshd: failure 2: ...") for a pattern without its one address mark or
  // that either engine refuses.
  explicit rule_matcher(std::vector<log_rule> rules);
  ~rule_matcher();
  rule_matcher(rule_matcher&&) noexcept;
  rule_matcher& operator=(rule_matcher&&) noexcept;

  enum class result {
    not_read,        // no rule reads this program's messages
    no_match,        // read, and no failure
    failure,         // a failure of the peer whose address is in `address`
    not_an_address,  // a failure's pattern matched, but its address is no address
  };
  struct found {
    std::size_t rule = 0;  // the index of the rule in the rules given
    std::string address;
  };

  // `message` of `program` (empty for a line of a service's own log).
  result match(std::string_view program, std::string_view message, found& out);

  // A line of the source: split as a syslog line when the rules read
  // programs, else read whole.
  result match_line(std::string_view line, found& out);

  const std::vector<log_rule>& rules() const { return rules_; }
  bool reads_syslog() const { return syslog; }

 private:
  struct pattern {
    std::size_t rule;
    std::unique_ptr<re2::RE2> extract;
    int address_group;
  };
  static int on_match(unsigned id, unsigned long long, unsigned long long, unsigned, void* context);

  std::vector<log_rule> rules_;
  bool syslog = false;
  std::vector<pattern> patterns;
  hs_database* database = nullptr;
  hs_scratch* scratch = nullptr;
  std::vector<unsigned> matched;  // of the line being scanned
};

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_RULE_MATCHER_HPP
