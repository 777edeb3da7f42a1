// The metrics' names and help texts, in the order they are written.
#include "metrics.hpp"

#include <cstdint>
#include <cstdio>

namespace vornik {
namespace internal {
namespace {

void write(std::string& out, const char* name, const char* type, const char* help,
           const std::string& value) {
  out += "# HELP fenlock_";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE fenlock_";
  out += name;
  out += ' ';
  out += type;
  out += "\nfenlock_";
  out += name;
  out += ' ';
  out += value;
  out += '\n';
}

void counter(std::string& out, const char* name, const char* help, std::uint64_t value) {
  write(out, name, "counter", help, std::to_string(value));
}

void gauge(std::string& out, const char* name, const char* help, std::int64_t value) {
  write(out, name, "gauge", help, std::to_string(value));
}

// A gauge of seconds, to the millisecond.
void seconds(std::string& out, const char* name, const char* help, double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  write(out, name, "gauge", help, text);
}

// Each count of health, a counter.
struct count_metric {
  const char* name;
  const char* help;
  std::uint64_t _health::*count;
};

const count_metric counts[] = {
    {"failures_total", "Failures of addresses counted.", &_health::failures_counted},
    {"failures_refused_total", "fail() calls with a text that is no peer's address.",
     &_health::fails_refused},
    {"bans_total", "Bans made, by fail() or ban().", &_health::bans},
    {"bans_failed_total", "Bans whose firewall command failed.", &_health::bans_failed},
    {"bans_left_to_operator_total",
     "Bans left to a rule that was there already and is not the library's.",
     &_health::bans_left_to_operator},
    {"prefix_bans_total", "Bans of a whole network prefix.", &_health::prefix_bans},
    {"bans_repeat_offence_total", "Bans of a second or later offence.",
     &_health::bans_repeat_offence},
    {"lifts_total", "Bans lifted and gone from the list.", &_health::lifts},
    {"lifts_failed_total", "Lift commands that failed.", &_health::lifts_failed},
    {"failure_records_evicted_total", "Failure windows forgotten before their end to make room.",
     &_health::failure_records_evicted},
    {"file_writes_failed_total", "Rewrites of the ban-list file that failed.",
     &_health::file_writes_failed},
    {"event_errors_total", "Exceptions thrown by the event callback.", &_health::event_errors},
    {"setups_total", "nftables setup files applied.", &_health::setups},
    {"setups_failed_total", "nftables setup file applications that failed.",
     &_health::setups_failed},
    {"fleet_bans_applied_total", "Bans of other hosts of the fleet applied here.",
     &_health::fleet_bans_applied},
    {"fleet_lifts_applied_total", "Lifts of other hosts of the fleet that lifted a ban here.",
     &_health::fleet_lifts_applied},
    {"fleet_dropped_total", "Fleet messages dropped.", &_health::fleet_dropped},
    {"fleet_refused_total", "Fleet messages and keys refused.", &_health::fleet_refused},
    {"fleet_never_ban_total", "Fleet bans not applied: on the never-ban list.",
     &_health::fleet_never_ban},
    {"fleet_restored_total", "Fleet ban keys written again after Redis lost them.",
     &_health::fleet_restored},
    {"fleet_switches_total", "Masters the fleet link followed the sentinels to after the first.",
     &_health::fleet_switches},
    {"fleet_sentinels_skipped_total", "Sentinels that could not be reached or named no master.",
     &_health::fleet_sentinels_skipped},
    {"journal_records_skipped_total",
     "Journal records the start could not read, or of an id read already.",
     &_health::journal_records_skipped},
    {"offences_forgotten_total",
     "Offences forgotten before their time, the history holding 100,000 at most.",
     &_health::offences_forgotten},
    {"events_dropped_total", "Events dropped, 100,000 waiting for the callback already.",
     &_health::events_dropped},
    {"control_requests_total", "Requests answered on the control socket.",
     &_health::control_requests},
    {"control_refused_total",
     "Control socket connections of peers not let in, or of a user with too many open.",
     &_health::control_refused},
    {"control_accept_failed_total",
     "Control socket connections it could not take, out of file descriptors.",
     &_health::control_accept_failed},
    {"nft_dropped_packets_total", "Packets the nftables table dropped, as read at the last sweep.",
     &_health::nft_dropped_packets},
    {"nft_dropped_bytes_total",
     "Bytes of the packets the nftables table dropped, as read at the last sweep.",
     &_health::nft_dropped_bytes},
    {"firewall_checks_total", "Checks of the firewall against the list.",
     &_health::firewall_checks},
    {"firewall_repairs_total",
     "Elements put back or taken out, and setups applied, by checks of the firewall.",
     &_health::firewall_repairs},
    {"nft_helper_restarts_total", "Times the nft helper was started again after it ended.",
     &_health::nft_helper_restarts},
};

}  // namespace

std::string metrics_text(const _health& h) {
  std::string out;
  for (const count_metric& c : counts) counter(out, c.name, c.help, h.*c.count);
  gauge(out, "bans_listed", "Bans in the list.", static_cast<std::int64_t>(h.bans_listed));
  gauge(out, "bans_permanent", "Listed bans that last until lifted.",
        static_cast<std::int64_t>(h.bans_permanent));
  gauge(out, "bans_pending", "Bans decided whose command has not finished.",
        static_cast<std::int64_t>(h.pending));
  gauge(out, "bans_held", "Decided bans held back: the journal cannot take them (a full disk).",
        static_cast<std::int64_t>(h.bans_held));
  seconds(out, "oldest_pending_seconds", "How long the oldest pending ban has waited.",
          h.oldest_pending_seconds);
  gauge(out, "bans_enforced", "Listed bans the latest check found in force, after its repairs.",
        static_cast<std::int64_t>(h.bans_enforced));
  gauge(out, "last_drift_seconds",
        "When a check last found the firewall not as listed, in seconds since the epoch; 0: never.",
        h.last_drift);
  gauge(out, "setup_ok", "1 when the latest application of the nftables setup file succeeded.",
        h.setup_ok ? 1 : 0);
  gauge(out, "failure_records", "Records in the failure table.",
        static_cast<std::int64_t>(h.failure_records));
  gauge(out, "last_command_ok", "1 when the latest firewall command succeeded.",
        h.last_command_ok ? 1 : 0);
  gauge(out, "firewall_inactive", "1 when the latest reply said ufw is disabled.",
        h.firewall_inactive ? 1 : 0);
  gauge(out, "file_behind", "1 when the ban-list file lacks changes of the list.",
        h.file_behind ? 1 : 0);
  gauge(out, "nft_helper_up", "1 while the nft helper runs.", h.nft_helper_up ? 1 : 0);
  gauge(out, "dry_run", "1 in a dry run: no firewall command runs.", h.dry_run ? 1 : 0);
  gauge(out, "fleet_up", "1 when the link to the fleet's Redis is up and caught up.",
        h.fleet_up ? 1 : 0);
  gauge(out, "fleet_down_since_seconds",
        "When the link to the fleet's Redis went down, in seconds since the epoch; 0 while up.",
        h.fleet_down_since);
  return out;
}

}  // namespace internal
}  // namespace vornik
