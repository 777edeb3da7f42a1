// The health fields' table, one row a field of _health.
#include "health_fields.hpp"

#include <iterator>

namespace vornik {
namespace internal {
namespace {

// A field's reader, made from its member.
template <std::uint64_t _health::*M>
std::uint64_t whole(const _health& h) {
  // `M` is a template argument, so each member gets a function of its own that takes just a
  // `_health`, which a plain function pointer can hold. For example, `whole<&_health::bans>`
  // returns `h.bans`, and its address goes into the row's `whole` slot.
  return h.*M;
}
// Takes bool members alone: the member's type is part of the template parameter, so
// `truth<&_health::bans>`, naming a counter, does not compile. That keeps a row's kind in step
// with the type of the member it reads.
template <bool _health::*M>
bool truth(const _health& h) {
  return h.*M;
}
// Reads a length of time that may have a fraction. Its result fits the `seconds` slot alone, since
// pointers to functions of different return types do not convert to each other.
template <double _health::*M>
double real(const _health& h) {
  return h.*M;
}
// Signed, unlike the counters, so these members cannot go through `whole`. A 0 is passed on as it
// is; the row's help line says what it means there, such as never, none yet or up.
template <std::int64_t _health::*M>
std::int64_t when(const _health& h) {
  return h.*M;
}
// Returns a copy, so the text stays valid after `h` is gone, as when `h` was itself a temporary.
template <std::string _health::*M>
std::string words(const _health& h) {
  return h.*M;
}

// The braces fill health_field by position: name, kind, help, then the readers whole, flag,
// seconds, time and text. The kind and the one reader that is not null must match, because
// number_of() picks the reader by kind and calls it without a null check. Reordering the struct's
// members means reordering the braces in all six helpers.
constexpr health_field counter(const char* name, const char* help,
                               std::uint64_t (*read)(const _health&)) {
  return {name, health_kind::count, help, read, nullptr, nullptr, nullptr, nullptr};
}
// Uses the same reader slot as a counter, so the kind alone tells a user of the table that this
// value may also fall.
constexpr health_field gauge(const char* name, const char* help,
                             std::uint64_t (*read)(const _health&)) {
  return {name, health_kind::gauge, help, read, nullptr, nullptr, nullptr, nullptr};
}
// Fills the second reader slot and leaves `whole` null, so code that walks the table must look at
// the kind before it calls a reader.
constexpr health_field flag(const char* name, const char* help, bool (*read)(const _health&)) {
  return {name, health_kind::flag, help, nullptr, read, nullptr, nullptr, nullptr};
}
constexpr health_field seconds(const char* name, const char* help, double (*read)(const _health&)) {
  return {name, health_kind::seconds, help, nullptr, nullptr, read, nullptr, nullptr};
}
// Holds a point in time as a whole number, where `seconds` holds a length as a double. An
// unqualified `time(` in this namespace means this helper, not the C library's function.
constexpr health_field time(const char* name, const char* help,
                            std::int64_t (*read)(const _health&)) {
  return {name, health_kind::time, help, nullptr, nullptr, nullptr, read, nullptr};
}
// Takes no help line, since a text is not written as a metric. The help is an empty string and not
// null, so it can be read as a string in any row.
constexpr health_field text(const char* name, std::string (*read)(const _health&)) {
  return {name, health_kind::text, "", nullptr, nullptr, nullptr, nullptr, read};
}

}  // namespace

// The order matters to readers of the table: a new metric goes before the first text row. The
// header's extern declaration gives this const array external linkage; without it the array would
// be private to this file. Rows about `last_failure` use lambdas because a pointer to a member of
// `_health` cannot name a member nested inside another; as they capture nothing, they convert to
// the plain function pointers the helpers take.
const health_field health_fields[] = {
    counter("failures_total", "Failures of addresses counted.", whole<&_health::failures_counted>),
    counter("failures_refused_total", "fail() calls with a text that is no peer's address.",
            whole<&_health::fails_refused>),
    counter("bans_total", "Bans made, by fail() or ban().", whole<&_health::bans>),
    counter("bans_failed_total", "Bans whose firewall command failed.",
            whole<&_health::bans_failed>),
    counter("bans_left_to_operator_total",
            "Bans left to a rule that was there already and is not the library's.",
            whole<&_health::bans_left_to_operator>),
    counter("prefix_bans_total", "Bans of a whole network prefix.", whole<&_health::prefix_bans>),
    counter("bans_repeat_offence_total", "Bans of a second or later offence.",
            whole<&_health::bans_repeat_offence>),
    counter("lifts_total", "Bans lifted and gone from the list.", whole<&_health::lifts>),
    counter("lifts_failed_total", "Lift commands that failed.", whole<&_health::lifts_failed>),
    counter("failure_records_evicted_total",
            "Failure windows forgotten before their end to make room.",
            whole<&_health::failure_records_evicted>),
    counter("file_writes_failed_total", "Rewrites of the ban-list file that failed.",
            whole<&_health::file_writes_failed>),
    counter("event_errors_total", "Exceptions thrown by the event callback.",
            whole<&_health::event_errors>),
    counter("setups_total", "nftables setup files applied.", whole<&_health::setups>),
    counter("setups_failed_total", "nftables setup file applications that failed.",
            whole<&_health::setups_failed>),
    counter("fleet_bans_applied_total", "Bans of other hosts of the fleet applied here.",
            whole<&_health::fleet_bans_applied>),
    counter("fleet_lifts_applied_total",
            "Lifts of other hosts of the fleet that lifted a ban here.",
            whole<&_health::fleet_lifts_applied>),
    counter("fleet_dropped_total", "Fleet messages dropped.", whole<&_health::fleet_dropped>),
    counter("fleet_refused_total", "Fleet messages and keys refused.",
            whole<&_health::fleet_refused>),
    counter("fleet_never_ban_total", "Fleet bans not applied: on the never-ban list.",
            whole<&_health::fleet_never_ban>),
    counter("fleet_restored_total", "Fleet ban keys written again after Redis lost them.",
            whole<&_health::fleet_restored>),
    counter("fleet_switches_total",
            "Masters the fleet link followed the sentinels to after the first.",
            whole<&_health::fleet_switches>),
    counter("fleet_sentinels_skipped_total",
            "Sentinels that could not be reached or named no master.",
            whole<&_health::fleet_sentinels_skipped>),
    counter("journal_records_skipped_total",
            "Journal records the start could not read, or of an id read already.",
            whole<&_health::journal_records_skipped>),
    counter("offences_forgotten_total",
            "Offences forgotten before their time, the history holding 100,000 at most.",
            whole<&_health::offences_forgotten>),
    counter("events_dropped_total", "Events dropped, 100,000 waiting for the callback already.",
            whole<&_health::events_dropped>),
    counter("control_requests_total", "Requests answered on the control socket.",
            whole<&_health::control_requests>),
    counter("control_refused_total",
            "Control socket connections of peers not let in, or of a user with too many open.",
            whole<&_health::control_refused>),
    counter("control_accept_failed_total",
            "Control socket connections it could not take, out of file descriptors.",
            whole<&_health::control_accept_failed>),
    counter("nft_dropped_packets_total",
            "Packets the nftables table dropped, as read at the last sweep.",
            whole<&_health::nft_dropped_packets>),
    counter("nft_dropped_bytes_total",
            "Bytes of the packets the nftables table dropped, as read at the last sweep.",
            whole<&_health::nft_dropped_bytes>),
    counter("firewall_checks_total", "Checks of the firewall against the list.",
            whole<&_health::firewall_checks>),
    counter("firewall_repairs_total",
            "Elements put back or taken out, and setups applied, by checks of the firewall.",
            whole<&_health::firewall_repairs>),
    counter("nft_helper_restarts_total", "Times the nft helper was started again after it ended.",
            whole<&_health::nft_helper_restarts>),
    counter("firewall_listener_restarts_total",
            "Times the nftables listener was started again after it ended.",
            whole<&_health::firewall_listener_restarts>),
    gauge("bans_listed", "Bans in the list.", whole<&_health::bans_listed>),
    gauge("bans_permanent", "Listed bans that last until lifted.", whole<&_health::bans_permanent>),
    gauge("bans_pending", "Bans decided whose command has not finished.", whole<&_health::pending>),
    gauge("bans_held", "Decided bans held back: the journal cannot take them (a full disk).",
          whole<&_health::bans_held>),
    seconds("oldest_pending_seconds", "How long the oldest pending ban has waited.",
            real<&_health::oldest_pending_seconds>),
    gauge("bans_enforced", "Listed bans the latest check found in force, after its repairs.",
          whole<&_health::bans_enforced>),
    time(
        "last_drift_seconds",
        "When a check last found the firewall not as listed, in seconds since the epoch; 0: never.",
        when<&_health::last_drift>),
    flag("setup_ok", "1 when the latest application of the nftables setup file succeeded.",
         truth<&_health::setup_ok>),
    gauge("failure_records", "Records in the failure table.", whole<&_health::failure_records>),
    flag("last_command_ok", "1 when the latest firewall command succeeded.",
         truth<&_health::last_command_ok>),
    flag("firewall_inactive", "1 when the latest reply said ufw is disabled.",
         truth<&_health::firewall_inactive>),
    flag("file_behind", "1 when the ban-list file lacks changes of the list.",
         truth<&_health::file_behind>),
    flag("nft_helper_up", "1 while the nft helper runs.", truth<&_health::nft_helper_up>),
    flag("dry_run", "1 in a dry run: no firewall command runs.", truth<&_health::dry_run>),
    flag("fleet_up", "1 when the link to the fleet's Redis is up and caught up.",
         truth<&_health::fleet_up>),
    time("fleet_down_since_seconds",
         "When the link to the fleet's Redis went down, in seconds since the epoch; 0 while up.",
         when<&_health::fleet_down_since>),
    flag("firewall_listener_up", "1 while the nftables listener of others' deletions runs.",
         truth<&_health::firewall_listener_up>),
    time("fleet_last_switch_seconds",
         "When the fleet link last followed the sentinels to a new master, in seconds since the "
         "epoch; 0: never.",
         when<&_health::fleet_last_switch>),
    time("last_failure_time_seconds",
         "When the latest failed reply came, in seconds since the epoch; 0: none yet.",
         [](const _health& h) { return h.last_failure.time; }),
    flag("last_failure_timed_out", "1 when the latest failed command outlived its time limit.",
         [](const _health& h) { return h.last_failure.timed_out; }),
    text("last_failure", [](const _health& h) { return h.last_failure.text; }),
    text("last_failure_command", [](const _health& h) { return h.last_failure.command; }),
    text("fleet_down_reason", words<&_health::fleet_down_reason>),
    text("fleet_master", words<&_health::fleet_master>),
    text("last_file_error", words<&_health::last_file_error>),
    text("last_setup_error", words<&_health::last_setup_error>),
    text("last_check_error", words<&_health::last_check_error>),
    text("firewall_listener_error", words<&_health::firewall_listener_error>),
    text("nft_helper_error", words<&_health::nft_helper_error>),
};

// Worked out from the array at compile time, so a new row needs no edit here. Other files see the
// array declared without its length and cannot take its size themselves, so they need this to know
// where to stop.
const std::size_t health_field_count = std::size(health_fields);

// Calls the one reader that the helper for this kind filled in. The switch has no default, so a
// compiler that warns of unhandled enumerators can point here when a kind is added.
double number_of(const health_field& f, const _health& h) {
  switch (f.kind) {
    case health_kind::count:
    case health_kind::gauge:
      // A double holds whole numbers exactly up to 2^53, which is 9,007,199,254,740,992. Above
      // that a count is rounded to a nearby one: 2^53 + 1 comes out as 2^53.
      return static_cast<double>(f.whole(h));
    case health_kind::flag:
      return f.flag(h) ? 1 : 0;
    case health_kind::seconds:
      return f.seconds(h);
    case health_kind::time:
      // Seconds since the epoch for present dates are far below 2^53, so the conversion loses
      // nothing, and a 0 stays exactly 0.
      return static_cast<double>(f.time(h));
    case health_kind::text:
      // Leaves the switch for the 0 below without calling `f.text`. A caller that must tell a text
      // from a metric whose value is 0 has to look at the kind.
      break;
  }
  return 0;
}

}  // namespace internal
}  // namespace vornik
