// The fleet: managers on several hosts sharing one failure count and one ban
// list through Redis. The messages and keys the hosts exchange; the link a
// manager keeps to Redis is in fleet_link.hpp. Not installed.
//
// In Redis, under the fleet's prefix P:
//   P fail:ADDRESS   a failure count, INCR'd by every host, expiring at the end of
//                    the window its first failure opened
//   P ban:ADDRESS    "START DURATION", expiring with the ban
//   P lift:ADDRESS   "TIME": the address was lifted then; the bans of it that
//                    began then or before are lifted on every host. Kept for
//                    as long as the bans it lifted had left
//   P offence:ADDRESS  "COUNT": the address's offences so far, fleet-wide,
//                    expiring when the last is no longer remembered (hosts
//                    with escalation on)
//   P events         the channel: "ban ADDRESS START DURATION ORIGIN" and
//                    "lift ADDRESS ORIGIN", ORIGIN being the sending manager's id
// With a fleet secret, every message ends in " SENT TAG" and every value in
// " TAG": SENT is when the message was sent, TAG the HMAC-SHA256 of the
// channel's or the key's name, a line feed and the text before " TAG", in
// 64 lowercase hexadecimal digits. A host refuses a message or a value
// whose tag does not verify, and a message sent more than the clock skew
// from its own clock.
// ADDRESS is the address or network ("2001:db8:1:2::/64") as the firewall
// names it (firewall_address()); a failure of an address counts under its
// counted prefix too. DURATION is the ban's own length; a ban until lifted
// goes as one of longest_fleet_ban, which hosts read back as until lifted.
#ifndef FENLOCK_SRC_FLEET_HPP
#define FENLOCK_SRC_FLEET_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ban_target.hpp"

namespace vornik {
namespace internal {

// The longest ban a fleet message may carry: ten years, in seconds.
constexpr std::int64_t longest_fleet_ban = 10LL * 366 * 24 * 3600;

// One message of the channel, read.
struct fleet_message {
  enum class kind { ban, lift } what = kind::ban;
  ban_target target;  // its text spelled as the firewall names it
  std::int64_t start = 0;
  std::int64_t duration = 0;
  std::string origin;
  std::int64_t sent = 0;  // signed messages only
};

// Reads `text`, an address or a network spelled as the firewall names it
// ("2001:db8::/64", never "2001:DB8::/64" or "::ffff:192.0.2.1"), into
// `target`; false for any other text.
bool read_fleet_address(const std::string& text, ban_target& target);

// Reads `text`; false for anything but exactly one of the two forms, with an
// address or a network in the form the firewall names it (the manager then
// takes only the prefix lengths it counts), a start after the epoch, a
// duration from 1 s to longest_fleet_ban and an origin of 16 hexadecimal
// digits.
bool read_fleet_message(const std::string& text, fleet_message& message);

// Reads a signed message's text, its tag taken off: one of the two forms
// and " SENT", a time after the epoch.
bool read_signed_fleet_message(const std::string& text, fleet_message& message);

// A tombstone's value, "TIME", a decimal number after the epoch; and an
// offence count's, "COUNT", from 1 to a million.
bool read_fleet_lift_value(const std::string& text, std::int64_t& when);
bool read_fleet_offence_value(const std::string& text, std::uint32_t& count);

// A ban's length as the fleet's messages carry it, and back.
std::int64_t fleet_duration(std::int64_t seconds);
std::int64_t local_length(std::int64_t duration);

// The ban key's value, "START DURATION", read with the same checks.
bool read_fleet_ban_value(const std::string& text, std::int64_t& start, std::int64_t& duration);

// The clock skew allowed between hosts.
constexpr std::int64_t fleet_clock_skew = 5 * 60;

// The longest fleet message a host takes in: a signed message is some
// hundred bytes. A longer one is refused before it is kept (the link is
// made again past it).
constexpr std::size_t fleet_message_most = 64 * 1024;

// The bans (and the lifts) taken from all other hosts together in one
// minute: this many times the limit of one origin.
constexpr std::uint32_t fleet_origins_at_most = 4;

// Whether a ban of `start` and `duration` is within bounds at `now`: begun
// no later than now plus the skew, and ended, if at all, less than the skew
// ago (such a ban is not applied, but it is no forgery).
bool fleet_ban_in_bounds(std::int64_t start, std::int64_t duration, std::int64_t now);

std::string ban_message(const std::string& address, std::int64_t start, std::int64_t duration,
                        const std::string& origin);
std::string lift_message(const std::string& address, const std::string& origin);

// The tag of `text` under `name` (a key's or the channel's) with `secret`.
// Needs the fleet form (libcrypto); without it, empty.
std::string fleet_tag(const std::string& secret, const std::string& name, const std::string& text);

// `text` and its tag, " TAG" after it; `text` alone without a secret.
std::string signed_text(const std::string& secret, const std::string& name,
                        const std::string& text);

// Without a secret, true. With one, whether `text` ends in " TAG" and the
// tag verifies (compared in constant time); then the tag is taken off.
bool verified(const std::string& secret, const std::string& name, std::string& text);

}  // namespace internal

}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_HPP
