// Files that hold a secret. Not installed.
#ifndef FENLOCK_SRC_PRIVATE_FILE_HPP
#define FENLOCK_SRC_PRIVATE_FILE_HPP

#include <string>

namespace vornik {
namespace internal {

// The text of the private file at `path` (empty path: ""), without a last
// line feed; `what` names it in errors ("the fleet's password file"). The
// file must be a regular file owned by root or this process's user, not
// writable by its group or others and not readable by others. Throws
// std::invalid_argument naming the file and the fault, never its text.
std::string read_private_file(const std::string& path, const char* what);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_PRIVATE_FILE_HPP
