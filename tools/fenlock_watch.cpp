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
  for (const auto& f : faults) {
    std::cerr << path << (f.line == 0 ? std::string() : ":" + std::to_string(f.line)) << ": "
              << (f.key.empty() ? "" : f.key + ": ") << f.why << "\n";
  }
  std::cerr << std::flush;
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
    at = end + 1;
  }
  return false;
}

}  // namespace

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
        if (r.name == name && rules.empty()) rules.push_back(r);
      }
    }
  }
  if (rules.empty()) {
    if (const log_rule* ready = vornik::service::ready_rule(name)) rules.push_back(*ready);
  }
  if (rules.empty()) {
    std::cerr << "fenlock: no rule is called " << name << " (the ready rules:";
    for (const auto& r : vornik::service::ready_rules()) std::cerr << " " << r.name;
    std::cerr << ")" << std::endl;
    return 2;
  }
  const int fd = file == "-" ? 0 : ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    std::cerr << "fenlock: " << file << ": " << std::strerror(errno) << std::endl;
    return 3;
  }
  rule_matcher matcher(rules);
  std::uint64_t failures = 0, near = 0, refused = 0;
  std::set<std::string> addresses;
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
  std::cout << splitter.lines() << " lines, " << failures << " failures of " << addresses.size()
            << " addresses, " << near << " near-misses, " << refused << " not addresses, "
            << splitter.cut() << " cut; "
            << static_cast<std::uint64_t>(seconds > 0 ? splitter.lines() / seconds : 0)
            << " lines a second" << std::endl;
  return 0;
}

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
      if (line.rfind("fenlockd_", 0) != 0 || open == std::string::npos ||
          close == std::string::npos || close < open) {
        continue;
      }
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
