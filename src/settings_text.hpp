// The settings file's reader on a text, with its faults as values, and the
// TOML forms of a text and a number, for the C interface's settings set by
// name. Not installed.
#ifndef FENLOCK_SRC_SETTINGS_TEXT_HPP
#define FENLOCK_SRC_SETTINGS_TEXT_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fenlock/settings.hpp"

namespace vornik {
namespace internal {

// The largest settings file read: far more than any real one (a long
// never-ban list) and a bound on what a wrong path can make it keep.
constexpr std::size_t settings_file_most = 1u << 20;

// One fault of a settings text: its line (0 for a key that must be given),
// its key ("fleet.port"; empty for a text that is no TOML) and why.
struct settings_fault {
  std::uint32_t line;
  std::string key;
  std::string why;
};

// Reads the TOML `text` into `out`, left untouched unless no fault is found;
// the faults in the text's order. Safe from any thread.
std::vector<settings_fault> read_settings_text(const std::string& text, _settings& out);

// The faults as a file's reader tells them, one a line: "PATH:LINE: KEY:
// why" (no ":LINE" for a fault of no line, no "KEY: " for one of no key).
std::string faults_text(const std::string& path, const std::vector<settings_fault>& faults);

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text);

// A TOML float that reads back as the same double, never as a whole number.
std::string real(double d);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_SETTINGS_TEXT_HPP
