// For any bytes read in any pieces, the line splitter hands on exactly the
// lines a plain split of the whole gives (a carriage return before a
// newline dropped), every line longer than its bound cut and counted
// instead (a last part without its newline as soon as it is longer), and
// never holds more than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_splitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t most = 1 + data[0] % 64;
  const std::size_t piece = 1 + data[1] % 32;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> expected;
  std::uint64_t expected_cut = 0;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (line.size() > most) {
      ++expected_cut;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    expected.push_back(line);
  }
  // A last part past the bound is cut already, before its newline comes.
  if (text.size() - at > most) ++expected_cut;

  std::vector<std::string> got;
  vornik::service::line_splitter splitter(most, [&](std::string_view l) { got.emplace_back(l); });
  for (std::size_t i = 0; i < text.size(); i += piece) {
    splitter.feed(std::string_view(text).substr(i, piece));
    if (splitter.held_bytes() > most) std::abort();
  }
  if (got != expected || splitter.cut() != expected_cut) std::abort();
  return 0;
}
