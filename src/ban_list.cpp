// The ban list: appended to as bans are carried out, entries removed as they
// are lifted, and written whole after each change.
#include "ban_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "ban_file.hpp"

namespace vornik {
namespace internal {

void ban_list::load_db() {
  check_ban_list_path(db_path);
  // A missing file is an empty list; a file there that cannot be read is
  // not, or the first rewrite would replace its bans with nothing.
  const int fd = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), "cannot read the ban list " + db_path);
  }
  ::close(fd);
  std::ifstream in(db_path);
  if (!in) {
    throw std::system_error(errno, std::generic_category(), "cannot read the ban list " + db_path);
  }
  read_ban_list(in, banned, db_path);
  if (in.bad()) {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(),
                            "cannot read the ban list " + db_path);
  }
  operators_at.assign(banned.size(), false);
}

bool ban_list::update_db() {
  std::string text;
  if (operator_rules.empty()) {
    text = format_ban_list(banned);
  } else {
    std::vector<_ban> ours;
    ours.reserve(banned.size());
    for (std::size_t i = 0; i < banned.size(); ++i) {
      if (!operators_at[i]) ours.push_back(banned[i]);
    }
    text = format_ban_list(ours);
  }
  behind = !replace_file(db_path, text, error);
  return !behind;
}

void ban_list::append(_ban ban, bool operators) {
  banned.push_back(std::move(ban));
  operators_at.push_back(operators);
}

void ban_list::erase(std::size_t pos) {
  banned.erase(banned.begin() + static_cast<std::ptrdiff_t>(pos));
  operators_at.erase(operators_at.begin() + static_cast<std::ptrdiff_t>(pos));
}

}  // namespace internal
}  // namespace vornik
