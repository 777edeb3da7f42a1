// The settings file's reader in a library built without toml++: a file is
// refused, saying so; settings set in code are checked all the same.
#include "fenlock/settings_file.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "private_file.hpp"
#include "settings_keys.hpp"
#include "settings_text.hpp"

namespace vornik {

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

}  // namespace vornik
