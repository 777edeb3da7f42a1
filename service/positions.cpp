/*
 * Turns saved positions into text and back, one record a line; a name must hold no white space, or
 * its line is skipped on reading.
 */
#include "positions.hpp"

#include <sstream>

namespace vornik {
namespace service {

positions read_positions(const std::string& text) {
  positions p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    file_position at;
    std::string rest;
    // A missing number or a fifth word skips the line; of two lines with one name the last holds.
    if (words >> name >> at.device >> at.inode >> at.offset && !(words >> rest)) p[name] = at;
  }
  return p;
}

std::string format_positions(const positions& p) {
  std::string text;
  for (const auto& [name, at] : p) {
    text += name + " " + std::to_string(at.device) + " " + std::to_string(at.inode) + " " +
            std::to_string(at.offset) + "\n";
  }
  return text;
}

}  // namespace service
}  // namespace vornik
