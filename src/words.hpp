// The words and numbers of the lines that peers send: the fleet's messages
// and keys, and the control socket's requests. Not installed.
#ifndef FENLOCK_SRC_WORDS_HPP
#define FENLOCK_SRC_WORDS_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace vornik {
namespace internal {

// The words of `text`, split at single spaces; false when a word is empty
// (two spaces, or one at either end, or an empty text).
bool split_words(const std::string& text, std::vector<std::string>& out);

// `text` as a decimal number of 1 to `most_digits` digits (at most 18),
// whole; false for anything else.
bool read_decimal(const std::string& text, std::size_t most_digits, std::int64_t& n);

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_WORDS_HPP
