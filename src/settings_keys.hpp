// The settings' keys: each key's name, its type and its rule, in one table,
// read by the settings file's reader and by the C interface's typed
// setters. Needs no TOML library. Not installed.
#ifndef FENLOCK_SRC_SETTINGS_KEYS_HPP
#define FENLOCK_SRC_SETTINGS_KEYS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "fenlock/settings.hpp"
#include "settings_text.hpp"

namespace vornik {
namespace internal {

// One value given for a key, as its source read it: a file's TOML, or one
// of the C interface's setters. `line` is where it was written (0: no line).
struct setting_value {
  enum class type { whole, number, truth, text, texts, table, other };
  type is = type::other;
  std::int64_t whole = 0;
  double number = 0;
  bool truth = false;
  std::string text;
  std::vector<std::string> texts;
  std::vector<std::uint32_t> text_lines;  // the line of each of `texts`, when known
  std::uint32_t line = 0;
};

// A key (dotted for a table's member: "fleet.port", "escalation.factor";
// the table itself as "fleet", of type table) and its value.
struct setting {
  std::string key;
  setting_value value;
};

// The sections of the settings file that fenlockd reads, the log service
// ("watch", "rule", "service"), which the library's reader leaves to it.
bool is_service_section(const std::string& name);

// Reads `given` into `out`, left untouched unless no fault is found; the
// faults in the order of their lines. A key given twice is read twice, the
// later winning. Safe from any thread.
std::vector<settings_fault> read_settings(const std::vector<setting>& given, _settings& out);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_SETTINGS_KEYS_HPP
