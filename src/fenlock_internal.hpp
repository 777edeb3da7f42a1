// Pieces of the manager that its fuzzers and benchmarks reach directly.
// Not installed; not part of the interface.
#ifndef FENLOCK_SRC_FENLOCK_INTERNAL_HPP
#define FENLOCK_SRC_FENLOCK_INTERNAL_HPP

#include <istream>
#include <string>
#include <vector>

#include "fenlock/fenlock.hpp"

namespace vornik {
namespace internal {

// True when `ip` is, whole, an IPv4 address in dotted-decimal form or an IPv6
// address in its text form, as inet_pton reads them.
bool valid_ip(const std::string& ip);

// "sudo ufw VERB from IP to any", or an empty text when `ip` fails valid_ip.
std::string rule_command(const char* verb, const std::string& ip);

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

#endif
