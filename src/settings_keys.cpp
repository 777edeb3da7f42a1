// The settings' keys and their rules, read from values already taken out of
// their source: one home for what each key may hold.
#include "settings_keys.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet_connection.hpp"
#include "networks.hpp"
#include "settings_rules.hpp"

namespace vornik {
namespace internal {
namespace {

// Reads the keys given into a _settings, gathering every fault. One reading
// of one source, on the caller's thread.
class settings_reader {
 public:
  // Keeps a reference to the caller's vector, which must outlive the reader. Neither `s` nor
  // `faults` is reset, so a reader serves one read().
  explicit settings_reader(const std::vector<setting>& g) : given(g) {}

  // The top is read before the tables because read_escalation() compares its maximum with
  // s.ban_minutes.
  std::vector<settings_fault> read(_settings& out) {
    read_top();
    // A table's members are read when it is there (given as a table, or
    // through a member's dotted key).
    for (const char* table : {"escalation", "fleet"}) {
      const setting* whole = find(table);
      // A table's name given with some other value, as in fleet = 3, is one fault, and the table's
      // members are then not read.
      if (whole != nullptr && whole->value.is != setting_value::type::table) {
        fault(whole->value.line, table, "must be a table");
      } else if (whole != nullptr || has_members(table)) {
        std::string(table) == "fleet" ? read_fleet() : read_escalation();
      }
    }
    // Values gather in `s`, which starts from the defaults, and reach `out` together or not at
    // all. A key not given therefore ends at its default, whatever `out` held before.
    if (faults.empty()) out = s;
    return sorted();
  }

 private:
  using handler = std::function<void(const setting_value&, const std::string&)>;
  struct key {
    const char* name;
    handler read;
  };

  // The last value given for `full`, or null.
  const setting* find(const std::string& full) const {
    // Going on to the end makes the later of two equal keys win, as it does in read_keys(), where
    // the later handler call overwrites the earlier.
    const setting* found = nullptr;
    for (const setting& g : given) {
      if (g.key == full) found = &g;
    }
    return found;
  }

  bool has_members(const std::string& table) const {
    // The dot keeps a longer name, such as "fleets.x", from counting as a member of "fleet".
    const std::string head = table + ".";
    return std::any_of(given.begin(), given.end(),
                       [&](const setting& g) { return g.key.rfind(head, 0) == 0; });
  }

  // Where `full` was given, or else where its table was (0: nowhere).
  std::uint32_t line_of(const std::string& full) const {
    // For a rule across keys, whose key may be missing: without a fleet.sentinels of its own, the
    // line of [fleet] is told.
    if (const setting* g = find(full)) return g->value.line;
    const setting* table = find(full.substr(0, full.find('.')));
    return table != nullptr ? table->value.line : 0;
  }

  void fault(std::uint32_t line, const std::string& name, const std::string& why) {
    faults.push_back({line, name, why});
  }

  // The faults in the text's order (a table's keys come sorted).
  std::vector<settings_fault> sorted() {
    // Faults without a line have 0 and come first; the stable sort leaves faults of one line in
    // the order they were found.
    std::stable_sort(faults.begin(), faults.end(),
                     [](const auto& a, const auto& b) { return a.line < b.line; });
    return faults;
  }
  void fault(const setting_value& v, const std::string& name, const std::string& why) {
    fault(v.line, name, why);
  }

  // Each key given of `section` ("" for the top) read by its handler; a key
  // none knows is a fault.
  void read_keys(const std::string& section, const std::vector<key>& keys) {
    for (const setting& g : given) {
      // Split at the first dot only: "fleet.port" gives "fleet" and "port", while "a.b.c" gives
      // "a" and "b.c".
      const std::size_t dot = g.key.find('.');
      const std::string in = dot == std::string::npos ? std::string() : g.key.substr(0, dot);
      const std::string name = dot == std::string::npos ? g.key : g.key.substr(dot + 1);
      if (section.empty() && dot == std::string::npos &&
          (name == "escalation" || name == "fleet")) {
        continue;  // the tables, read after the top
      }
      if (section.empty() && dot == std::string::npos && is_service_section(name)) {
        continue;  // fenlockd's, which its own reader checks
      }
      // Each pass takes its own section's keys. The top's pass also takes dotted keys of sections
      // other than the two tables, so that "foo.bar" is reported as unknown instead of being
      // passed over.
      if (in != section && !(section.empty() && in != "escalation" && in != "fleet")) continue;
      bool known = false;
      for (const key& k : keys) {
        // The section is compared as well, or "foo.limit" would be read as the top's "limit".
        if (in == section && name == k.name) {
          // The handler gets the full key, so that its faults name "fleet.port" and not just
          // "port".
          k.read(g.value, g.key);
          known = true;
          break;
        }
      }
      if (!known) fault(g.value, g.key, "unknown key");
    }
  }

  // A whole number from `least` to `most`.
  template <typename T>
  handler whole(T& out, std::int64_t least = 0,
                std::int64_t most = static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    // The handler holds a reference to the field it fills, so it must not outlive this reader. A
    // refused value leaves the field at what it held.
    return [this, &out, least, most](const setting_value& v, const std::string& name) {
      if (v.is != setting_value::type::whole) return fault(v, name, "must be a whole number");
      // Both bounds are allowed. For fleet.port, 65535 is taken and 65536 is told "must be from 1
      // to 65535".
      if (v.whole < least || v.whole > most) {
        return fault(v, name,
                     "must be from " + std::to_string(least) + " to " + std::to_string(most));
      }
      // The cast keeps the value as long as `most` fits T. For an unsigned 64-bit T the default
      // `most` would turn negative, so such a key has to pass its own, as failure_records does.
      out = static_cast<T>(v.whole);
    };
  }

  // A number (whole or not), which `valid` accepts, its range told in `range`.
  handler number(double& out, std::function<bool(double)> valid, const char* range) {
    // `range` is kept as a bare pointer, so it must outlive the handler; the callers pass string
    // literals.
    return [this, &out, valid, range](const setting_value& v, const std::string& name) {
      double d = 0;
      if (v.is == setting_value::type::number) {
        d = v.number;
      } else if (v.is == setting_value::type::whole) {
        // TOML tells 2 from 2.0, so factor = 2 arrives as a whole number and is converted here.
        d = static_cast<double>(v.whole);
      } else {
        return fault(v, name, "must be a number");
      }
      if (!valid(d)) return fault(v, name, std::string("must be ") + range);
      out = d;
    };
  }

  handler boolean(bool& out) {
    return [this, &out](const setting_value& v, const std::string& name) {
      if (v.is != setting_value::type::truth) return fault(v, name, "must be true or false");
      out = v.truth;
    };
  }

  // A text, which `check` may refuse with its reason (empty: accepted).
  handler text(std::string& out, std::function<std::string(const std::string&)> check = nullptr) {
    // Without a check any text is accepted, the empty one included.
    return [this, &out, check](const setting_value& v, const std::string& name) {
      if (v.is != setting_value::type::text) return fault(v, name, "must be a text in quotes");
      if (check) {
        const std::string why = check(v.text);
        if (!why.empty()) return fault(v, name, why);
      }
      out = v.text;
    };
  }

  // A list of texts, each of which `check` takes (its answer empty) or
  // refuses with why; the list is taken whole or not at all.
  handler texts(std::vector<std::string>& out,
                std::function<std::string(const std::string&)> check) {
    return [this, &out, check](const setting_value& v, const std::string& name) {
      if (v.is != setting_value::type::texts) return fault(v, name, "must be a list of texts");
      // Stops at the first entry refused, so a list adds at most one fault however many of its
      // entries are wrong.
      for (std::size_t i = 0; i < v.texts.size(); ++i) {
        const std::string why = check(v.texts[i]);
        if (!why.empty()) {
          // Points at the entry's own line, which in a list over several lines differs from the
          // key's; a source that gave no entry lines falls back to the key's.
          return fault(i < v.text_lines.size() ? v.text_lines[i] : v.line, name, why);
        }
      }
      out = v.texts;
    };
  }

  // Looks at the first character only: spaces are allowed here, unlike in command_path().
  static std::string absolute_or_empty(const std::string& p) {
    return p.empty() || p[0] == '/' ? std::string() : "must be an absolute path";
  }

  // An entry of a list of networks (never_ban, fleet.masters): why it is
  // no address or network, or empty.
  static std::string network_fault(const std::string& entry) {
    try {
      // Built only to have the entry parsed: the constructor's std::invalid_argument carries the
      // reason, and the object is dropped. One entry at a time ties the reason to that entry.
      networks check({entry});
      return std::string();
    } catch (const std::invalid_argument& why) {
      return std::string(why.what());
    }
  }

  void read_top() {
    // A wrong type and an unknown word end in the same fault, since both leave the same two
    // choices.
    const auto firewall = [this](const setting_value& v, const std::string& name) {
      const bool text = v.is == setting_value::type::text;
      if (text && v.text == "ufw") {
        s.firewall = _firewall_path::ufw;
      } else if (text && v.text == "nftables") {
        s.firewall = _firewall_path::nftables;
      } else {
        fault(v, name, "must be \"ufw\" or \"nftables\"");
      }
    };
    const auto setup = [](const std::string& p) {
      return command_path(p) ? std::string() : command_path_rule;
    };
    // Holds `setup` by reference, which works because both lambdas live until read_keys() below
    // returns.
    const auto setup_or_empty = [&setup](const std::string& p) {
      return p.empty() ? std::string() : setup(p);
    };
    const auto db_path = [](const std::string& p) {
      return p.empty() ? "must not be empty" : std::string();
    };
    // Each handler is bound to its field of `s` before any key is read. The bounds of control_mode
    // are told in decimal, so a mode above 0777 gives "must be from 0 to 511".
    read_keys(
        "",
        {{"ban_minutes", whole(s.ban_minutes)},
         {"window_minutes", whole(s.window_minutes)},
         {"limit", whole(s.limit)},
         {"db_path", text(s.db_path, db_path)},
         {"db_group", text(s.db_group)},
         {"ipv6_prefix", whole(s.ipv6_prefix, ipv6_prefix_least, ipv6_prefix_most)},
         {"ipv4_prefix", whole(s.ipv4_prefix, ipv4_prefix_least, ipv4_prefix_most)},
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
    // Only a key not given at all is told here. A db_path given empty or with a wrong type has its
    // fault from the handler already, and find() keeps it from getting a second.
    if (s.db_path.empty() && find("db_path") == nullptr) {
      fault(0, "db_path", "must be given (the ban-list file)");  // on no line
    }
  }

  void read_escalation() {
    _escalation& e = s.escalation;
    // An infinite factor would pass d >= 1, hence its isfinite test. The jitter needs none:
    // infinity fails d < 1, and a NaN fails every comparison.
    read_keys("escalation",
              {{"factor", number(
                              e.factor, [](double d) { return std::isfinite(d) && d >= 1; },
                              "a number of 1 or more")},
               {"max_minutes", whole(e.max_minutes)},
               {"permanent_from", whole(e.permanent_from)},
               {"jitter", number(
                              e.jitter, [](double d) { return d >= 0 && d < 1; },
                              "a number from 0 to under 1")},
               {"memory_days", whole(e.memory_days)}});
    // Checked once all keys are in, since it joins two of them: with factor 2, max_minutes 30 and
    // ban_minutes 60 it is a fault. If ban_minutes was itself refused, its default is compared.
    if (max_below_ban(e, s.ban_minutes)) {
      fault(line_of("escalation.max_minutes"), "escalation.max_minutes",
            "must be ban_minutes (" + std::to_string(s.ban_minutes) + ") or more");
    }
  }

  void read_fleet() {
    _fleet& f = s.fleet;
    read_keys("fleet",
              {{"enabled", boolean(f.enabled)},
               {"host", text(f.host)},
               {"port", whole(f.port, 1, 65535)},
               {"unix_socket", text(f.unix_socket, absolute_or_empty)},
               {"username", text(f.username)},
               {"password_file", text(f.password_file, absolute_or_empty)},
               {"sentinels", texts(f.sentinels,
                                   [](const std::string& entry) {
                                     // The parsed address is dropped, as the entry is kept as
                                     // text; only the yes or no and the reason count.
                                     redis_address a;
                                     std::string why;
                                     return read_redis_address(entry, a, why) ? std::string()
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
    // Waits for the whole table because the two keys may come in either order. A refused list
    // leaves `sentinels` at its default.
    if (!f.sentinels.empty() && f.master_name.empty()) {
      fault(line_of("fleet.sentinels"), "fleet.sentinels",
            "needs fleet.master_name, the name the sentinels know the master by");
    }
  }

  const std::vector<setting>& given;
  // Starts with the defaults of _settings; the handlers write into it.
  _settings s;
  std::vector<settings_fault> faults;
};

}  // namespace

// Asked by read_keys() for names without a dot, so a dotted key such as "watch.x" is still
// reported as unknown.
bool is_service_section(const std::string& name) {
  return name == "watch" || name == "rule" || name == "service";
}

// A new reader for each call, so calls share nothing but what the caller passes in.
std::vector<settings_fault> read_settings(const std::vector<setting>& given, _settings& out) {
  return settings_reader(given).read(out);
}

}  // namespace internal
}  // namespace vornik
