// The settings written back as a settings file's text, every key with its
// value. (The file's reader is settings_reader.cpp.)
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

namespace vornik {
namespace {

// Turns a _settings back into TOML text, and a list of faults into the message a reader tells.
// settings_text() writes the top keys first and the two tables after them, passing each value
// through the helper for its type: quoted() for texts, real() for doubles, octal() for the
// socket's mode, truth() for booleans. The helpers share no state, and nothing here checks a value
// against its key's rule; that happens when the text is read.
const char* firewall_name(_firewall_path p) {
  return p == _firewall_path::nftables ? "nftables" : "ufw";
}

}  // namespace

namespace internal {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character; the cast lets it through unchanged.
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

std::string faults_text(const std::string& path, const std::vector<settings_fault>& faults) {
  std::string text;
  for (const settings_fault& f : faults) {
    text += (text.empty() ? "" : "\n") + path +
            (f.line == 0 ? std::string() : ":" + std::to_string(f.line)) + ": " +
            (f.key.empty() ? "" : f.key + ": ") + f.why;
  }
  return text;
}

std::string real(double d) {
  char text[40];
  // Seventeen significant digits are enough to tell any two finite doubles apart, so 0.1 is
  // written as 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", d);
  std::string out = text;
  // Without a point or an exponent TOML would read a whole number: 5 becomes 5.0, while 1e+20
  // stays as it is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace internal

namespace {

using internal::quoted;
using internal::real;

const char* truth(bool b) { return b ? "true" : "false"; }

// TOML's octal form, which the reader gets as a plain whole number: mode 0660 is written 0o660,
// and mode 0 as 0o000.
std::string octal(std::uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "0o%03o", mode);
  return text;
}

}  // namespace

// The names written here must be ones read_settings() knows, or its reading of this text reports
// an unknown key. A new setting needs its line here and its handler in settings_keys.cpp.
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
  // The comma goes before each entry but the first, so an empty list comes out as [].
  for (std::size_t i = 0; i < s.never_ban.size(); ++i) {
    out << (i == 0 ? "" : ", ") << quoted(s.never_ban[i]);
  }
  // Top-level keys have to stay above the [escalation] header: TOML gives a key below a header to
  // that table.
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

}  // namespace vornik
