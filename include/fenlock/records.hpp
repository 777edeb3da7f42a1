// The records a ban manager hands out: ban-list entries, failure records,
// failed replies of the firewall tool and its health.
#ifndef FENLOCK_RECORDS_HPP
#define FENLOCK_RECORDS_HPP

#include <cstdint>
#include <limits>
#include <string>

namespace vornik {

// The end, or the length, of a ban that lasts until it is lifted.
constexpr std::int64_t until_lifted = std::numeric_limits<std::int64_t>::max();

// One entry of the ban list: the banned address or network ("2001:db8:1:2::/64"),
// exactly as the application gave it or as the library names a prefix it
// banned, when its ban began and when it ends (seconds since the epoch;
// `until_lifted` for a permanent ban). bans() always gives the end; 0 in an
// entry made without one.
struct _ban {
  std::string ip;
  std::int64_t start;
  std::int64_t end = 0;
};

// One record of the failure table: when the address's current window began
// (the time of its first failure) and how many failures the window holds.
struct _fail {
  std::int64_t start;
  std::uint32_t count = 0;
};

// A reply of the firewall tool that was not a success: the command line it
// answered, what the command printed on standard output (sudo and ufw write
// their own errors to standard error, which passes through to the process's),
// and when (seconds since the epoch). An empty command means there was none.
// `timed_out` is set when the command outlived the time limit and was ended.
struct _reply {
  std::string command;
  std::string text;
  std::int64_t time = 0;
  bool timed_out = false;
};

// What a manager has done since it was made, for monitoring: a ban that fails
// is otherwise silent.
struct _health {
  std::uint64_t bans = 0;                     // bans made, by fail() or ban()
  std::uint64_t bans_failed = 0;              // of those, bans whose firewall command failed
  std::uint64_t bans_left_to_operator = 0;    // of those, bans left to a rule not the library's
  std::uint64_t lifts = 0;                    // bans lifted and gone from the list
  std::uint64_t lifts_failed = 0;             // lift commands that failed; each is tried again
  _reply last_failure;                        // the latest failed reply, if any
  bool last_command_ok = true;                // the latest command succeeded (true before any)
  bool firewall_inactive = false;             // the latest command's reply said ufw is disabled
  std::uint64_t pending = 0;                  // bans decided whose command has not finished
  double oldest_pending_seconds = 0;          // how long the oldest of those has waited
  std::uint64_t event_errors = 0;             // exceptions thrown by the event callback
  std::uint64_t setups = 0;                   // nftables: setup file applied with success
  std::uint64_t setups_failed = 0;            // nftables: setup file applications that failed
  bool fleet_up = false;                      // fleet: the link to Redis is up and the
                                              // fleet's bans and counts are read
  std::int64_t fleet_down_since = 0;          // fleet: when the link went down (0 while up)
  std::string fleet_down_reason;              // fleet: why the last try to link failed
                                              // ("Redis at ... refused AUTH: WRONGPASS ..."),
                                              // empty while up
  std::uint64_t fleet_bans_applied = 0;       // fleet: bans of other hosts applied here
  std::uint64_t fleet_lifts_applied = 0;      // fleet: lifts of other hosts that lifted a ban
                                              // here
  std::uint64_t fleet_dropped = 0;            // fleet: messages dropped, the queue being full
                                              // or the link going down with them in flight
  std::uint64_t fleet_refused = 0;            // fleet: malformed messages and keys refused
  std::uint64_t fleet_never_ban = 0;          // fleet: bans not applied: on the never-ban list
  std::uint64_t fleet_restored = 0;           // fleet: ban keys Redis had lost, written again
                                              // from this host's list
  std::string fleet_master;                   // fleet through sentinels: the master in use
                                              // ("HOST:PORT"), empty before the first
  std::uint64_t fleet_switches = 0;           // fleet through sentinels: masters linked to
                                              // after the first
  std::int64_t fleet_last_switch = 0;         // fleet through sentinels: when the last
                                              // switch was linked (0: none)
  std::uint64_t fleet_sentinels_skipped = 0;  // fleet through sentinels: sentinels that could
                                              // not be reached or named no master
  std::uint64_t file_writes_failed = 0;       // rewrites of the ban-list file that failed
  bool file_behind = false;                   // the last rewrite failed: the file lacks changes
                                              // of the list; tried again at each sweep
  std::string last_file_error;                // the latest failed rewrite's step, file and
                                              // errno text
  std::uint64_t fails_refused = 0;            // fail() calls with a text that is no peer's
                                              // address: not counted, not stored
  std::uint64_t failure_records = 0;          // records in the failure table now
  std::uint64_t failure_records_evicted = 0;  // windows forgotten before their end to keep
                                              // within failure_records
  std::uint64_t prefix_bans = 0;              // of the bans made, those of a whole prefix
  std::uint64_t bans_repeat_offence = 0;      // of the bans made, a second or later offence
                                              // of their address or prefix (escalation)
  std::uint64_t bans_permanent = 0;           // listed bans that last until lifted, now
  std::uint64_t journal_records_skipped = 0;  // journal records the start could not read, or
                                              // of an id read already (kept all the same)
  std::uint64_t offences_forgotten = 0;       // offences forgotten before their time: the
                                              // history holds 100,000 at most
  bool dry_run = false;                       // a dry run: no firewall command runs
  std::uint64_t failures_counted = 0;         // failures of addresses counted, since the start
  std::uint64_t bans_listed = 0;              // bans in the list now
  std::uint64_t control_requests = 0;         // control socket: requests answered
  std::uint64_t control_refused = 0;          // control socket: connections of peers not let
                                              // in, or of a user with too many open
  std::uint64_t control_accept_failed = 0;    // control socket: connections it could not take,
                                              // the process being out of descriptors
  std::uint64_t nft_dropped_packets = 0;      // nftables: packets the library's table dropped,
  std::uint64_t nft_dropped_bytes = 0;        // and their bytes, as read at the last sweep
  std::uint64_t bans_held = 0;                // decided bans not carried out yet: the journal
                                              // cannot take them (a full disk); tried each second
  std::uint64_t events_dropped = 0;           // events not handed on: 100,000 were waiting
                                              // for the callback
  bool setup_ok = true;                       // nftables: the latest application of the setup
                                              // file succeeded (true before any)
  std::string last_setup_error;               // nftables: why the latest that failed did
  std::uint64_t firewall_checks = 0;          // checks of the firewall against the list made
  std::uint64_t bans_enforced = 0;            // listed bans found in force by the latest check,
                                              // after its repairs
  std::uint64_t firewall_repairs = 0;         // elements put back or taken out, and setups
                                              // applied, by checks
  std::int64_t last_drift = 0;                // when a check last found the firewall not as
                                              // listed (0: never)
  std::string last_check_error;               // why the latest check could not read the
                                              // firewall (empty when it could)
  bool firewall_listener_up = false;          // nftables: the listener of others' deletes
                                              // in the table runs
  std::uint64_t firewall_listener_restarts = 0;  // nftables: times it was started again
  std::string firewall_listener_error;           // nftables: why it last ended
  bool nft_helper_up = false;                    // nftables: the nft helper runs (nft_helper set)
  std::uint64_t nft_helper_restarts = 0;         // nftables: times it was started again
  std::string nft_helper_error;                  // nftables: why it last ended or failed to start
};

}  // namespace vornik

#endif  // FENLOCK_RECORDS_HPP
