// The ban list: the bans in force, in their order, their file, and what the
// list knows of the rules they name. Not installed.
#ifndef FENLOCK_SRC_BAN_LIST_HPP
#define FENLOCK_SRC_BAN_LIST_HPP

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// The list in memory and on disk. Not thread-safe: its owner guards every
// call with one lock (the manager's ban_mtx), which is also held through
// each rewrite of the file.
class ban_list {
 public:
  explicit ban_list(std::string db_path) : db_path(std::move(db_path)) {}

  // Refuses a path another local user could meddle with, as
  // check_ban_list_path() says, then reads the file into the list; a missing
  // file is an empty list. Throws
  // std::system_error, naming the path, for a file that cannot be read, and
  // as read_ban_list() does for a line that cannot.
  void load_db();

  // Replaces the file with the list, but for the bans left to an operator's
  // rule: after a restart nothing lists them, so nothing deletes that rule.
  // False, the previous file left as it was, on any failure; the file is
  // then behind the list until a rewrite succeeds.
  bool update_db();

  // Whether the last rewrite failed, and why (replace_file()'s text).
  bool behind_list() const { return behind; }
  const std::string& last_error() const { return error; }

  const std::vector<_ban>& entries() const { return banned; }
  bool left_to_operator(std::size_t pos) const { return operators_at[pos]; }

  // Appends a ban; `operators`: it is left to a rule not the library's.
  void append(_ban ban, bool operators);

  // Removes the entry at `pos`.
  void erase(std::size_t pos);

  // The addresses whose rule is not the library's, while a listed ban names
  // them; and those whose rule a lift left standing for bans still pending,
  // whose "Skipping inserting existing rule" is then the library's own rule.
  std::unordered_set<std::string> operator_rules;
  std::unordered_set<std::string> kept_for_pending;

 private:
  const std::string db_path;
  std::vector<_ban> banned;
  std::vector<bool> operators_at;  // for each entry of `banned`
  bool behind = false;             // the last rewrite failed
  std::string error;               // why
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_LIST_HPP
