#include "line_splitter.hpp"

#include <cstring>
#include <utility>

namespace vornik {
namespace service {

line_splitter::line_splitter(std::size_t m, line_handler h) : most(m), on_line(std::move(h)) {}

void line_splitter::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  ++lines_seen;
  on_line(text);
}

void line_splitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t end =
        found == nullptr ? bytes.size() : static_cast<const char*>(found) - bytes.data();
    const std::string_view part = bytes.substr(0, end);
    if (skipping) {
      // The rest of a line already cut and counted.
    } else if (held.size() + part.size() > most) {
      ++lines_seen;
      ++lines_cut;
      held.clear();
      skipping = found == nullptr;
    } else if (found != nullptr && held.empty()) {
      line(part);  // the common case: a whole line within one read, not copied
    } else {
      held.append(part);
      if (found != nullptr) {
        line(held);
        held.clear();
      }
    }
    if (found == nullptr) return;
    skipping = false;
    bytes.remove_prefix(end + 1);
  }
}

}  // namespace service
}  // namespace vornik
