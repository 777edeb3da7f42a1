// The rules' matching: the ready rules against the lines their services
// really write (tests/logs, taken from the services run in a namespace, the
// peers' addresses put in documentation ranges), crafted names that try to
// name another address, the syslog line's forms, and the faults of a rule.
#include "rule_matcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#ifndef FENLOCK_TEST_LOGS
#error "FENLOCK_TEST_LOGS names the folder of the services' logs"
#endif

namespace {

using vornik::service::log_rule;
using vornik::service::ready_rule;
using vornik::service::rule_matcher;
using vornik::service::split_syslog_line;

std::vector<std::string> lines_of(const std::string& name) {
  std::ifstream in(std::string(FENLOCK_TEST_LOGS) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a message of the corpus is a failure, by the longest of these
// starts it has; a message with none fails the test, so that a new form in
// the corpus is looked at.
struct form {
  const char* start;
  bool failure;
};

const form* form_of(std::string_view message, const std::vector<form>& forms) {
  const form* best = nullptr;
  for (const form& f : forms) {
    const std::string_view start(f.start);
    if (message.substr(0, start.size()) == start &&
        (best == nullptr || start.size() > std::string_view(best->start).size())) {
      best = &f;
    }
  }
  return best;
}

TEST(rule_matcher, sshd_counts_each_failure_form_of_debian_12_and_nothing_else) {
  const std::vector<form> forms = {
      {"Server listening on", false},
      {"Received signal", false},
      {"Connection from ", false},
      {"Accepted key", false},
      {"Accepted publickey for", false},
      {"Postponed publickey", false},
      {"pam_", false},
      {"PAM 2 more authentication failures", false},
      {"Starting session", false},
      {"Received disconnect from", false},
      {"Disconnected from user", false},
      {"Invalid user", false},
      {"Disconnecting ", false},
      {"error: kex_exchange_identification", false},
      {"Failed password for", true},
      {"Failed publickey for", true},
      {"error: maximum authentication attempts exceeded", true},
      {"Connection closed by authenticating user", true},
      {"Connection closed by invalid user", true},
      {"Connection closed by 203.0.113.9", true},
      {"Connection reset by 203.0.113.9", true},
      {"banner exchange: Connection from", true},
      {"Unable to negotiate with", true},
  };
  rule_matcher matcher({*ready_rule("sshd")});
  int failures = 0;
  for (const std::string& line : lines_of("sshd_debian12.log")) {
    std::string_view program, message;
    ASSERT_TRUE(split_syslog_line(line, program, message)) << line;
    const form* f = form_of(message, forms);
    ASSERT_NE(f, nullptr) << "a form the test does not know: " << line;
    rule_matcher::found found;
    const auto result = matcher.match_line(line, found);
    if (f->failure) {
      ++failures;
      EXPECT_EQ(result, rule_matcher::result::failure) << line;
      // Among them the lines of crafted user names that hold another address.
      EXPECT_EQ(found.address, "203.0.113.9") << line;
    } else {
      EXPECT_EQ(result, rule_matcher::result::no_match) << line;
    }
  }
  EXPECT_EQ(failures, 22);
}

TEST(rule_matcher, only_the_rules_programs_are_read_and_near_misses_are_none) {
  rule_matcher matcher({*ready_rule("sshd")});
  const struct {
    const char* line;
    rule_matcher::result result;
    const char* address;
  } cases[] = {
      {"Jan  3 07:18:19 host sshd[1]: Failed password for root from 203.0.113.9 port 22 ssh2",
       rule_matcher::result::failure, "203.0.113.9"},
      {"2027-01-03T07:18:19.123456+00:00 host sshd-session[77]: Failed password for root from "
       "2001:db8::5 port 22 ssh2",
       rule_matcher::result::failure, "2001:db8::5"},
      {"Jan 13 07:18:19 host sshd: Connection closed by 198.51.100.4 port 5 [preauth]",
       rule_matcher::result::failure, "198.51.100.4"},
      // A local user's own program, saying what sshd would.
      {"Jan  3 07:18:19 host logger[9]: Failed password for root from 203.0.113.9 port 22 ssh2",
       rule_matcher::result::not_read, ""},
      {"Jan  3 07:18:19 host sshdx[9]: Failed password for root from 203.0.113.9 port 22 ssh2",
       rule_matcher::result::not_read, ""},
      {"Jan  3 07:18:19 host sshd[1]: Failed password for root from 203.0.113.9 port 22 ssh2 x",
       rule_matcher::result::no_match, ""},
      {"Jan  3 07:18:19 host sshd[1]: Accepted password for root from 203.0.113.9 port 22 ssh2",
       rule_matcher::result::no_match, ""},
      {"Jan  3 07:18:19 host sshd[1]: Failed password for root from 1.2.3.4.5 port 22 ssh2",
       rule_matcher::result::not_an_address, ""},
      {"not a syslog line", rule_matcher::result::not_read, ""},
      {"Jan  3 07:18:19 host sshd[x]: Failed password for root from 203.0.113.9 port 22 ssh2",
       rule_matcher::result::not_read, ""},
  };
  for (const auto& c : cases) {
    rule_matcher::found found;
    EXPECT_EQ(matcher.match_line(c.line, found), c.result) << c.line;
    if (c.result == rule_matcher::result::failure) {
      EXPECT_EQ(found.address, c.address) << c.line;
    }
  }
}

TEST(rule_matcher, whole_line_rules_read_every_line_and_say_which_rule_matched) {
  rule_matcher matcher({
      log_rule{"one", "", {}, {}, {"^login failed from <ADDRESS>$"}},
      log_rule{"two", "", {}, {}, {"^denied <ADDRESS> again$", "^refused (?:by|for) <ADDRESS>$"}},
  });
  rule_matcher::found found;
  ASSERT_EQ(matcher.match_line("refused for 192.0.2.7", found), rule_matcher::result::failure);
  EXPECT_EQ(found.rule, 1u);
  EXPECT_EQ(found.address, "192.0.2.7");
  ASSERT_EQ(matcher.match_line("login failed from 192.0.2.8", found),
            rule_matcher::result::failure);
  EXPECT_EQ(found.rule, 0u);
  EXPECT_EQ(matcher.match_line("x login failed from 192.0.2.8", found),
            rule_matcher::result::no_match);
}

TEST(rule_matcher, a_rule_either_engine_refuses_is_named_with_its_failure) {
  const struct {
    std::vector<std::string> failures;
    const char* told;
  } cases[] = {
      {{"^no mark$"}, "rule r: failure 1: must hold <ADDRESS> once"},
      {{"^a <ADDRESS> <ADDRESS>$"}, "rule r: failure 1: must hold <ADDRESS> once"},
      {{"^fine <ADDRESS>$", "^(?=look) <ADDRESS>$"}, "rule r: failure 2: "},
      {{"^fine <ADDRESS>$", "^(a)\\1 <ADDRESS>$"}, "rule r: failure 2: "},
      {{"^unclosed ( <ADDRESS>$"}, "rule r: failure 1: "},
  };
  for (const auto& c : cases) {
    try {
      rule_matcher matcher({log_rule{"r", "", {}, {}, c.failures}});
      ADD_FAILURE() << "taken: " << c.failures.back();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.told, 0), 0u) << e.what();
    }
  }
}

}  // namespace
