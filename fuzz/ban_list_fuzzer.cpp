// Any file contents either load or raise the conversion error that loading
// defines; a list that loads is written and loaded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ban_file.hpp"

namespace {

// Order counts: entries are compared position by position, on ip, start and end alone, so the same
// bans in another order are not equal.
bool same(const std::vector<vornik::_ban>& a, const std::vector<vornik::_ban>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ip != b[i].ip || a[i].start != b[i].start || a[i].end != b[i].end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream file(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<vornik::_ban> loaded;
  try {
    vornik::internal::read_ban_list(file, loaded, "input", 3600);
  } catch (const std::invalid_argument& e) {
    // rfind with position 0 can match only at the start, so this tests the message's prefix. An
    // exception of another type is not caught and ends the run as a crash.
    if (std::string(e.what()).rfind("stol: input line ", 0) != 0) std::abort();
    return 0;
  } catch (const std::out_of_range& e) {
    if (std::string(e.what()).rfind("stol: input line ", 0) != 0) std::abort();
    return 0;
  }
  for (const vornik::_ban& b : loaded) {
    if (b.ip.find('-') != std::string::npos || b.ip.find('\n') != std::string::npos) std::abort();
    // A fresh string for each ban, so its size is that of the one appended line, which
    // ban_line_size must predict exactly.
    std::string line;
    vornik::internal::append_ban_line(line, b, 3600);
    if (line.size() != vornik::internal::ban_line_size(b, 3600)) std::abort();
  }
  std::istringstream written(vornik::internal::format_ban_list(loaded, 3600));
  std::vector<vornik::_ban> again;
  // Outside the try block, so even the two errors accepted for raw input count as failures here.
  vornik::internal::read_ban_list(written, again, "output", 3600);  // must not throw
  if (!same(loaded, again)) std::abort();
  return 0;
}
