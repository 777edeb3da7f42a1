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

// Reads one file's tables into a _settings, gathering every fault.
class settings_reader {
 public:
  // Reads `text` into `out`; the faults, in the text's order.
  std::vector<internal::settings_fault> read(const std::string& text, _settings& out) {
    toml::table root;
    try {
      root = toml::parse(text);
    } catch (const toml::parse_error& e) {
      fault(e.source().begin.line, "", std::string(e.description()));
      return sorted();
    }
    read_top(root);
    if (const toml::node* e = root.get("escalation")) {
      if (const toml::table* t = table_of(*e, "escalation")) read_escalation(*t);
    }
    if (const toml::node* f = root.get("fleet")) {
      if (const toml::table* t = table_of(*f, "fleet")) read_fleet(*t);
    }
    if (faults.empty()) out = s;
    return sorted();
  }

 private:
  using handler = std::function<void(const toml::node&, const std::string&)>;
  struct key {
    const char* name;
    handler read;
  };

  void fault(std::uint32_t line, const std::string& name, const std::string& why) {
    faults.push_back({line, name, why});
  }

  // The faults in the text's order (a table's keys come sorted).
  std::vector<internal::settings_fault> sorted() {
    std::stable_sort(faults.begin(), faults.end(),
                     [](const auto& a, const auto& b) { return a.line < b.line; });
    return faults;
  }
  void fault(const toml::node& n, const std::string& name, const std::string& why) {
    fault(n.source().begin.line, name, why);
  }

  const toml::table* table_of(const toml::node& n, const std::string& name) {
    if (const toml::table* t = n.as_table()) return t;
    fault(n, name, "must be a table");
    return nullptr;
  }

  // Each key of `t` read by its handler; a key none knows is a fault.
  void read_keys(const toml::table& t, const std::string& section, const std::vector<key>& keys) {
    for (const auto& [name, node] : t) {
      const std::string full =
          section.empty() ? std::string(name.str()) : section + "." + std::string(name.str());
      if (section.empty() && (name.str() == "escalation" || name.str() == "fleet")) continue;
      bool known = false;
      for (const key& k : keys) {
        if (name.str() == k.name) {
          k.read(node, full);
          known = true;
          break;
        }
      }
      if (!known) fault(node, full, "unknown key");
    }
  }

  // A whole number from `least` to `most`.
  template <typename T>
  handler whole(T& out, std::int64_t least = 0,
                std::int64_t most = static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return [this, &out, least, most](const toml::node& n, const std::string& name) {
      const auto* v = n.as_integer();
      if (v == nullptr) return fault(n, name, "must be a whole number");
      if (v->get() < least || v->get() > most) {
        return fault(n, name,
                     "must be from " + std::to_string(least) + " to " + std::to_string(most));
      }
      out = static_cast<T>(v->get());
    };
  }

  // A number (whole or not), which `valid` accepts, its range told in `range`.
  handler number(double& out, std::function<bool(double)> valid, const char* range) {
    return [this, &out, valid, range](const toml::node& n, const std::string& name) {
      double d = 0;
      if (const auto* f = n.as_floating_point()) {
        d = f->get();
      } else if (const auto* i = n.as_integer()) {
        d = static_cast<double>(i->get());
      } else {
        return fault(n, name, "must be a number");
      }
      if (!valid(d)) return fault(n, name, std::string("must be ") + range);
      out = d;
    };
  }

  handler boolean(bool& out) {
    return [this, &out](const toml::node& n, const std::string& name) {
      const auto* v = n.as_boolean();
      if (v == nullptr) return fault(n, name, "must be true or false");
      out = v->get();
    };
  }

  // A text, which `check` may refuse with its reason (empty: accepted).
  handler text(std::string& out, std::function<std::string(const std::string&)> check = nullptr) {
    return [this, &out, check](const toml::node& n, const std::string& name) {
      const auto* v = n.as_string();
      if (v == nullptr) return fault(n, name, "must be a text in quotes");
      if (check) {
        const std::string why = check(v->get());
        if (!why.empty()) return fault(n, name, why);
      }
      out = v->get();
    };
  }

  // A list of texts, each of which `check` takes (its answer empty) or
  // refuses with why; the list is taken whole or not at all.
  handler texts(std::vector<std::string>& out,
                std::function<std::string(const std::string&)> check) {
    return [this, &out, check](const toml::node& n, const std::string& name) {
      const toml::array* list = n.as_array();
      if (list == nullptr) return fault(n, name, "must be a list of texts");
      std::vector<std::string> entries;
      for (const toml::node& e : *list) {
        const auto* v = e.as_string();
        if (v == nullptr) return fault(e, name, "must be a list of texts");
        const std::string why = check(v->get());
        if (!why.empty()) return fault(e, name, why);
        entries.push_back(v->get());
      }
      out = entries;
    };
  }

  static std::string absolute_or_empty(const std::string& p) {
    return p.empty() || p[0] == '/' ? std::string() : "must be an absolute path";
  }

  // An entry of a list of networks (never_ban, fleet.masters): why it is
  // no address or network, or empty.
  static std::string network_fault(const std::string& entry) {
    try {
      internal::networks check({entry});
      return std::string();
    } catch (const std::invalid_argument& why) {
      return std::string(why.what());
    }
  }

  void read_top(const toml::table& t) {
    const auto firewall = [this](const toml::node& n, const std::string& name) {
      const auto* v = n.as_string();
      if (v != nullptr && v->get() == "ufw") {
        s.firewall = _firewall_path::ufw;
      } else if (v != nullptr && v->get() == "nftables") {
        s.firewall = _firewall_path::nftables;
      } else {
        fault(n, name, "must be \"ufw\" or \"nftables\"");
      }
    };
    const auto setup = [](const std::string& p) {
      return !p.empty() && p[0] == '/' && p.find_first_of(" \t\n\r\f\v") == std::string::npos
                 ? std::string()
                 : "must be an absolute path without spaces";
    };
    const auto setup_or_empty = [&setup](const std::string& p) {
      return p.empty() ? std::string() : setup(p);
    };
    const auto db_path = [](const std::string& p) {
      return p.empty() ? "must not be empty" : std::string();
    };
    read_keys(
        t, "",
        {{"ban_minutes", whole(s.ban_minutes)},
         {"window_minutes", whole(s.window_minutes)},
         {"limit", whole(s.limit)},
         {"db_path", text(s.db_path, db_path)},
         {"db_group", text(s.db_group)},
         {"ipv6_prefix", whole(s.ipv6_prefix, 16, 128)},
         {"ipv4_prefix", whole(s.ipv4_prefix, 8, 32)},
         {"prefix_limit", whole(s.prefix_limit)},
         {"prefix56_limit", whole(s.prefix56_limit)},
         {"prefix48_limit", whole(s.prefix48_limit)},
         {"widen_at", whole(s.widen_at)},
         {"failure_records", whole(s.failure_records, 0, std::numeric_limits<std::int64_t>::max())},
         {"stop_seconds",
          number(
              s.stop_seconds, [](double d) { return std::isfinite(d) && d >= 0 && d <= 86400; },
              "a number from 0 to 86400")},
         {"never_ban", texts(s.never_ban, network_fault)},
         {"firewall", firewall},
         {"dry_run", boolean(s.dry_run)},
         {"nft_setup", text(s.nft_setup, setup)},
         {"nft_helper", text(s.nft_helper, setup_or_empty)},
         {"check_firewall", boolean(s.check_firewall)},
         {"control_socket", text(s.control_socket, absolute_or_empty)},
         {"control_mode", whole(s.control_mode, 0, 0777)},
         {"control_group", text(s.control_group)}});
    if (s.db_path.empty() && t.get("db_path") == nullptr) {
      fault(0, "db_path", "must be given (the ban-list file)");  // on no line
    }
  }

  void read_escalation(const toml::table& t) {
    _escalation& e = s.escalation;
    read_keys(t, "escalation",
              {{"factor", number(
                              e.factor, [](double d) { return std::isfinite(d) && d >= 1; },
                              "a number of 1 or more")},
               {"max_minutes", whole(e.max_minutes)},
               {"permanent_from", whole(e.permanent_from)},
               {"jitter", number(
                              e.jitter, [](double d) { return d >= 0 && d < 1; },
                              "a number from 0 to under 1")},
               {"memory_days", whole(e.memory_days)}});
    if (e.factor > 1 && e.max_minutes < s.ban_minutes) {
      const toml::node* at = t.get("max_minutes");
      fault(at != nullptr ? at->source().begin.line : t.source().begin.line,
            "escalation.max_minutes",
            "must be ban_minutes (" + std::to_string(s.ban_minutes) + ") or more");
    }
  }

  void read_fleet(const toml::table& t) {
    _fleet& f = s.fleet;
    read_keys(t, "fleet",
              {{"enabled", boolean(f.enabled)},
               {"host", text(f.host)},
               {"port", whole(f.port, 1, 65535)},
               {"unix_socket", text(f.unix_socket, absolute_or_empty)},
               {"username", text(f.username)},
               {"password_file", text(f.password_file, absolute_or_empty)},
               {"sentinels", texts(f.sentinels,
                                   [](const std::string& entry) {
                                     internal::redis_address a;
                                     std::string why;
                                     return internal::read_redis_address(entry, a, why)
                                                ? std::string()
                                                : entry + ": " + why;
                                   })},
               {"master_name", text(f.master_name)},
               {"sentinel_username", text(f.sentinel_username)},
               {"sentinel_password_file", text(f.sentinel_password_file, absolute_or_empty)},
               {"masters", texts(f.masters, network_fault)},
               {"secret_file", text(f.secret_file, absolute_or_empty)},
               {"prefix", text(f.prefix)},
               {"count_failures", boolean(f.count_failures)},
               {"most_bans_per_minute", whole(f.most_bans_per_minute)}});
    if (!f.sentinels.empty() && f.master_name.empty()) {
      const toml::node* at = t.get("sentinels");
      fault(at != nullptr ? at->source().begin.line : t.source().begin.line, "fleet.sentinels",
            "needs fleet.master_name, the name the sentinels know the master by");
    }
  }

  _settings s;
  std::vector<internal::settings_fault> faults;
};

}  // namespace

namespace internal {

std::vector<settings_fault> read_settings_text(const std::string& text, _settings& out) {
  return settings_reader().read(text, out);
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
