// For any line, each ready rule either counts no failure or names an
// address that the library's reader takes whole and that stands in the
// line as a word of its own: never a part of a longer word, so a rule
// never makes an address out of pieces of the client's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "address.hpp"
#include "log_rule.hpp"
#include "rule_matcher.hpp"

namespace {

bool address_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

std::vector<vornik::service::rule_matcher>& matchers() {
  static std::vector<vornik::service::rule_matcher> all = [] {
    std::vector<vornik::service::rule_matcher> m;
    for (const auto& r : vornik::service::ready_rules()) m.emplace_back(std::vector{r});
    return m;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string::npos) return 0;  // the splitter's lines have none
  for (auto& m : matchers()) {
    vornik::service::rule_matcher::found found;
    if (m.match_line(line, found) != vornik::service::rule_matcher::result::failure) continue;
    vornik::internal::net address;
    if (!vornik::internal::read_address(found.address, address)) std::abort();
    bool standing = false;
    for (std::size_t at = line.find(found.address); at != std::string::npos;
         at = line.find(found.address, at + 1)) {
      const std::size_t end = at + found.address.size();
      if ((at == 0 || !address_character(line[at - 1])) &&
          (end == line.size() || !address_character(line[end]))) {
        standing = true;
      }
    }
    if (!standing) std::abort();
  }
  return 0;
}
