// Bytes read from a log cut into its lines, with a bound on a line's length:
// a longer line is cut, counted and never matched, and no more than the
// bound is ever held. One per source, used by its reader's thread alone.
#ifndef FENLOCK_SERVICE_LINE_SPLITTER_HPP
#define FENLOCK_SERVICE_LINE_SPLITTER_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vornik {
namespace service {

class line_splitter {
 public:
  // Lines of up to `most` bytes, without their newline (and a carriage
  // return before it) are handed to `on_line`.
  using line_handler = std::function<void(std::string_view)>;
  line_splitter(std::size_t most, line_handler on_line);

  // Hands on each whole line in `bytes`, keeping a last part without its
  // newline for the next call.
  void feed(std::string_view bytes);

  // The part held back (a last line still being written), dropped: the
  // source was cut short or replaced.
  void drop_held() { held.clear(), skipping = false; }

  std::size_t held_bytes() const { return held.size(); }
  std::uint64_t lines() const { return lines_seen; }
  std::uint64_t cut() const { return lines_cut; }

 private:
  void line(std::string_view text);

  std::size_t most;
  line_handler on_line;
  std::string held;       // a line's first part, never more than `most`
  bool skipping = false;  // within a line already cut, until its newline
  std::uint64_t lines_seen = 0;
  std::uint64_t lines_cut = 0;
};

}  // namespace service
}  // namespace vornik

#endif  // FENLOCK_SERVICE_LINE_SPLITTER_HPP
