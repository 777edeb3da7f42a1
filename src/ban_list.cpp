// The ban list: appended to as bans are carried out, entries removed as they
// are lifted, and written whole after each change.
#include "ban_list.hpp"

#include <fstream>

#include "ban_file.hpp"

namespace vornik {
namespace internal {

void ban_list::load_db() {
  std::ifstream in(db_path);
  if (in) read_ban_list(in, banned);
  operators_at.assign(banned.size(), false);
}

bool ban_list::update_db() const {
  if (operator_rules.empty()) return replace_file(db_path, format_ban_list(banned));
  std::vector<_ban> ours;
  ours.reserve(banned.size());
  for (std::size_t i = 0; i < banned.size(); ++i) {
    if (!operators_at[i]) ours.push_back(banned[i]);
  }
  return replace_file(db_path, format_ban_list(ours));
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
