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
// std::invalid_argument or std::out_of_range ("stol") for a line whose number
// cannot be read; the entries before it are appended already.
void read_ban_list(std::istream& in, std::vector<_ban>& list);

// The file's contents for `list`: "IP-START\n" for each entry, in order.
std::string format_ban_list(const std::vector<_ban>& list);

// Replaces the file at `path` with `text` through a new file renamed over it.
bool replace_file(const std::string& path, const std::string& text);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_BAN_FILE_HPP
