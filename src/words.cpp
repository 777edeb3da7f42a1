/*
 * Both functions are strict and stop at the first fault, so the output may hold a partial result
 * and counts only after true.
 */
#include "words.hpp"

namespace vornik {
namespace internal {

bool split_words(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::size_t from = 0;
  for (;;) {
    const std::size_t space = text.find(' ', from);
    // At the last word `space` is npos, and the huge length makes substr take the rest.
    out.push_back(text.substr(from, space - from));
    if (out.back().empty()) return false;
    if (space == std::string::npos) return true;
    from = space + 1;
  }
}

bool read_decimal(const std::string& text, std::size_t most_digits, std::int64_t& n) {
  // Eighteen digits stay below 10^18, so `n` cannot overflow.
  if (text.empty() || text.size() > most_digits || text.size() > 18) return false;
  n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return true;
}

}  // namespace internal
}  // namespace vornik
