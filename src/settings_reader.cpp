// The settings file's reader: TOML read with toml++ into the keys and
// values the settings' table checks, every fault of a file told at once
// with its line. Built with toml++ alone (settings_reader_absent.cpp stands
// in for it without).
#include "fenlock/settings_file.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "private_file.hpp"
#include "settings_keys.hpp"
#include "settings_text.hpp"

// The parser is compiled into this file alone, so the library needs no
// toml++ at run time and its users none at build time.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace vornik {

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
  const std::string told = internal::faults_text(path, internal::read_settings_text(text, s));
  if (!told.empty()) throw std::invalid_argument(told);
  return s;
}

}  // namespace vornik
