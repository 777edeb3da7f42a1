/*
 * Finds which rule's failure a log message is, and the address in it. The failure patterns of all
 * rules are compiled into one Vectorscan database, so a single scan tells which of them match; RE2
 * then runs just those, because the scan reports no groups and the address is needed. match_line()
 * takes a syslog line apart first, while match() gets program and message ready. Each match writes
 * to the matcher's own scratch and matched list, so one matcher serves one call at a time.
 */
#include "rule_matcher.hpp"

#include <hs/hs.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>

#include "address.hpp"

namespace vornik {
namespace service {

namespace {

// What stands for the address mark: the characters of an IPv4 or IPv6
// address's text, whose whole is then read by the library's own reader.
constexpr const char* address_group = "(?P<address>[0-9A-Fa-f:.]+)";

std::string where(const log_rule& rule, std::size_t index) {
  return "rule " + rule.name + ": failure " + std::to_string(index + 1) + ": ";
}

// The mark becomes a named group, by which the constructor finds the address's number whatever
// groups the pattern has before it.
std::string expanded(const log_rule& rule, std::size_t index) {
  const std::string& text = rule.failures[index];
  const std::size_t at = text.find(address_mark);
  const std::size_t mark = std::char_traits<char>::length(address_mark);
  if (at == std::string::npos || text.find(address_mark, at + mark) != std::string::npos) {
    throw std::invalid_argument(where(rule, index) + "must hold " + address_mark + " once");
  }
  return text.substr(0, at) + address_group + text.substr(at + mark);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Moves past one space-separated word and the spaces after it; false at
// the line's end.
bool skip_word(std::string_view& s) {
  const std::size_t end = s.find(' ');
  if (end == std::string_view::npos) return false;
  s.remove_prefix(end);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return !s.empty();
}

}  // namespace

// Both results are views into line, to be used only on true, as program can be set before a later
// check fails. "Jan  3 07:18:15 host sshd[42]: Failed" gives "sshd" and "Failed".
bool split_syslog_line(std::string_view line, std::string_view& program,
                       std::string_view& message) {
  std::string_view s = line;
  // The time: an RFC 3339 one ("2027-01-03T07:18:15.123456+00:00") is one
  // word, a traditional one ("Jan  3 07:18:15") three.
  if (s.empty()) return false;
  const int words = is_digit(s.front()) ? 1 : 3;
  for (int i = 0; i < words; ++i) {
    if (!skip_word(s)) return false;
  }
  if (!skip_word(s)) return false;  // the host
  // "program[pid]: " or "program: "
  std::size_t end = 0;
  while (end < s.size() && s[end] != '[' && s[end] != ':' && s[end] != ' ') ++end;
  if (end == 0 || end == s.size()) return false;
  program = s.substr(0, end);
  std::size_t at = end;
  if (s[at] == '[') {
    ++at;
    const std::size_t digits = at;
    while (at < s.size() && is_digit(s[at])) ++at;
    // Refuses empty brackets, a non-digit within them and a missing closing bracket.
    if (at == digits || at == s.size() || s[at] != ']') return false;
    ++at;
  }
  // at is at most s.size() here, so compare() does not throw; a line ending there is merely
  // unequal.
  if (s.compare(at, 2, ": ") != 0) return false;
  message = s.substr(at + 2);
  return true;
}

rule_matcher::rule_matcher(std::vector<log_rule> given) : rules_(std::move(given)) {
  std::vector<std::string> texts;
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    const log_rule& rule = rules_[r];
    // One flag, syslog, tells for the whole matcher how a line is read, so the two kinds of rule
    // cannot be mixed.
    if (r > 0 && rule.programs.empty() != rules_[0].programs.empty()) {
      throw std::invalid_argument("rule " + rule.name + ": reads " +
                                  (rule.programs.empty() ? "whole lines" : "programs' messages") +
                                  ", and rule " + rules_[0].name + " of the same source the other");
    }
    syslog = !rule.programs.empty();
    if (rule.failures.empty()) throw std::invalid_argument("rule " + rule.name + ": no failures");
    for (std::size_t i = 0; i < rule.failures.size(); ++i) {
      // texts and patterns grow together, so one index serves both and is the id the scan reports.
      texts.push_back(expanded(rule, i));
      RE2::Options options;
      options.set_encoding(RE2::Options::EncodingLatin1);  // a log's bytes, whatever they are
      options.set_log_errors(false);
      auto re = std::make_unique<RE2>(texts.back(), options);
      if (!re->ok()) throw std::invalid_argument(where(rule, i) + re->error());
      const auto& named = re->NamedCapturingGroups();
      const auto group = named.find("address");
      // match() has room for 16 groups, the first being the whole match, so the address's number
      // is at most 15.
      if (group->second >= 16) {
        throw std::invalid_argument(where(rule, i) + "more than 15 groups before the address");
      }
      patterns.push_back({r, std::move(re), group->second});
    }
  }
  if (texts.empty()) throw std::invalid_argument("no rules");
  std::vector<const char*> expressions;
  // One report per pattern and scan, however many places it fits, so matched holds no id twice.
  std::vector<unsigned> flags(texts.size(), HS_FLAG_SINGLEMATCH);
  std::vector<unsigned> ids;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expressions.push_back(texts[i].c_str());
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_compile_error_t* error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &database,
                       &error) != HS_SUCCESS) {
    std::string why = error != nullptr ? error->message : "cannot compile";
    if (error != nullptr && error->expression >= 0) {
      const pattern& p = patterns[static_cast<std::size_t>(error->expression)];
      const log_rule& rule = rules_[p.rule];
      const auto first = std::find_if(patterns.begin(), patterns.end(),
                                      [&](const pattern& q) { return q.rule == p.rule; });
      // The error's index runs over all rules: with 7 patterns in the first rule, index 8 is 8 - 7
      // = 1 in the second, shown as failure 2.
      why = where(rule, static_cast<std::size_t>(error->expression - (first - patterns.begin()))) +
            why;
    }
    hs_free_compile_error(error);
    throw std::invalid_argument(why);
  }
  if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
    // Freed by hand, as the destructor does not run for a constructor that throws.
    hs_free_database(database);
    throw std::runtime_error("no memory for the rules' scratch space");
  }
}

rule_matcher::~rule_matcher() {
  hs_free_scratch(scratch);
  hs_free_database(database);
}

// Nulling the two pointers in other leaves its destructor nothing to free. Patterns name their
// rules by index, so they still hold after the move.
rule_matcher::rule_matcher(rule_matcher&& other) noexcept
    : rules_(std::move(other.rules_)),
      syslog(other.syslog),
      patterns(std::move(other.patterns)),
      database(std::exchange(other.database, nullptr)),
      scratch(std::exchange(other.scratch, nullptr)) {}

rule_matcher& rule_matcher::operator=(rule_matcher&& other) noexcept {
  // Without this test, moving onto itself would free the database and then lose it.
  if (this != &other) {
    hs_free_scratch(scratch);
    hs_free_database(database);
    rules_ = std::move(other.rules_);
    syslog = other.syslog;
    patterns = std::move(other.patterns);
    database = std::exchange(other.database, nullptr);
    scratch = std::exchange(other.scratch, nullptr);
  }
  return *this;
}

int rule_matcher::on_match(unsigned id, unsigned long long, unsigned long long, unsigned,
                           void* context) {
  static_cast<rule_matcher*>(context)->matched.push_back(id);
  // Nonzero would stop the scan before later patterns report.
  return 0;
}

rule_matcher::result rule_matcher::match(std::string_view program, std::string_view message,
                                         found& out) {
  if (syslog) {
    const bool read = std::any_of(rules_.begin(), rules_.end(), [&](const log_rule& r) {
      return std::find(r.programs.begin(), r.programs.end(), program) != r.programs.end();
    });
    if (!read) return result::not_read;
  }
  matched.clear();
  if (hs_scan(database, message.data(), static_cast<unsigned>(message.size()), 0, scratch,
              &rule_matcher::on_match, this) != HS_SUCCESS) {
    return result::no_match;
  }
  if (matched.empty()) return result::no_match;
  // The scan does not report in the order of the rules; sorted, the earliest rule given, and its
  // earliest pattern, comes first.
  std::sort(matched.begin(), matched.end());
  bool refused = false;
  for (const unsigned id : matched) {
    const pattern& p = patterns[id];
    const log_rule& rule = rules_[p.rule];
    // The database holds the patterns of all rules, so one can match for a program its own rule
    // does not read.
    if (syslog &&
        std::find(rule.programs.begin(), rule.programs.end(), program) == rule.programs.end()) {
      continue;
    }
    re2::StringPiece groups[16];
    // Groups up to the address are enough: an address in group 2 asks for 3, counting the whole
    // match.
    const int count = std::min(p.address_group + 1, 16);
    if (p.address_group >= 16 ||
        !p.extract->Match(re2::StringPiece(message.data(), message.size()), 0, message.size(),
                          RE2::UNANCHORED, groups, count)) {
      continue;
    }
    const re2::StringPiece& a = groups[p.address_group];
    std::string text(a.data(), a.size());
    internal::net address;
    if (!internal::read_address(text, address)) {
      // The group takes any run of hex digits, colons and dots, so its text need not be an
      // address. The search goes on, since a later pattern may still give one.
      refused = true;
      continue;
    }
    out.rule = p.rule;
    out.address = std::move(text);
    return result::failure;
  }
  return refused ? result::not_an_address : result::no_match;
}

rule_matcher::result rule_matcher::match_line(std::string_view line, found& out) {
  // Without syslog match() does not look at the program, so an empty one will do.
  if (!syslog) return match({}, line, out);
  std::string_view program, message;
  if (!split_syslog_line(line, program, message)) return result::not_read;
  return match(program, message, out);
}

}  // namespace service
}  // namespace vornik
