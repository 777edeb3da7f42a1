// fenlockd's sections of the settings file: what it watches ([[watch]]),
// the operator's own rules ([[rule]]) and its own settings ([service]),
// read from the file's text into values, every fault told with its line.
// Plain values; safe from any thread.
#ifndef FENLOCK_SERVICE_WATCH_SETTINGS_HPP
#define FENLOCK_SERVICE_WATCH_SETTINGS_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "log_rule.hpp"
#include "settings_text.hpp"

namespace vornik {
namespace service {

// Where a watch reads its lines from.
enum class source_kind { file, pipe, journal };

struct watch {
  std::string name;
  source_kind source = source_kind::file;
  std::string file;                // for a file: its absolute path
  std::vector<std::string> units;  // for the journal: the units read (empty: the rules')
  std::vector<log_rule> rules;     // resolved: ready rules and the file's own
  unsigned line = 0;               // where the watch was written
};

struct service_settings {
  std::string state_directory = "/var/lib/fenlock";  // positions and cursors
  std::size_t line_most = 16 * 1024;                 // a longer line is cut and not read
  std::string journal_directory;  // the journal's files; empty: the system's journal
  std::vector<watch> watches;
};

// Reads the watches, rules and service settings of the TOML `text` into
// `out`, left untouched unless no fault is found; the faults in the text's
// order. Each rule's patterns are compiled, so that one that either engine
// refuses is a fault here and not at the service's start.
std::vector<internal::settings_fault> read_service_settings(const std::string& text,
                                                            service_settings& out);

// The watched files that cannot be opened for reading now, each a fault at
// its watch's line (a file not there yet is none: it is waited for).
std::vector<internal::settings_fault> unreadable_sources(const service_settings& s);

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_WATCH_SETTINGS_HPP
