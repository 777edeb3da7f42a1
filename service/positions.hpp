// The saved positions of the watched files, one line a watch ("NAME DEVICE
// INODE OFFSET"), so that a restart resumes each where it was. Plain
// functions on texts.
#ifndef FENLOCK_SERVICE_POSITIONS_HPP
#define FENLOCK_SERVICE_POSITIONS_HPP

#include <map>
#include <string>

#include "file_follower.hpp"

namespace vornik {
namespace service {

using positions = std::map<std::string, file_position>;

// The positions in `text`; a line of another form is skipped (that watch
// starts again at its file's end).
positions read_positions(const std::string& text);
std::string format_positions(const positions& p);

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_POSITIONS_HPP
