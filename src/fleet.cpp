// The fleet's messages and ban keys: how they are written and read. Every
// text from Redis is checked here before anything of it reaches the
// manager.
#include "fleet.hpp"

#include <algorithm>
#include <ctime>

#include "fenlock/records.hpp"
#include "firewall.hpp"
#include "words.hpp"

namespace vornik {
namespace internal {
namespace {

// Whether the `n` bytes at `a` and `b` are the same, in a time that does not
// depend on where they differ.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  unsigned char differ = 0;
  // Differences are gathered with OR, so a later match cannot clear an earlier mismatch, and the
  // loop has no early exit whose timing would show where it stopped.
  for (std::size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

bool origin_ok(const std::string& origin) {
  // Capital hexadecimal digits are refused too, so an id has a single spelling.
  if (origin.size() != 16) return false;
  for (char c : origin) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ban_times(const std::string& start_text, const std::string& duration_text, std::int64_t& start,
               std::int64_t& duration) {
  return read_decimal(start_text, 18, start) && start > 0 &&
         read_decimal(duration_text, 18, duration) && duration >= 1 &&
         duration <= longest_fleet_ban;
}

}  // namespace

bool read_fleet_address(const std::string& text, ban_target& target) {
  // Comparing the parsed address with the text refuses a second spelling, which would otherwise
  // put one address under two keys.
  return read_target(text, target) && target.address == text;
}

bool read_fleet_message(const std::string& text, fleet_message& m) {
  std::vector<std::string> w;
  if (!split_words(text, w)) return false;
  // Fields are filled in before the checks finish, so after a false return `m` may be half written
  // and must not be used.
  m.sent = 0;
  if (w.size() == 5 && w[0] == "ban") {
    m.what = fleet_message::kind::ban;
    m.origin = w[4];
    return read_fleet_address(w[1], m.target) && ban_times(w[2], w[3], m.start, m.duration) &&
           origin_ok(m.origin);
  }
  if (w.size() == 3 && w[0] == "lift") {
    m.what = fleet_message::kind::lift;
    m.origin = w[2];
    // A lift carries no times; zeroing them keeps those of an earlier ban from staying in a reused
    // `m`.
    m.start = m.duration = 0;
    return read_fleet_address(w[1], m.target) && origin_ok(m.origin);
  }
  return false;
}

bool read_signed_fleet_message(const std::string& text, fleet_message& m) {
  // The last word is SENT: "lift ADDRESS ORIGIN 500" gives 500, and the three words before it go
  // to read_fleet_message, which would refuse four.
  const std::size_t space = text.rfind(' ');
  std::int64_t sent = 0;
  if (space == std::string::npos || !read_decimal(text.substr(space + 1), 18, sent) || sent <= 0 ||
      !read_fleet_message(text.substr(0, space), m)) {
    return false;
  }
  // Set last, because read_fleet_message zeroes it.
  m.sent = sent;
  return true;
}

bool read_fleet_lift_value(const std::string& text, std::int64_t& when) {
  return read_decimal(text, 18, when) && when > 0;
}

bool read_fleet_offence_value(const std::string& text, std::uint32_t& count) {
  std::int64_t n;
  // The range is checked before the cast, so narrowing to 32 bits loses nothing.
  if (!read_decimal(text, 18, n) || n < 1 || n > 1000000) return false;
  count = static_cast<std::uint32_t>(n);
  return true;
}

std::int64_t fleet_duration(std::int64_t seconds) {
  // Zero or less goes as 1, since ban_times refuses anything shorter on the receiving side.
  return std::clamp<std::int64_t>(seconds, 1, longest_fleet_ban);
}

std::int64_t local_length(std::int64_t duration) {
  return duration >= longest_fleet_ban ? until_lifted : duration;
}

bool read_fleet_ban_value(const std::string& text, std::int64_t& start, std::int64_t& duration) {
  std::vector<std::string> w;
  return split_words(text, w) && w.size() == 2 && ban_times(w[0], w[1], start, duration);
}

bool fleet_ban_in_bounds(std::int64_t start, std::int64_t duration, std::int64_t now) {
  // With `now` 10000 and a skew of 300, a start of 10300 passes and 10301 does not; an end of 9701
  // passes and 9700 does not.
  return start <= now + fleet_clock_skew && start + duration > now - fleet_clock_skew;
}

std::string ban_message(const std::string& address, std::int64_t start, std::int64_t duration,
                        const std::string& origin) {
  return "ban " + address + " " + std::to_string(start) + " " + std::to_string(duration) + " " +
         origin;
}

std::string lift_message(const std::string& address, const std::string& origin) {
  return "lift " + address + " " + origin;
}

std::string signed_text(const std::string& secret, const std::string& name,
                        const std::string& text) {
  return secret.empty() ? text : text + " " + fleet_tag(secret, name, text);
}

bool verified(const std::string& secret, const std::string& name, std::string& text) {
  if (secret.empty()) return true;
  constexpr std::size_t tag_size = 64;
  // The shortest text accepted is 66 bytes: one of body, the space at index 1 and the 64 of the
  // tag.
  if (text.size() < tag_size + 2 || text[text.size() - tag_size - 1] != ' ') return false;
  const std::string body = text.substr(0, text.size() - tag_size - 1);
  const std::string expected = fleet_tag(secret, name, body);
  // fleet_tag may return an empty text; the size test comes first so that same_bytes never reads
  // past it.
  if (expected.size() != tag_size ||
      !same_bytes(expected.data(), text.data() + text.size() - tag_size, tag_size)) {
    return false;
  }
  // Only a verified text is shortened; a refused one keeps its tag.
  text = body;
  return true;
}

}  // namespace internal
}  // namespace vornik
