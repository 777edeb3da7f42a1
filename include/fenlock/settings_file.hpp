// A manager's settings read from a TOML file, and written back as one.
#ifndef FENLOCK_SETTINGS_FILE_HPP
#define FENLOCK_SETTINGS_FILE_HPP

#include <string>

#include "fenlock/settings.hpp"

namespace vornik {

// Reads the settings in the TOML file at `path`: each member of _settings by
// its own name at the top, those of _escalation under [escalation] and of
// _fleet under [fleet] (the fleet's password only as `password_file`);
// `firewall` is "ufw" or "nftables". A key left out keeps its default but
// `db_path`, which must be given; `on_event` has none. Relative paths are
// used as given, from the working folder. Throws std::invalid_argument whose
// text has one line per fault, "FILE:LINE: KEY: why", for a file that cannot
// be read or is no TOML, an unknown key, a value of the wrong type or one the
// manager would refuse. Needs the library built with toml++
// (FENLOCK_WITH_SETTINGS_FILE); without it, throws std::invalid_argument.
// Safe from any thread.
_settings load_settings(const std::string& path);

// The settings as a file's text, every key with its value (the defaults
// too), which load_settings reads back as the same settings; a password set
// in the program rather than through a file is not written, nor on_event.
std::string settings_text(const _settings& settings);

}  // namespace vornik

#endif  // FENLOCK_SETTINGS_FILE_HPP
