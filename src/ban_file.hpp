// The ban-list file: its line format and its replacement on disk. Not
// installed; the ban list, the fuzzers and the benchmarks use it.
#ifndef FENLOCK_SRC_BAN_FILE_HPP
#define FENLOCK_SRC_BAN_FILE_HPP

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// A ban's end from its start and length, `until_lifted` for a length that
// is; an end that would overflow is the latest one short of it.
std::int64_t end_of(std::int64_t start, std::int64_t seconds);

// Appends one entry to `list` for each line of `in`: "IP-START", its end
// `default_seconds` after its start, or "IP-START-SECONDS" and
// "IP-START-permanent" (older versions read the start alone, and ignore the
// rest). Throws std::invalid_argument or std::out_of_range for a line whose
// start cannot be read, with a message that starts "stol: " and names
// `name` (the file) and the line's number; the entries before it are
// appended already.
void read_ban_list(std::istream& in, std::vector<_ban>& list, const std::string& name,
                   std::int64_t default_seconds);

// Appends the line of `b` to `text`: its length only when it is not
// `default_seconds` (nor given: an end of 0), so that a list of bans of that
// length is written as older versions wrote it.
void append_ban_line(std::string& text, const _ban& b, std::int64_t default_seconds);

// The length of that line, its line feed included.
std::size_t ban_line_size(const _ban& b, std::int64_t default_seconds);

// The file's contents for `list`: a line for each entry, in order.
std::string format_ban_list(const std::vector<_ban>& list, std::int64_t default_seconds);

// Replaces the file at `path` with `text` through a new file renamed over it.
// False on any failure, the old file left as it was and `error` set to the
// step, the file and the system's text for errno ("write /var/lib/x/bans.db.
// tmp.Q2fKx1: No space left on device"). A new file gets the permission bits
// `mode` and, unless `group` is -1, that group; a rewrite keeps the old
// file's bits.
bool replace_file(const std::string& path, const std::string& text, std::string& error,
                  unsigned mode = 0600, int group = -1);

// Replaces the file as replace_file does, then opens it for appending in
// place of `fd` (closed unless -1): the journal's and the offence history's
// rewrite. False, `fd` left as it was, on any failure.
bool replace_and_reopen(const std::string& path, const std::string& text, int& fd,
                        std::string& error, unsigned mode, int group);

// Writes all of `text` to `fd`, again after an interruption; false when a
// write fails or writes nothing, errno telling why.

// The text of the file at `path`, or an empty text for a missing one, when
// `found` (if given) is set false. Throws std::system_error, naming `what`
// and the path, for any other failure to read it.
std::string read_whole_file(const std::string& path, const char* what, bool* found = nullptr);

// Throws std::invalid_argument, naming `path`, when another local user could
// change the list or make a rewrite write elsewhere: a symbolic link owned by
// another user than root or this process's, a file that is not a regular
// file, is owned by such a user or is writable by its group or by others, or
// a folder that others may write to but for a sticky one owned by root or by
// this process's user. A path that does not exist yet passes.
void check_ban_list_path(const std::string& path);

// The same checks for another file the process trusts, `what` naming it in
// the error ("setup file").
void check_owned_path(const std::string& path, const char* what);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_FILE_HPP
