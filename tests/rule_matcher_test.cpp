// The rules' matching: the ready rules against the lines their services
// really write (tests/logs, taken from the services run in a namespace, the
// peers' addresses put in documentation ranges), crafted names that try to
// name another address, the syslog line's forms, and the faults of a rule.
#include "rule_matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Reads a log of the corpus folder into memory, one entry per line without its newline. A file
// that does not open is reported by EXPECT, since ASSERT cannot be used in a function that returns
// a value; the caller then gets an empty list.
std::vector<std::string> lines_of(const std::string& name) {
  std::ifstream in(std::string(FENLOCK_TEST_LOGS) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a line of a corpus is a failure, by the longest of these texts it
// holds; a line with none fails the test, so that a new form in a corpus is
// looked at.
struct form {
  // Plain text looked for anywhere in the line, not a pattern: brackets, dots and spaces stand for
  // themselves.
  const char* text;
  bool failure;
};

// Picks the longest text found, so a short catch-all can stand beside a precise form: a line
// holding both "] " (2 characters) and "limiting requests" (17) is judged by the latter, whatever
// their order in the table. Between texts of equal length the earlier one stays. The pointer
// returned points into forms and is good only as long as that vector; it is null when no text is
// found.
const form* form_of(const std::string& line, const std::vector<form>& forms) {
  const form* best = nullptr;
  for (const form& f : forms) {
    if (line.find(f.text) != std::string::npos &&
        (best == nullptr ||
         std::string_view(f.text).size() > std::string_view(best->text).size())) {
      best = &f;
    }
  }
  return best;
}

// One rule run over one log. The verdicts belong to the pair, not to the log: "limiting requests"
// in nginx_error.log is no failure for nginx-auth but is one for nginx-limit-req, so each row
// brings its own forms.
struct corpus {
  const char* rule;
  const char* log;
  std::vector<form> forms;
  int failures;                        // counted by hand in the log
  std::vector<std::string> addresses;  // the peers' own, never one a client wrote
};

// Judges each line twice, by the table of forms and by the matcher, and wants the same answer. A
// rule that misses a failure is caught as well as one that takes a harmless line.
TEST(rule_matcher, each_ready_rule_counts_its_services_failure_forms_and_nothing_else) {
  // When a log gains a new kind of line, add its text here with its verdict, and raise the row's
  // count if it is a failure. The text must be longer than any other text of the row with the
  // opposite verdict that the same line can hold, or that one decides.
  const std::vector<corpus> corpora = {
      {"sshd",
       "sshd_debian12.log",
       {
           {"]: Server listening on", false},
           {"]: Received signal", false},
           {"]: Connection from ", false},
           {"]: Accepted key", false},
           {"]: Accepted publickey for", false},
           {"]: Postponed publickey", false},
           {"]: pam_", false},
           {"]: PAM 2 more authentication failures", false},
           {"]: Starting session", false},
           {"]: Received disconnect from", false},
           {"]: Disconnected from user", false},
           {"]: Invalid user", false},
           {"]: Disconnecting ", false},
           {"]: error: kex_exchange_identification", false},
           {"]: Failed password for", true},
           {"]: Failed publickey for", true},
           {"]: error: maximum authentication attempts exceeded", true},
           {"]: Connection closed by authenticating user", true},
           {"]: Connection closed by invalid user", true},
           {"]: Connection closed by 203.0.113.9", true},
           {"]: Connection reset by 203.0.113.9", true},
           {"]: banner exchange: Connection from", true},
           {"]: Unable to negotiate with", true},
       },
       22,
       {"203.0.113.9"}},
      {"nginx-auth",
       "nginx_error.log",
       {
           {"[notice]", false},
           {"closed keepalive connection", false},
           {"no user/password was provided", false},
           {"client sent invalid host header", false},
           {"limiting requests", false},
           {"password mismatch", true},
           {"was not found in", true},
       },
       6,
       {"203.0.113.9", "2001:db8::9"}},
      {"nginx-limit-req",
       "nginx_error.log",
       {
           {"[notice]", false},
           {"] ", false},
           {"limiting requests", true},
       },
       2,
       {"203.0.113.9"}},
      {"nginx-status",
       "nginx_access.log",
       {{"\" 200 ", false},
        {"\" 301 ", false},
        {"\" 400 ", false},
        {"\" 503 ", false},
        {"\" 401 ", true}},
       10,
       {"203.0.113.9", "2001:db8::9"}},
      {"nginx-form",
       "nginx_access.log",
       {{"\"GET ", false}, {"\"POST /login HTTP/1.1\" 401 ", true}},
       2,
       {"203.0.113.9", "2001:db8::9"}},
      {"postgresql",
       "postgresql_15.log",
       {
           {"  LOG:  ", false},
           {"DETAIL:  ", false},
           {"\tConnection matched", false},
           {"FATAL:  database", false},
           {"FATAL:  password authentication failed", true},
           {"FATAL:  pg_hba.conf rejects connection", true},
       },
       5,
       {"203.0.113.9", "2001:db8::9"}},
      {"mariadb",
       "mariadb_10.11.log",
       {{"[Note]", false}, {"[Warning]", false}, {"Version: ", false}, {"Access denied", true}},
       4,
       {"203.0.113.9", "2001:db8::9"}},
      {"dovecot",
       "dovecot_2.3.log",
       {{"dovecot: ", false}, {"auth failed", true}},
       4,
       {"203.0.113.9", "2001:db8::9"}},
      {"postfix-sasl",
       "postfix_3.7.log",
       {{"]: ", false}, {" dovecot: ", false}, {"authentication failed", true}},
       6,
       {"203.0.113.9", "2001:db8::9"}},
      {"proftpd",
       "proftpd_1.3.log",
       {{"pam_", false},
        {"SECURITY VIOLATION", true},
        {"no such user found", true},
        {"(Login failed)", true}},
       6,
       {"203.0.113.9", "2001:db8::9"}},
      {"vsftpd",
       "vsftpd_3.0.log",
       {{"CONNECT: Client", false}, {"FAIL LOGIN", true}},
       4,
       {"203.0.113.9"}},
      {"exim",
       "exim_4.96.log",
       {{" Warning: ", false},
        {" Suggested action: ", false},
        {" daemon started", false},
        {"authenticator failed", true}},
       8,
       {"203.0.113.9", "2001:db8::9"}},
  };
  for (const corpus& c : corpora) {
    // Looked up by name; the check for null comes before the rule is copied below, and a failed
    // ASSERT ends the whole test, so later rows are not run.
    const vornik::service::log_rule* rule = ready_rule(c.rule);
    ASSERT_NE(rule, nullptr) << c.rule;
    // The matcher holds this one rule, so a match cannot be owed to another rule that reads the
    // same log.
    rule_matcher matcher({*rule});
    int failures = 0;
    for (const std::string& line : lines_of(c.log)) {
      const form* f = form_of(line, c.forms);
      ASSERT_NE(f, nullptr) << c.rule << ": a form the test does not know: " << line;
      // Fresh for each line, so that an address left from an earlier line cannot pass for this
      // one's.
      rule_matcher::found found;
      const auto result = matcher.match_line(line, found);
      if (f->failure) {
        // Counts what the forms call a failure, not what the matcher found; the matcher is held to
        // it line by line.
        ++failures;
        EXPECT_EQ(result, rule_matcher::result::failure) << c.rule << ": " << line;
        // Among them the lines of crafted names, paths and headers that hold
        // another address.
        EXPECT_NE(std::find(c.addresses.begin(), c.addresses.end(), found.address),
                  c.addresses.end())
            << c.rule << ": " << found.address << " from " << line;
      } else {
        // Read and no failure, or of another program.
        EXPECT_TRUE(result == rule_matcher::result::no_match ||
                    result == rule_matcher::result::not_read)
            << c.rule << ": " << line;
      }
    }
    // Guards the corpus itself: an empty or shortened log would pass the loop with few checks or
    // none, but 0 is not the 22 that sshd's row asks for.
    EXPECT_EQ(failures, c.failures) << c.rule;
  }
}

// Tells apart the ways a line can fail to count. The program's tag decides first: logger and sshdx
// carry sshd's exact words and are still not_read, as is a tag whose bracket holds x instead of a
// number. Under sshd's own tag, one more word after "ssh2" gives no_match, and 1.2.3.4.5 stands
// where the address belongs but gives not_an_address.
TEST(rule_matcher, only_the_rules_programs_are_read_and_near_misses_are_none) {
  rule_matcher matcher({*ready_rule("sshd")});
  const struct {
    const char* line;
    rule_matcher::result result;
    // Compared only for rows that expect a failure; the others leave it empty.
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
    // What a line that is no failure leaves in here is not checked, so the test promises nothing
    // about it.
    rule_matcher::found found;
    EXPECT_EQ(matcher.match_line(c.line, found), c.result) << c.line;
    if (c.result == rule_matcher::result::failure) {
      EXPECT_EQ(found.address, c.address) << c.line;
    }
  }
}

// Exim writes the client's HELO before its address and its user after it,
// as sent: the user never moves the address taken, and the HELO cannot
// (exim refuses one of more than a word at EHLO, as the real one did in a
// namespace; the rule takes no line whose HELO is more).
TEST(rule_matcher, exims_crafted_helo_or_user_never_moves_the_address) {
  rule_matcher matcher({*ready_rule("exim")});
  // Ends in a space, so each row goes on directly with the HELO, the host name or the bracketed
  // address.
  const std::string head = "2027-01-03 07:48:03 plain_server authenticator failed for ";
  const struct {
    std::string line;
    rule_matcher::result result;
    const char* address;
  } cases[] = {
      {head + "(client.example) [203.0.113.9]: 535 Incorrect authentication data (set_id=x) "
              "[198.51.100.7]: 535 Incorrect authentication data (set_id=y)",
       rule_matcher::result::failure, "203.0.113.9"},
      {head + "host.example.net (client.example) [2001:db8::9]: 535 Incorrect authentication "
              "data (set_id=alice)",
       rule_matcher::result::failure, "2001:db8::9"},
      {head + "[203.0.113.9]: 535 Incorrect authentication data", rule_matcher::result::failure,
       "203.0.113.9"},
      {head + "(a b) [198.51.100.7]: 535 Incorrect authentication data",
       rule_matcher::result::no_match, ""},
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
  // Used for both matches on purpose: the second must overwrite the rule and the address left by
  // the first.
  rule_matcher::found found;
  ASSERT_EQ(matcher.match_line("refused for 192.0.2.7", found), rule_matcher::result::failure);
  // Counted from 0 in the order the rules were given, so "two" is 1. Its second pattern matched,
  // which shows that each pattern of a rule is tried.
  EXPECT_EQ(found.rule, 1u);
  EXPECT_EQ(found.address, "192.0.2.7");
  ASSERT_EQ(matcher.match_line("login failed from 192.0.2.8", found),
            rule_matcher::result::failure);
  EXPECT_EQ(found.rule, 0u);
  // The leading "x " breaks the ^ anchor. The answer is no_match and not not_read, because the
  // line was read and merely fits no pattern.
  EXPECT_EQ(matcher.match_line("x login failed from 192.0.2.8", found),
            rule_matcher::result::no_match);
}

// Patterns are checked when the matcher is built, so a faulty rule throws there and not at the
// first line. Lookahead and back-reference are refused although some regex dialects allow them.
TEST(rule_matcher, a_rule_either_engine_refuses_is_named_with_its_failure) {
  const struct {
    std::vector<std::string> failures;
    // Only the start of the message. Failures are numbered from 1, so a good pattern followed by a
    // bad one must name failure 2. Where the text stops after the number, the wording that follows
    // is left open.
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
      // Reached only if the constructor did not throw. In each row the faulty pattern is the last,
      // so back() names it; the remaining rows still run.
      ADD_FAILURE() << "taken: " << c.failures.back();
    } catch (const std::invalid_argument& e) {
      // rfind from position 0 can match only at the very start, so this asks whether the message
      // begins with the text.
      EXPECT_EQ(std::string(e.what()).rfind(c.told, 0), 0u) << e.what();
    }
  }
}

}  // namespace
