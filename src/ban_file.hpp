// The ban-list file: its line format and its replacement on disk. Not
// installed; the ban list, the fuzzers and the benchmarks use it.
#ifndef FENLOCK_SRC_BAN_FILE_HPP
#define FENLOCK_SRC_BAN_FILE_HPP

#include <istream>
#include <string>
#include <vector>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// Appends one entry to `list` for each line of `in`. Throws
// std::invalid_argument or std::out_of_range for a line whose number cannot
// be read, with a message that starts "stol: " and names `name` (the file)
// and the line's number; the entries before it are appended already.
void read_ban_list(std::istream& in, std::vector<_ban>& list, const std::string& name);

// The file's contents for `list`: "IP-START\n" for each entry, in order.
std::string format_ban_list(const std::vector<_ban>& list);

// Replaces the file at `path` with `text` through a new file renamed over it.
// False on any failure, the old file left as it was and `error` set to the
// step, the file and the system's text for errno ("write /var/lib/x/bans.db.
// tmp.Q2fKx1: No space left on device"). A new file gets the permission bits
// `mode` and, unless `group` is -1, that group; a rewrite keeps the old
// file's bits.
bool replace_file(const std::string& path, const std::string& text, std::string& error,
                  unsigned mode = 0600, int group = -1);

// Throws std::invalid_argument, naming `path`, when another local user could
// change the list or make a rewrite write elsewhere: a symbolic link owned by
// another user than root or this process's, a file that is not a regular
// file, is owned by such a user or is writable by its group or by others, or
// a folder that others may write to but for a sticky one owned by root or by
// this process's user. A path that does not exist yet passes.
void check_ban_list_path(const std::string& path);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_FILE_HPP
