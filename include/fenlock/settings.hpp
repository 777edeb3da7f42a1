// The settings of a ban manager, and the events it reports to the
// application.
#ifndef FENLOCK_SETTINGS_HPP
#define FENLOCK_SETTINGS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vornik {

// What an event reports.
enum class _event_kind {
  ban_decided,           // a failure reached the limit, or ban() was called
  ban_in_place,          // the deny command succeeded and the ban is listed
  ban_failed,            // the deny command failed; the ban is listed all the same
  ban_left_to_operator,  // a rule for the address was there already and is not the
                         // library's: listed, is_banned, but never deleted
  lift_done,             // the ban is gone from the list, its rule deleted if it was the last
  lift_failed,           // the delete command failed; the ban stays and is tried again
  setup_done,            // nftables: the setup file was applied (at start, or the table was
                         // missing); the listed bans are added back next
  setup_failed,          // nftables: applying the setup file failed; the reply says why
  fleet_down,            // the link to the fleet's Redis went down; the host goes on alone;
                         // the reply names the server and says why
  fleet_up,              // the link is up again (or for the first time) and the fleet's
                         // bans, lifts and counts are read
  fleet_refused,         // a message or key from the fleet was malformed and refused; the
                         // reply holds it
  fleet_never_ban,       // a fleet ban of an address on this host's never-ban list, not
                         // applied; told once per ban
  file_failed,           // a rewrite of the ban-list file failed; the reply says why, `ip`
                         // is the ban or lift that changed the list (empty for a retry)
  journal_skipped,       // at start, records of the journal could not be read (a crash cuts
                         // the last) or repeated an id; the reply says how many
  firewall_repaired,     // a check found the firewall not as listed (bans missing, elements
                         // no ban needs, the table gone) and put it right; the reply says what
  nft_helper_up,         // nftables: the nft helper started (first, or again after it ended)
  nft_helper_down,       // nftables: the nft helper ended or could not be started; each
                         // command runs through sudo -n /usr/sbin/nft until it runs again;
                         // the reply says why
};

// How many event kinds there are; each kind's number is below it.
constexpr std::size_t event_kinds = static_cast<std::size_t>(_event_kind::nft_helper_down) + 1;

// The kind's name, as events are logged and as the C, Python and Node
// interfaces give it: "ban_decided" for _event_kind::ban_decided. Empty for
// a number that is no kind.
const char* event_kind_name(_event_kind kind);

// The firewall a manager bans through.
enum class _firewall_path {
  ufw,       // a deny rule per address through "sudo -n ufw"
  nftables,  // an element per address in the sets of the library's own nftables table,
             // through "sudo -n /usr/sbin/nft"; the kernel lifts it at its timeout
};

// One event: what happened, to which address (as the application gave it,
// and as the firewall rule names it; empty for a text that is no address),
// when (seconds since the epoch) and the firewall tool's reply, if a command
// ran. `firewall_inactive` is set when ufw answered that it is disabled: the
// rule is stored and applies once ufw is enabled. The ban events (decided,
// in place, failed, left to the operator) carry the ban's length in seconds
// (`until_lifted` for a permanent ban) and, with escalation on, which offence
// of the address or prefix it is (1 for the first; 0 with escalation off).
struct _event {
  _event_kind kind = _event_kind::ban_decided;
  std::string ip;
  std::string address;
  std::int64_t time = 0;
  std::string reply;
  bool firewall_inactive = false;
  std::int64_t seconds = 0;
  std::uint32_t offence = 0;
  bool dry_run = false;  // the manager is in a dry run: no firewall command ran
};

// Longer bans for repeat offenders. Off by default: every ban lasts
// ban_minutes. The n-th ban of an address or a prefix while its earlier
// offences are remembered lasts ban_minutes × factor^(n-1), no longer than
// max_minutes (which may not be shorter than ban_minutes), and
// from the permanent_from-th on until it is lifted. ban() counts as an
// offence too; lift() forgets the offences of what it lifts, the sweep does
// not. The history is kept in db_path + ".offences" and, with a fleet,
// shared by its hosts.
struct _escalation {
  double factor = 1;                  // 1: every ban as long as the first
  std::uint32_t max_minutes = 10080;  // a week
  std::uint32_t permanent_from = 0;   // 0: no ban is permanent by its count
  // Each ban's length changed at random by up to this fraction either way,
  // after the maximum, so that the bans of a botnet's addresses do not end
  // together. 0: none; under 1.
  double jitter = 0;
  std::uint32_t memory_days = 30;  // an offence is remembered this long after its ban ends
};

// A fleet: managers on several hosts that share one failure count and one
// ban list through a Redis server. Off by default: a manager is host-local.
struct _fleet {
  bool enabled = false;
  std::string host = "127.0.0.1";  // the Redis server's address and port...
  std::uint16_t port = 6379;
  std::string unix_socket;  // ...or its Unix socket, used instead when set
  std::string password;     // for AUTH when set; never logged, in events or in health
  // Or a file holding the password (a last line feed is not part of it),
  // checked as secret_file is; the constructor throws std::invalid_argument
  // when both are set. Empty: none.
  std::string password_file;
  std::string username;  // with the password, AUTH as this ACL user (Redis 6+)
  // Redis Sentinel, in place of host, port and unix_socket: the sentinels
  // to ask for the master named master_name, each "HOST:PORT" ("[ADDRESS]:
  // PORT" for IPv6) or the absolute path of a Unix socket, asked in turn
  // until one names a master that answers ROLE as master; the link follows
  // the sentinels' +switch-master to a new one. The constructor throws
  // std::invalid_argument for an entry of another form, or for sentinels
  // without a master_name. The sentinels' own ACL user and password file
  // (checked as password_file is), when they ask for AUTH.
  std::vector<std::string> sentinels;
  std::string master_name;
  std::string sentinel_username;
  std::string sentinel_password_file;
  // Where a master that the sentinels name may be: addresses and networks
  // in CIDR form. A sentinel that names a master elsewhere is skipped and
  // counted before anything is sent there (the fleet's password least of
  // all), since whoever reaches a sentinel may tell it of a master of their
  // own. Empty: the sentinels' own addresses (a sentinel beside each data
  // server; a sentinel given by name, the addresses the name resolves to at
  // each link), and loopback for a sentinel on a Unix socket. The constructor
  // throws std::invalid_argument for an entry that is no address or
  // network.
  std::vector<std::string> masters;
  // A file holding the fleet's secret (16 bytes or more; a last line feed is
  // not part of it), the same on every host: every message and value is
  // then signed with it (HMAC-SHA256), and hosts refuse what does not
  // verify. The file must be a regular file of root or this process's
  // user that others may neither read nor write; the constructor throws
  // std::invalid_argument, naming the file and never its text, for any
  // other. The secret is never logged, in events or in health. Empty: none.
  std::string secret_file;
  std::string prefix = "fenlock:";  // of every key and of the channel; one per fleet
  bool count_failures = true;       // count every failure fleet-wide too
  // The bans taken from one origin (one host's manager) a minute, and the
  // lifts; past it, its bans (lifts) are refused, counted and reported as
  // fleet_refused. An origin is the sender's own word, so the bans and the
  // lifts of all other hosts together are besides held to four times this
  // a minute: the real bound on what one host holding the fleet's secret
  // can make this host do. 0: no limit. A fleet ban is besides never
  // longer here than this host's own settings let a ban be (until lifted
  // only where escalation's permanent_from is set).
  std::uint32_t most_bans_per_minute = 1000;
};

// The settings of a manager; each member has a default but the ban-list
// file's path, which must be given.
struct _settings {
  std::uint32_t ban_minutes = 60;     // how long a ban lasts
  std::uint32_t window_minutes = 10;  // how long a failure window lasts from its first failure
  std::uint32_t limit = 5;            // the failure within a window that bans
  std::string db_path;                // the ban-list file, used as given; its journal is
                                      // db_path + ".journal"

  // Repeat offenders' longer bans (above); the constructor throws
  // std::invalid_argument for a factor under 1 or not finite, a jitter
  // outside [0, 1), and with a factor over 1 a max_minutes shorter than
  // ban_minutes.
  _escalation escalation;

  // Counting by network prefix, against a peer that takes a new address of
  // its network for each try: every failure counts for its address and for
  // its prefix of this length too, and `prefix_limit` failures of a prefix
  // within a window ban the whole prefix ("2001:db8:1:2::/64"). IPv6: 64, a
  // host's usual share. IPv4: 32, the address alone, so no prefix is counted
  // or banned, since many users share one IPv4 network behind NAT. The
  // constructor throws std::invalid_argument for an IPv6 prefix under 16 or
  // an IPv4 one under 8.
  std::uint32_t ipv6_prefix = 64;
  std::uint32_t ipv4_prefix = 32;
  std::uint32_t prefix_limit = 0;  // 0: four times `limit` (20 for a limit of 5), at least 2

  // Wider IPv6 prefixes counted beside ipv6_prefix, against a peer that
  // takes a new /64 of its /56 or /48 for each try: while ipv6_prefix is
  // longer than 56 (or 48) and under 128, every IPv6 failure counts for its
  // /56 and its /48 too, and this many failures of one within a window ban
  // it whole. 0: that prefix is not counted.
  std::uint32_t prefix56_limit = 500;
  std::uint32_t prefix48_limit = 2000;

  // When this many addresses of one counted prefix are banned at once, the
  // prefix is banned too, and its rule replaces theirs at the next sweep.
  // 0: never.
  std::uint32_t widen_at = 3;

  // The failure table's records at most, addresses and prefixes together
  // (about 90 bytes each: some 90 MB for the default); past it the oldest
  // windows are forgotten first, counted in health().
  std::size_t failure_records = 1000000;

  // The group that may read the ban-list file and its journal: a new file is
  // made 0640 with this group. Empty: 0600, the process's group. The
  // constructor throws std::invalid_argument for a group that does not exist.
  std::string db_group;

  // The destructor waits this long at most for the bans still pending; the
  // rest stay decided in the journal and are carried out at the next start.
  // The command running then is waited for, up to its own time limit.
  // At most one day (86,400 s); more waits that long.
  double stop_seconds = 10;

  // Addresses and networks never banned, in CIDR form ("192.0.2.0/24",
  // "2001:db8::/32", or an address alone); a v4-mapped address matches the
  // IPv4 networks. Their failures are not counted, ban() refuses them and
  // is_banned() is false for them; no prefix that holds one of them is
  // banned, its addresses are banned one by one instead.
  std::vector<std::string> never_ban = {"127.0.0.0/8", "::1"};

  // The firewall path, ufw unless chosen otherwise.
  _firewall_path firewall = _firewall_path::ufw;

  // A dry run, for trying the library on a live service before it may ban:
  // everything happens as usual (counting, decisions, is_banned, events, the
  // ban-list file and its journal, the fleet) but no firewall command ever
  // runs, on either path; every ban is taken as in place and every lift as
  // done. Each event and health() say so. The bans it lists stay in the
  // file: a manager started on it later without the dry run lists them,
  // and on the nftables path adds them to its sets.
  bool dry_run = false;

  // nftables: the setup file the manager applies at start and whenever nft
  // answers that the table is missing (a reboot, a ruleset reload), through
  // "sudo -n /usr/sbin/nft -f FILE". An absolute path without spaces, owned
  // and writable by root alone. The project installs two: fenlock.nft drops
  // banned sources at the input hook, fenlock-forward.nft at the forward
  // hook too (containers' published ports).
  std::string nft_setup = "/etc/fenlock/fenlock.nft";

  // nftables: the helper program that carries out every nftables command,
  // started once through "sudo -n HELPER SETUP NET4 NET6" (the setup file,
  // and the network lengths the manager counts, "-" for none) and kept
  // running; empty: none, each command runs as "sudo -n /usr/sbin/nft".
  // The project installs it as libexec/fenlock/fenlock-nft-helper. While it
  // cannot be started, or after it ends until it runs again, the commands
  // run as without it; each start and end is an event (nft_helper_up,
  // nft_helper_down) and health() tells. An absolute path without spaces.
  std::string nft_helper;

  // nftables: each sweep (about once a minute) reads the library's table
  // back through "sudo -n /usr/sbin/nft -j list table inet fenlock" and puts
  // it right against the list: the setup applied again when the table, a
  // set or the input hook's rules are gone, and each listed ban missing from
  // its set added back with the rest of its time (elements of no listed ban
  // are left alone: another manager may share the table). On ufw, "sudo -n
  // ufw status" is read and each listed ban's missing rule added again. A
  // listener of the ruleset runs the same check on nftables as soon as
  // others delete something of the table. health() and the event
  // firewall_repaired tell what it found; a sudo rule without the listing
  // makes the first check fail and the rest are not tried.
  bool check_firewall = true;

  // The control socket, for the fenlock command: a Unix stream socket at
  // this absolute path on which the manager lists, bans and lifts, and tells
  // its status and metrics, to root, this process's user and the members of
  // `control_group` (others are refused and counted in health()). Its folder
  // must not be writable by others unless it is sticky; a socket left there
  // by a manager that ended is taken over, one that a manager answers on is
  // not (the constructor throws std::invalid_argument). Empty: none.
  std::string control_socket;
  std::uint32_t control_mode = 0660;  // the socket's permission bits
  // Its group, of which this process's user must be a member (the
  // constructor throws std::invalid_argument otherwise); empty: the
  // process's, not let in.
  std::string control_group;

  // The fleet this host belongs to, if any. Needs the library built with
  // hiredis (FENLOCK_WITH_FLEET); without it, the constructor throws
  // std::invalid_argument for an enabled fleet.
  _fleet fleet;

  // Called once for each event, in order, on a thread of the manager's own
  // and never with a lock held that fail(), unfail() or is_banned() take.
  // It may call any member but the destructor; while the manager is being
  // destroyed (it hands on the last events then), any but ban() and lift().
  // An exception it throws is caught and counted in health(). Empty: no
  // events.
  std::function<void(const _event&)> on_event;
};

}  // namespace vornik

#endif  // FENLOCK_SETTINGS_HPP
