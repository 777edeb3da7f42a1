/*
 * Checks watch settings, tries one rule on a log, prints the watches' counts and turns a jail file
 * into settings text. The entry points do not depend on one another and may be called in any
 * order. Those that load settings pass the text from read_trusted_file to read_service_settings
 * and go on only when no fault comes back. The counts are read from a metrics file in the state
 * directory, not asked of a running daemon, so they are as old as that file. The jail import
 * splits the file into sections, maps the enabled ones to ready rules, and gathers watches and
 * notes before printing any settings.
 */
#include "fenlock_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "address.hpp"
#include "ban_file.hpp"
#include "line_splitter.hpp"
#include "private_file.hpp"
#include "rule_matcher.hpp"
#include "settings_text.hpp"
#include "watch_metrics.hpp"
#include "watch_settings.hpp"

namespace {

using vornik::service::log_rule;
using vornik::service::rule_matcher;

void tell(const std::string& path, const std::vector<vornik::internal::settings_fault>& faults) {
  std::cerr << vornik::internal::faults_text(path, faults) << std::endl;
}

const char* source_name(vornik::service::source_kind k) {
  switch (k) {
    case vornik::service::source_kind::file:
      return "file";
    case vornik::service::source_kind::pipe:
      return "standard input";
    case vornik::service::source_kind::journal:
      return "the journal";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler that
  // warns on unhandled enumerators can point out a newly added kind.
  return "";
}

// Whether `line` holds a word that reads as an address: a line a rule may
// have missed.
bool holds_address(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_of("0123456789abcdefABCDEF:", at);
    if (start == std::string_view::npos) return false;
    std::size_t end = start;
    while (end < line.size() && (std::isxdigit(static_cast<unsigned char>(line[end])) ||
                                 line[end] == ':' || line[end] == '.')) {
      ++end;
    }
    std::string word(line.substr(start, end - start));
    while (!word.empty() && (word.back() == '.' || word.back() == ':')) word.pop_back();
    vornik::internal::net address;
    if (word.size() >= 2 && vornik::internal::read_address(word, address)) return true;
    // The character at end is no hex digit, colon or dot, so stepping over it skips nothing that
    // could begin an address. After a run that reaches the end of the line, at passes the size and
    // the loop stops.
    at = end + 1;
  }
  return false;
}

}  // namespace

// Returns 3 when the file cannot be read, 1 when its settings or sources have faults, and 0 after
// printing one summary line a watch.
int check_watches(const std::string& path) {
  std::string text;
  try {
    text = vornik::internal::read_trusted_file(path, "settings file",
                                               vornik::internal::settings_file_most);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 3;
  }
  vornik::service::service_settings s;
  auto faults = vornik::service::read_service_settings(text, s);
  // The sources are looked at only once the text has read without fault, since s is not to be
  // relied on before that.
  if (faults.empty()) faults = vornik::service::unreadable_sources(s);
  if (!faults.empty()) {
    tell(path, faults);
    return 1;
  }
  for (const auto& w : s.watches) {
    std::cout << "# watch " << w.name << ": " << source_name(w.source);
    if (w.source == vornik::service::source_kind::file) std::cout << " " << w.file;
    for (const auto& unit : w.units) std::cout << " " << unit;
    std::cout << "; rules";
    for (const auto& r : w.rules) std::cout << " " << r.name;
    std::cout << "\n";
  }
  std::cout << std::flush;
  return 0;
}

// Returns 0 after a full run whatever the rule matched, 2 when no rule has the name, and 3 when
// the settings or the log cannot be read. An empty config means that only the ready rules are
// searched.
int test_rule(const std::string& name, const std::string& file, const std::string& config) {
  std::vector<log_rule> rules;
  if (!config.empty()) {
    std::string text;
    try {
      text = vornik::internal::read_trusted_file(config, "settings file",
                                                 vornik::internal::settings_file_most);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 3;
    }
    vornik::service::service_settings s;
    const auto faults = vornik::service::read_service_settings(text, s);
    if (!faults.empty()) {
      tell(config, faults);
      return 3;
    }
    for (const auto& w : s.watches) {
      for (const auto& r : w.rules) {
        // The first rule of that name wins. The same rule may stand under several watches, and the
        // emptiness test keeps it from being added again, which would give the matcher duplicates.
        if (r.name == name && rules.empty()) rules.push_back(r);
      }
    }
  }
  // The ready rules are a fallback, so a rule in the settings hides a ready one of the same name.
  if (rules.empty()) {
    if (const log_rule* ready = vornik::service::ready_rule(name)) rules.push_back(*ready);
  }
  if (rules.empty()) {
    std::cerr << "fenlock: no rule is called " << name << " (the ready rules:";
    for (const auto& r : vornik::service::ready_rules()) std::cerr << " " << r.name;
    std::cerr << ")" << std::endl;
    return 2;
  }
  // O_NOCTTY keeps a terminal device given as the file from becoming the process's controlling
  // terminal.
  const int fd = file == "-" ? 0 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    std::cerr << "fenlock: " << file << ": " << std::strerror(errno) << std::endl;
    return 3;
  }
  rule_matcher matcher(rules);
  std::uint64_t failures = 0, near = 0, refused = 0;
  std::set<std::string> addresses;
  // The callback runs inside feed and changes the counters and the address set by reference, so
  // these must outlive the splitter.
  vornik::service::line_splitter splitter(64 * 1024, [&](std::string_view line) {
    rule_matcher::found found;
    switch (matcher.match_line(line, found)) {
      case rule_matcher::result::failure:
        ++failures;
        addresses.insert(found.address);
        std::cout << "failure " << found.address << ": " << line << "\n";
        break;
      case rule_matcher::result::not_an_address:
        ++refused;
        std::cout << "not an address: " << line << "\n";
        break;
      // A line counts as a near-miss only when no rule matched it and it still holds an address.
      // Unmatched lines without one, and those not read, are neither printed nor tallied, so the
      // tallies need not add up to the line total.
      case rule_matcher::result::no_match:
        if (holds_address(line)) {
          ++near;
          std::cout << "near-miss: " << line << "\n";
        }
        break;
      case rule_matcher::result::not_read:
        break;
    }
  });
  const auto began = std::chrono::steady_clock::now();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::cerr << "fenlock: " << file << ": " << std::strerror(errno) << std::endl;
      return 3;
    }
    if (n == 0) break;
    splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  if (fd != 0) ::close(fd);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The rate covers reading, matching and printing together: 50000 lines in 0.25 seconds show as
  // 200000. A measured time of zero gives a rate of 0 instead of a division by zero.
  std::cout << splitter.lines() << " lines, " << failures << " failures of " << addresses.size()
            << " addresses, " << near << " near-misses, " << refused << " not addresses, "
            << splitter.cut() << " cut; "
            << static_cast<std::uint64_t>(seconds > 0 ? splitter.lines() / seconds : 0)
            << " lines a second" << std::endl;
  return 0;
}

// Returns false, with nothing printed, when the settings cannot be read, have faults or hold no
// watch. Metrics that cannot be read are no failure: the watches are still listed, without counts.
bool print_watches(const std::string& config) {
  vornik::service::service_settings s;
  try {
    const std::string text = vornik::internal::read_trusted_file(
        config, "settings file", vornik::internal::settings_file_most);
    if (!vornik::service::read_service_settings(text, s).empty() || s.watches.empty()) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  // "fenlockd_NAME{watch="W"} VALUE" lines.
  std::map<std::string, std::map<std::string, std::string>> values;
  bool found = false;
  try {
    std::istringstream in(vornik::internal::read_whole_file(s.state_directory + "/watches.prom",
                                                            "fenlockd's metrics", &found));
    for (std::string line; std::getline(in, line);) {
      const std::size_t open = line.find("{watch=\"");
      const std::size_t close = line.find("\"} ");
      // rfind with position 0 tests the prefix alone. Comment lines and metrics without a watch
      // label are passed over here, before the offsets are used in the unsigned subtractions
      // below.
      if (line.rfind("fenlockd_", 0) != 0 || open == std::string::npos ||
          close == std::string::npos || close < open) {
        continue;
      }
      // The 8 is the length of the opening label text, the 9 that of the prefix and the 3 that of
      // the closing text with its space. For fenlockd_lines_total{watch="ssh"} 42, open is 20 and
      // close is 31, which stores "42" under "ssh" and "lines_total".
      values[line.substr(open + 8, close - open - 8)][line.substr(9, open - 9)] =
          line.substr(close + 3);
    }
  } catch (const std::exception&) {
    found = false;
  }
  for (const auto& w : s.watches) {
    std::cout << "watch " << w.name << ": " << source_name(w.source);
    if (w.source == vornik::service::source_kind::file) std::cout << " " << w.file;
    const auto v = values.find(w.name);
    if (v == values.end()) {
      std::cout << ", no counts yet (fenlockd not run since)\n";
      continue;
    }
    // A metric absent from the file reads as "0", so a watch without a "reading" line shows as not
    // reading. Values stay text and are printed just as the file has them.
    const auto get = [&](const char* name) {
      const auto at = v->second.find(name);
      return at == v->second.end() ? std::string("0") : at->second;
    };
    std::cout << (get("reading") == "1" ? ", reading" : ", not reading") << "; "
              << get("lines_total") << " lines, " << get("failures_total") << " failures ("
              << get("counted_total") << " counted, " << get("while_banned_total")
              << " while banned), " << get("not_addresses_total") << " not addresses, "
              << get("lines_cut_total") << " cut, " << get("untrusted_total") << " untrusted, "
              << get("source_errors_total") << " source errors, lag " << get("lag_bytes")
              << " bytes\n";
  }
  std::cout << std::flush;
  return true;
}

namespace {

// An INI file's sections in order, each its keys with their values (a
// value's continued lines joined with a newline).
struct ini_section {
  std::string name;
  // The header's line number, counted from 1, by which the notes point back into the jail file.
  unsigned line = 0;
  std::map<std::string, std::string> keys;
};

// Stripping the carriage return as well lets files with CRLF line ends read the same.
std::string trimmed(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::vector<ini_section> read_ini(const std::string& text) {
  std::vector<ini_section> sections;
  std::istringstream in(text);
  std::string line, last_key;
  unsigned number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trimmed(line);
    // Blank and comment lines are dropped before the continuation test, so they neither end a
    // value nor become part of it, even when indented. A "#" later in a line stays in the value.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // An indented line continues a value only if a key came before it in this section. Right after
    // a header last_key is empty, so an indented "key = value" there is read as a key.
    if (!sections.empty() && !last_key.empty() && (line[0] == ' ' || line[0] == '\t')) {
      sections.back().keys[last_key] += "\n" + t;  // a value's next line
      continue;
    }
    if (t.front() == '[' && t.back() == ']') {
      sections.push_back({trimmed(t.substr(1, t.size() - 2)), number, {}});
      last_key.clear();
      continue;
    }
    // The first separator splits the line, so later ones stay in the value: "port = 22:23" gives
    // "22:23".
    const std::size_t eq = t.find_first_of("=:");
    if (eq == std::string::npos || sections.empty()) continue;
    last_key = trimmed(t.substr(0, eq));
    sections.back().keys[last_key] = trimmed(t.substr(eq + 1));
  }
  return sections;
}

// A time of the jail file ("600", "10m", "1h", "1d", "1w", "-1") in seconds;
// false for another form.
bool read_time(const std::string& text, long long& seconds) {
  if (text == "-1") {
    seconds = -1;
    return true;
  }
  // Parts are added up, with or without spaces between them: "1h 30m" is 3600 + 1800 = 5400, and
  // "1d12h" is 129600. A number without a letter counts as seconds.
  long long total = 0;
  std::size_t at = 0;
  bool any = false;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // Rejects a part without leading digits, such as the "m" of "10 m". At most nine digits keep
    // stoll from throwing, and the product with a week's 604800 seconds well inside long long.
    if (end == at || end - at > 9) return false;
    long long n = std::stoll(text.substr(at, end - at));
    long long unit = 1;
    if (end < text.size() && text[end] != ' ') {
      switch (text[end]) {
        case 's':
          unit = 1;
          break;
        case 'm':
          unit = 60;
          break;
        case 'h':
          unit = 3600;
          break;
        case 'd':
          unit = 86400;
          break;
        case 'w':
          unit = 604800;
          break;
        default:
          return false;
      }
      ++end;
    }
    total += n * unit;
    any = true;
    while (end < text.size() && text[end] == ' ') ++end;
    at = end;
  }
  // Empty text gives false, since no part was read; callers treat an unset time before calling.
  seconds = total;
  return any;
}

// The match is exact and in lower case. An absent key arrives as an empty string and so counts as
// false.
bool truth(const std::string& v) { return v == "true" || v == "yes" || v == "1" || v == "on"; }

// The jails whose services have a ready rule, by the names jail files give
// them.
const std::map<std::string, std::string>& jail_rules() {
  // Each name on the right must be one that ready_rule knows, because import_jails uses the
  // pointer it returns without a test. Two jails may share a rule; their watches are then told
  // apart by a number.
  static const std::map<std::string, std::string> rules = {
      {"sshd", "sshd"},
      {"ssh", "sshd"},
      {"nginx-http-auth", "nginx-auth"},
      {"nginx-limit-req", "nginx-limit-req"},
      {"postfix-sasl", "postfix-sasl"},
      {"dovecot", "dovecot"},
      {"exim", "exim"},
      {"vsftpd", "vsftpd"},
      {"proftpd", "proftpd"},
      {"mysqld-auth", "mariadb"},
      {"mariadb", "mariadb"},
      {"postgresql", "postgresql"},
  };
  return rules;
}

}  // namespace

// Writes settings text to standard output and returns 0 even when jails were left out, which the
// notes tell. It returns 3 only when the jail file is missing or cannot be read.
int import_jails(const std::string& path) {
  bool found = false;
  std::string text;
  try {
    text = vornik::internal::read_whole_file(path, "jail file", &found);
  } catch (const std::exception& e) {
    std::cerr << "fenlock: " << e.what() << std::endl;
    return 3;
  }
  if (!found) {
    std::cerr << "fenlock: no jail file at " << path << std::endl;
    return 3;
  }
  const std::vector<ini_section> sections = read_ini(text);
  // Collected in a pass of its own, so a DEFAULT section serves jails that stand before it in the
  // file too.
  std::map<std::string, std::string> defaults;
  for (const ini_section& s : sections) {
    if (s.name == "DEFAULT") defaults = s.keys;
  }
  // A jail's own key comes first, then DEFAULT's, then an empty string. A key set to nothing in
  // the jail still hides the default.
  const auto value = [&](const ini_section& s, const char* key) {
    const auto at = s.keys.find(key);
    if (at != s.keys.end()) return at->second;
    const auto d = defaults.find(key);
    return d == defaults.end() ? std::string() : d->second;
  };
  std::vector<std::string> watches, notes;
  long long ban = 600, find = 600, retry = 5;  // the jail files' own defaults when none is set
  // Set by the first jail with a ready rule and readable times. That jail decides the one limit,
  // window and ban length, and later jails are only compared with it.
  bool taken = false;
  std::vector<std::string> never;
  std::set<std::string> names;
  for (const ini_section& s : sections) {
    if (s.name == "DEFAULT" || s.name == "INCLUDES" || s.name == "Definition") continue;
    if (!truth(value(s, "enabled"))) continue;
    const std::string where = "[" + s.name + "] (line " + std::to_string(s.line) + ")";
    const auto rule = jail_rules().find(s.name);
    if (rule == jail_rules().end()) {
      notes.push_back(where + ": no ready rule for it; write a [[rule]] from its service's lines");
      continue;
    }
    long long b = 0, f = 0;
    const std::string bantime = value(s, "bantime"), findtime = value(s, "findtime");
    const std::string maxretry = value(s, "maxretry");
    const bool times_read =
        (bantime.empty() || read_time(bantime, b)) && (findtime.empty() || read_time(findtime, f));
    long long r = 0;
    // The digit and length tests run before stoll, so it cannot throw, and the value is stored in
    // r within the condition. The accepted range is 1 to 99999.
    const bool retry_read =
        maxretry.empty() || (maxretry.find_first_not_of("0123456789") == std::string::npos &&
                             maxretry.size() < 6 && (r = std::stoll(maxretry)) > 0);
    // taken stays false here, so the next jail whose times can be read supplies them instead.
    if (!times_read || !retry_read) {
      notes.push_back(where + ": a bantime, findtime or maxretry of another form (" + bantime +
                      ", " + findtime + ", " + maxretry + "); the watch is made, its times not");
    } else if (!taken) {
      if (!bantime.empty()) ban = b;
      if (!findtime.empty()) find = f;
      if (!maxretry.empty()) retry = r;
      taken = true;
    } else if ((!bantime.empty() && b != ban) || (!findtime.empty() && f != find) ||
               (!maxretry.empty() && r != retry)) {
      // Only values that are set are compared. With a first bantime of "1h", a later "10m" is
      // noted (600 against 3600), while a jail without a bantime draws no note for it.
      notes.push_back(where +
                      ": its bantime, findtime or maxretry differ from the first "
                      "jail's; every watch counts with the one limit, window and ban length");
    }
    if (!value(s, "port").empty()) {
      notes.push_back(where + ": port = " + value(s, "port") +
                      " is not kept; its bans cover "
                      "every port");
    }
    // Splitting on white space also parts the lines that read_ini joined with newlines. Entries
    // count even if the jail gets no watch below for want of a source.
    std::istringstream ignored(value(s, "ignoreip"));
    for (std::string entry; ignored >> entry;) {
      while (!entry.empty() && entry.back() == ',') entry.pop_back();
      vornik::internal::net n;
      if (vornik::internal::read_address(entry, n) ||
          vornik::internal::read_network_masked(entry, n)) {
        if (std::find(never.begin(), never.end(), entry) == never.end()) never.push_back(entry);
      } else if (!entry.empty()) {
        notes.push_back(where + ": ignoreip " + entry + " is no address or network; left out");
      }
    }
    std::string name = rule->second;
    // insert fails while the name is taken, so the jails "sshd" and "ssh", both on the rule
    // "sshd", become "sshd" and "sshd-2". A name stays used even if its jail is then left out.
    for (int i = 2; !names.insert(name).second; ++i) name = rule->second + "-" + std::to_string(i);
    std::string watch = "[[watch]]\nname = " + vornik::internal::quoted(name) +
                        "\nrule = " + vornik::internal::quoted(rule->second) + "\n";
    const std::string backend = value(s, "backend");
    const log_rule* ready = vornik::service::ready_rule(rule->second);
    const std::string logpath = value(s, "logpath");
    // A prefix test, so a backend with options after "systemd" is taken too.
    if (backend.rfind("systemd", 0) == 0) {
      // A rule that names no programs has nothing to pick out of the journal, so its watch needs a
      // file.
      if (ready->programs.empty()) {
        notes.push_back(where + ": backend = systemd, but the rule " + rule->second +
                        " reads its service's own log file; set the watch's file");
        continue;
      }
      watch += "journal = true\n";
    } else if (logpath.find('\n') != std::string::npos ||
               logpath.find_first_of("*?[%") != std::string::npos) {
      // The newline comes from read_ini joining continued lines. Patterns and "%" variables are
      // not expanded here, so such a path cannot be written as one file.
      notes.push_back(where + ": logpath holds several paths, a pattern or a variable (" + logpath +
                      "); write one watch a file");
      continue;
    } else if (logpath.empty() || logpath.front() != '/') {
      notes.push_back(where + ": no logpath; set the watch's file or journal = true");
      continue;
    } else {
      watch += "file = " + vornik::internal::quoted(logpath) + "\n";
    }
    watches.push_back(watch);
  }
  // Rounds up to whole minutes and never below 1: 90 seconds give 149 / 60 = 2, and 0 gives 1. A
  // negative time becomes 5270400 minutes, which is 3660 days.
  const auto minutes = [](long long seconds) {
    return seconds < 0 ? 5270400LL : std::max(1LL, (seconds + 59) / 60);
  };
  std::cout << "# From " << path << ": " << watches.size() << " jails mapped, " << notes.size()
            << " notes at the end.\n"
            << "db_path = \"/var/lib/fenlock/bans\"\n"
            << "ban_minutes = " << minutes(ban) << (ban < 0 ? "  # bantime = -1: ten years" : "")
            << "\nwindow_minutes = " << minutes(find) << "\nlimit = " << retry << "\n";
  std::cout << "never_ban = [\"127.0.0.0/8\", \"::1\"";
  for (const std::string& n : never) {
    if (n != "127.0.0.0/8" && n != "::1" && n != "127.0.0.1/8") {
      std::cout << ", " << vornik::internal::quoted(n);
    }
  }
  std::cout << "]\n";
  for (const std::string& w : watches) std::cout << "\n" << w;
  if (!notes.empty()) std::cout << "\n# Not carried over:\n";
  for (const std::string& n : notes) std::cout << "# " << n << "\n";
  std::cout << std::flush;
  // The notes are repeated on standard error, so they are still seen when standard output is sent
  // to a settings file.
  for (const std::string& n : notes) std::cerr << path << ": " << n << "\n";
  return 0;
}
