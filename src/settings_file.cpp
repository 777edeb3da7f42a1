// The settings file: TOML read into _settings, every fault of a file told at
// once with its line, and _settings written back as such a file.
#include "fenlock/settings_file.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet_connection.hpp"
#include "networks.hpp"
#include "private_file.hpp"
#include "settings_keys.hpp"
#include "settings_text.hpp"

#ifdef FENLOCK_WITH_SETTINGS_FILE
// The parser is compiled into this file alone, so the library needs no
// toml++ at run time and its users none at build time.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>
#endif

namespace vornik {
namespace {

const char* firewall_name(_firewall_path p) {
  return p == _firewall_path::nftables ? "nftables" : "ufw";
}

}  // namespace

namespace internal {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string real(double d) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", d);
  std::string out = text;
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace internal

namespace {

using internal::quoted;
using internal::real;

const char* truth(bool b) { return b ? "true" : "false"; }

std::string octal(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0o%03o", mode);
  return text;
}

}  // namespace

std::string settings_text(const _settings& s) {
  std::ostringstream out;
  out << "ban_minutes = " << s.ban_minutes << "\n"
      << "window_minutes = " << s.window_minutes << "\n"
      << "limit = " << s.limit << "\n"
      << "db_path = " << quoted(s.db_path) << "\n"
      << "db_group = " << quoted(s.db_group) << "\n"
      << "ipv6_prefix = " << s.ipv6_prefix << "\n"
      << "ipv4_prefix = " << s.ipv4_prefix << "\n"
      << "prefix_limit = " << s.prefix_limit << "\n"
      << "prefix56_limit = " << s.prefix56_limit << "\n"
      << "prefix48_limit = " << s.prefix48_limit << "\n"
      << "widen_at = " << s.widen_at << "\n"
      << "failure_records = " << s.failure_records << "\n"
      << "stop_seconds = " << real(s.stop_seconds) << "\n"
      << "never_ban = [";
  for (std::size_t i = 0; i < s.never_ban.size(); ++i) {
    out << (i == 0 ? "" : ", ") << quoted(s.never_ban[i]);
  }
  out << "]\n"
      << "firewall = " << quoted(firewall_name(s.firewall)) << "\n"
      << "dry_run = " << truth(s.dry_run) << "\n"
      << "nft_setup = " << quoted(s.nft_setup) << "\n"
      << "nft_helper = " << quoted(s.nft_helper) << "\n"
      << "check_firewall = " << truth(s.check_firewall) << "\n"
      << "control_socket = " << quoted(s.control_socket) << "\n"
      << "control_mode = " << octal(s.control_mode) << "\n"
      << "control_group = " << quoted(s.control_group) << "\n"
      << "\n[escalation]\n"
      << "factor = " << real(s.escalation.factor) << "\n"
      << "max_minutes = " << s.escalation.max_minutes << "\n"
      << "permanent_from = " << s.escalation.permanent_from << "\n"
      << "jitter = " << real(s.escalation.jitter) << "\n"
      << "memory_days = " << s.escalation.memory_days << "\n"
      << "\n[fleet]\n"
      << "enabled = " << truth(s.fleet.enabled) << "\n"
      << "host = " << quoted(s.fleet.host) << "\n"
      << "port = " << s.fleet.port << "\n"
      << "unix_socket = " << quoted(s.fleet.unix_socket) << "\n"
      << "username = " << quoted(s.fleet.username) << "\n"
      << "password_file = " << quoted(s.fleet.password_file) << "\n"
      << "sentinels = [";
  for (std::size_t i = 0; i < s.fleet.sentinels.size(); ++i) {
    out << (i == 0 ? "" : ", ") << quoted(s.fleet.sentinels[i]);
  }
  out << "]\n"
      << "master_name = " << quoted(s.fleet.master_name) << "\n"
      << "sentinel_username = " << quoted(s.fleet.sentinel_username) << "\n"
      << "sentinel_password_file = " << quoted(s.fleet.sentinel_password_file) << "\n"
      << "masters = [";
  for (std::size_t i = 0; i < s.fleet.masters.size(); ++i) {
    out << (i == 0 ? "" : ", ") << quoted(s.fleet.masters[i]);
  }
  out << "]\n"
      << "secret_file = " << quoted(s.fleet.secret_file) << "\n"
      << "prefix = " << quoted(s.fleet.prefix) << "\n"
      << "count_failures = " << truth(s.fleet.count_failures) << "\n"
      << "most_bans_per_minute = " << s.fleet.most_bans_per_minute << "\n";
  return out.str();
}

#ifdef FENLOCK_WITH_SETTINGS_FILE
namespace {

using internal::setting;
using internal::setting_value;

// The settings file's TOML as the keys and values it gives: a table's
// members with dotted keys after the table itself, each with its line.
setting_value value_of(const toml::node& n) {
  setting_value v;
  v.line = n.source().begin.line;
  if (const auto* i = n.as_integer()) {
    v.is = setting_value::type::whole;
    v.whole = i->get();
  } else if (const auto* f = n.as_floating_point()) {
    v.is = setting_value::type::number;
    v.number = f->get();
  } else if (const auto* b = n.as_boolean()) {
    v.is = setting_value::type::truth;
    v.truth = b->get();
  } else if (const auto* t = n.as_string()) {
    v.is = setting_value::type::text;
    v.text = t->get();
  } else if (n.is_table()) {
    v.is = setting_value::type::table;
  } else if (const toml::array* list = n.as_array()) {
    v.is = setting_value::type::texts;
    for (const toml::node& e : *list) {
      const auto* t = e.as_string();
      if (t == nullptr) {  // told at the entry's line
        v = setting_value{};
        v.line = e.source().begin.line;
        return v;
      }
      v.texts.push_back(t->get());
      v.text_lines.push_back(e.source().begin.line);
    }
  }
  return v;
}

std::vector<setting> settings_of(const toml::table& root) {
  std::vector<setting> given;
  std::vector<setting> tables;
  for (const auto& [name, node] : root) {
    const std::string key(name.str());
    given.push_back({key, value_of(node)});
    const toml::table* t = node.as_table();
    if (t == nullptr || (key != "escalation" && key != "fleet")) continue;
    for (const auto& [member, value] : *t) {
      tables.push_back({key + "." + std::string(member.str()), value_of(value)});
    }
  }
  given.insert(given.end(), tables.begin(), tables.end());
  return given;
}

}  // namespace

namespace internal {

std::vector<settings_fault> read_settings_text(const std::string& text, _settings& out) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return {{e.source().begin.line, "", std::string(e.description())}};
  }
  return read_settings(settings_of(root), out);
}

}  // namespace internal

_settings load_settings(const std::string& path) {
  // The settings steer what is banned and what never is: read only from a
  // file that no other user could have changed, and of a bounded size.
  const std::string text =
      internal::read_trusted_file(path, "settings file", internal::settings_file_most);
  _settings s;
  std::string told;
  for (const internal::settings_fault& f : internal::read_settings_text(text, s)) {
    told += (told.empty() ? "" : "\n") + path +
            (f.line == 0 ? std::string() : ":" + std::to_string(f.line)) + ": " +
            (f.key.empty() ? "" : f.key + ": ") + f.why;
  }
  if (!told.empty()) throw std::invalid_argument(told);
  return s;
}

#else

namespace internal {

std::vector<settings_fault> read_settings_text(const std::string&, _settings&) {
  return {{0, "",
           "this fenlock was built without toml++, so it reads no settings "
           "(FENLOCK_WITH_SETTINGS_FILE)"}};
}

}  // namespace internal

_settings load_settings(const std::string& path) {
  throw std::invalid_argument(path +
                              ": this fenlock was built without toml++, so it reads no settings "
                              "file (FENLOCK_WITH_SETTINGS_FILE)");
}

#endif

}  // namespace vornik
