// Files that hold a secret. Not installed.
#ifndef FENLOCK_SRC_PRIVATE_FILE_HPP
#define FENLOCK_SRC_PRIVATE_FILE_HPP

#include <cstddef>
#include <string>

namespace vornik {
namespace internal {

// The text of the private file at `path` (empty path: ""), without a last
// line feed; `what` names it in errors ("the fleet's password file"). The
// file must be a regular file owned by root or this process's user, not
// writable by its group or others and not readable by others. Throws
// std::invalid_argument naming the file and the fault, never its text.
std::string read_private_file(const std::string& path, const char* what);

// The text of the file at `path` that this process trusts to steer it (its
// settings), of `most` bytes at most; `what` names it in errors ("settings
// file"). The file must be a regular file owned by root or this process's
// user and not writable by its group or others, in a folder others may not
// write to, as check_owned_path() says. A FIFO or device at the path is
// refused without a wait. Throws std::invalid_argument naming the fault.
std::string read_trusted_file(const std::string& path, const char* what, std::size_t most);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_PRIVATE_FILE_HPP
