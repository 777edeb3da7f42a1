// The fenlock command: an operator's view of a running manager through its
// control socket, and of a ban-list file without one. `fenlock --help` says
// what it does.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ban_file.hpp"
#include "ban_list.hpp"
#include "escalation.hpp"
#include "fenlock/records.hpp"
#include "fenlock/settings_file.hpp"
#include "firewall.hpp"
#include "journal.hpp"
#include "nft_helper.hpp"
#include "nftables.hpp"
#include "runner.hpp"
#include "settings_rules.hpp"
#include "ufw_path.hpp"
#include "words.hpp"
#ifdef FENLOCK_WITH_SERVICE
#include "fenlock_watch.hpp"
#endif

namespace {

// Printed whole for --help. The limits, defaults and exit statuses it quotes are set again in
// option_rows, in the defaults of options and in the functions that return them, so a change in
// one place needs the same change here.
const char* const help = R"(NAME
    fenlock - list, ban and lift through a running fenlock manager

SYNOPSIS
    fenlock [--socket PATH] list [--json]
    fenlock [--socket PATH] ban ADDRESS|NETWORK [--minutes N]
    fenlock [--socket PATH] lift ADDRESS|NETWORK
    fenlock [--socket PATH] status
    fenlock [--socket PATH] metrics
    fenlock list --file PATH [--ban-minutes N] [--json]
    fenlock check [--firewall ufw|nftables] [--setup FILE] [--helper PATH] [--file PATH]
    fenlock check-config FILE
    fenlock test-rule RULE LOG [--config FILE]
    fenlock import-jails JAIL.LOCAL
    fenlock --config FILE list|ban|lift|status|metrics|check ...
    fenlock --help | --version

DESCRIPTION
    A service that embeds the fenlock library and sets its control socket
    (_settings::control_socket) answers this command on it. Root, the
    service's user and the members of its control group may use it; the
    service refuses everybody else.

    list      the listed bans: the address or network, when the ban began
              and ends (UTC), the time left and the offence it is (0 without
              escalation). --json prints one JSON array instead.
    ban       bans ADDRESS or NETWORK ("2001:db8:1:2::/64") now, for
              --minutes N or the length the service's settings give, and
              waits until its firewall command has run.
    lift      lifts every listed ban of ADDRESS or NETWORK now.
    status    the service's health in words: its firewall path, dry run, the
              listed and pending bans, the last failure, the file, the fleet.
    metrics   the Prometheus text of the service's health.

    check, run as the service's user, verifies what the service will need
    and prints each finding, a fault with its fix: that the sudo rule lets
    this user run every command of the firewall path without a password;
    on nftables, that the table, its sets and its input hook (ahead of
    priority 0) are there; on ufw, that ufw is enabled; and with --file,
    that every ban the list holds is in the firewall. --setup names the
    nftables setup file (/etc/fenlock/fenlock.nft); --helper the nft
    helper (nft_helper), whose one sudo rule is then checked instead and
    the table listed through it. It changes nothing.

    check-config reads a settings file (fenlock.toml(5)) as the library's
    load_settings does and prints the settings in effect, every key with
    its value, defaults too; or each fault, "FILE:LINE: KEY: why", on
    standard error. fenlockd's sections ([[watch]], [[rule]], [service])
    are checked too: an unknown rule, a pattern that does not compile, a
    file that cannot be read; each watch is then printed as a comment. It
    changes nothing.

    test-rule runs a rule of fenlockd (a ready one, "sshd", or one of
    --config's [[rule]]s) over the log LOG ("-": standard input) and prints
    each failure it counts with its address, each near-miss (a line of the
    rule's programs that holds an address and is no failure), and the
    counts with the lines read a second. It bans nothing.

    import-jails reads the INI jail file of another log-reading ban tool
    (jail.local: its enabled jails, bantime, findtime, maxretry, ignoreip,
    logpath and backend) and prints a settings file of the same for
    fenlockd: a watch for each jail whose service has a ready rule, the
    first mapped jail's times and limit, every jail's ignored addresses in
    never_ban, and, as comments and on standard error, what it could not
    carry over. It changes nothing.

    list --file PATH reads a ban-list file and its journal (PATH.journal)
    without a running manager, and writes nothing: the bans the file and
    the journal list, and the bans decided and not yet carried out, marked
    "pending". A line without a length lasts --ban-minutes (--config's
    ban_minutes, else 60).

OPTIONS
    --socket PATH   the control socket (/run/fenlock/control.sock)
    --config FILE   the service's settings file: the control socket, the
                    ban length of a file's bans that give none, and
                    for check the firewall path, the setup file and the
                    ban-list file (once it exists), taken from it (an
                    option given as well wins)
    --json          list as JSON
    --minutes N     the ban's length, 1 to 5270400 minutes (ten years)
    --file PATH     a ban-list file, read offline
    --ban-minutes N the length of a file's bans that give none
    --firewall P    check's firewall path: ufw (the default) or nftables
    --setup FILE    check's nftables setup file
    --helper PATH   check's nft helper

EXIT STATUS
    0  done; for check, every finding is ok; for check-config, the file is
       sound
    1  the service refused or failed it (the reason on standard error); for
       check, a fault was found; for check-config, the file has faults
    2  a usage error
    3  the socket or the file could not be reached or read
    4  the service's answer was cut or not understood
)";

// FENLOCK_VERSION is pasted between two string literals, so the build must define it as a quoted
// string. The protocol number is the same 1 that the requests carry after the word fenlock
// ("fenlock 1 list").
const char* const version = "fenlock " FENLOCK_VERSION ", control protocol 1";

// What the command line asked for, with the defaults in place before parsing starts. main fills it
// from the arguments; take_config may then put the settings file's values in for options that were
// not given.
struct options {
  std::string verb;
  std::vector<std::string> args;
  std::string config;
  std::string socket = "/run/fenlock/control.sock";
  // Lets main tell a socket somebody chose from the default path: status with --config asks the
  // manager after printing the watches only when this is set.
  bool socket_named = false;  // by --socket, or by --config's control_socket
  std::string file;
  std::string firewall = "ufw";
  std::string setup = "/etc/fenlock/fenlock.nft";
  std::string helper;                     // check's nft helper, empty for none
  vornik::_settings settings;             // --config's, for the helper's network lengths
  // A default and the same value typed by hand look alike in the fields above, so the names are
  // kept here. take_config uses them to let a given option win, and main to refuse an option that
  // is for another command.
  std::unordered_set<std::string> given;  // the options given, by name
  bool json = false;
  // 0 means that no length was given. read_count refuses 0, so it can't come from --minutes
  // itself, and main then sends the request without a length.
  long long minutes = 0;
  long long ban_minutes = 60;
};

// Gives back the usage status 2 itself, so that callers can tell the reason and leave in one
// statement: return usage(...).
int usage(const std::string& why) {
  std::cerr << "fenlock: " << why << " (fenlock --help tells more)" << std::endl;
  return 2;
}

// Takes whole numbers from 1 to `most` and leaves n untouched when it refuses, so the default
// stays. With most at 5270400 minutes, the later product with 60 is 316224000 seconds, far inside
// a long long.
bool read_count(const std::string& text, long long most, long long& n) {
  std::int64_t value = 0;
  if (!vornik::internal::read_decimal(text, 9, value) || value < 1 || value > most) return false;
  n = value;
  return true;
}

// Every option: its name; the commands it is for (" list check ": those
// alone; nullptr: any) and the usage error for another; how its value is
// taken into the options (nullptr: a flag, which sets `json`) and the
// usage error for a value it refuses.
struct option_row {
  // Matched whole against the argument, and also the key put into options::given, so take_config
  // has to ask for options by exactly this spelling.
  const char* name;
  // The spaces around the names are part of the format: main looks for the verb with a space on
  // both sides, so the first and last names need theirs too.
  const char* commands;
  // Must be filled wherever commands is: main hands it to usage, which takes a std::string and
  // can't be built from a null pointer.
  const char* elsewhere;
  // May store the value before judging it, as --firewall and the two path options do. That does no
  // harm because main leaves with a usage error as soon as this returns false.
  bool (*take)(options& o, const std::string& value);
  const char* refused;
};

// The paths of --setup and --helper end up inside command lines that words_of splits into words,
// which is why a path with spaces is refused.
bool absolute_path(const std::string& v) { return vornik::internal::command_path(v); }

// main reads this table twice: once to parse the arguments, and once, when the verb is known, to
// refuse options meant for another command. The two passes let an option stand before its command.
// A new option with a value needs a row here and a field in options.
const option_row option_rows[] = {
    {"--json", nullptr, nullptr, nullptr, nullptr},
    {"--config", nullptr, nullptr,
     [](options& o, const std::string& v) {
       o.config = v;
       return true;
     },
     nullptr},
    {"--socket", nullptr, nullptr,
     [](options& o, const std::string& v) {
       o.socket = v;
       return true;
     },
     nullptr},
    {"--file", " list check ", "--file is for list and check alone",
     [](options& o, const std::string& v) {
       o.file = v;
       return true;
     },
     nullptr},
    {"--minutes", " ban ", "--minutes is for ban alone",
     [](options& o, const std::string& v) { return read_count(v, 5270400, o.minutes); },
     "--minutes takes 1 to 5270400"},
    {"--ban-minutes", nullptr, nullptr,
     [](options& o, const std::string& v) { return read_count(v, 5270400, o.ban_minutes); },
     "--ban-minutes takes 1 to 5270400"},
    {"--firewall", " check ", "--firewall, --setup and --helper are for check alone",
     [](options& o, const std::string& v) {
       o.firewall = v;
       return v == "ufw" || v == "nftables";
     },
     "--firewall takes ufw or nftables"},
    {"--setup", " check ", "--firewall, --setup and --helper are for check alone",
     [](options& o, const std::string& v) {
       o.setup = v;
       return absolute_path(v);
     },
     "--setup takes an absolute path without spaces"},
    {"--helper", " check ", "--firewall, --setup and --helper are for check alone",
     [](options& o, const std::string& v) {
       o.helper = v;
       return absolute_path(v);
     },
     "--helper takes an absolute path without spaces"},
};

// Returns a pointer into the static table, good for the whole run, or null for a name not in it.
// The match is exact, so "--file=x" is not found and main refuses it as an unknown option.
const option_row* option_named(const std::string& name) {
  for (const option_row& row : option_rows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// Turns seconds since 1970 into text such as 1970-01-02T00:00:00Z for 86400. A time whose year
// does not fit the calendar structure comes back as the bare number, so a strange value from a
// file or the manager still prints.
std::string utc(std::int64_t t) {
  const std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  if (::gmtime_r(&s, &tm) == nullptr) return std::to_string(t);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Leaves out leading units that are zero but keeps the smaller ones after the first that is shown:
// 93784 seconds give "1d 2h 3m 4s", 86400 give "1d 0h 0m 0s", and 59 give "59s". An end already
// past counts as 0 seconds.
std::string left_of(std::int64_t end, std::int64_t now) {
  // Has to come before the subtraction, since until_lifted is a marker and not a time to count
  // down to.
  if (end == vornik::until_lifted) return "until lifted";
  std::int64_t s = end > now ? end - now : 0;
  const std::int64_t d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60;
  s %= 60;
  std::string out;
  if (d > 0) out += std::to_string(d) + "d ";
  if (d > 0 || h > 0) out += std::to_string(h) + "h ";
  if (d > 0 || h > 0 || m > 0) out += std::to_string(m) + "m ";
  return out + std::to_string(s) + "s";
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned, because a plain char may be signed: a byte of a UTF-8 letter would then be
  // negative, pass the test for control characters and be escaped wrongly. Bytes from 0x80 up go
  // out as they are.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One listed ban as the command prints it.
struct row {
  std::string ip;
  std::int64_t start = 0, end = 0;
  // Kept as text because it is only passed on. The JSON form prints it without quotes, so it has
  // to hold a number or be empty, which is printed as null.
  std::string offence;  // empty: unknown
  bool pending = false;
};

// The one printer for both the live list and a file's, so the two look alike. Rows come out in the
// order given.
void print(const std::vector<row>& rows, bool json) {
  // Read once, so that the time left in all rows is counted from the same moment.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (json) {
    std::cout << "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const row& r = rows[i];
      // A ban without an end has null for both end and left_seconds, so a reader of the JSON
      // doesn't take the marker's value for a time.
      const bool ever = r.end == vornik::until_lifted;
      std::cout << (i == 0 ? "\n  " : ",\n  ") << "{\"ip\": " << json_text(r.ip)
                << ", \"start\": " << r.start
                << ", \"end\": " << (ever ? std::string("null") : std::to_string(r.end))
                << ", \"left_seconds\": "
                << (ever ? std::string("null") : std::to_string(r.end > now ? r.end - now : 0))
                << ", \"offence\": " << (r.offence.empty() ? std::string("null") : r.offence)
                << (r.pending ? ", \"pending\": true" : "") << "}";
    }
    // No rows give "[]" on one line; otherwise the bracket gets a line of its own after the last
    // object.
    std::cout << (rows.empty() ? "]" : "\n]") << std::endl;
    return;
  }
  for (const row& r : rows) {
    std::cout << r.ip << "  " << utc(r.start) << "  "
              << (r.end == vornik::until_lifted ? std::string("permanent") : utc(r.end)) << "  "
              << left_of(r.end, now) << "  offence " << (r.offence.empty() ? "-" : r.offence)
              << (r.pending ? "  pending" : "") << "\n";
  }
  std::cout << rows.size() << (rows.size() == 1 ? " ban" : " bans") << std::endl;
}

// Sends `request` on the socket and reads the whole answer; its status:
// 0 with `lines` the answer's lines between "ok" and "end", else the exit
// status, its reason told.
int ask(const std::string& socket_path, const std::string& request,
        std::vector<std::string>& lines) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // An address of exactly the array's size is refused too, since one byte must stay for the
  // closing zero. The structure was zeroed above, so the copy needs no terminator of its own.
  if (socket_path.size() >= sizeof a.sun_path) return usage("the socket's path is too long");
  socket_path.copy(a.sun_path, sizeof a.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::cerr << "fenlock: cannot reach the manager at " << socket_path << ": "
              << std::strerror(errno) << std::endl;
    // Closed only after the message, because close may change errno, which the message reports.
    // When socket() itself failed there is nothing to close.
    if (fd >= 0) ::close(fd);
    return 3;
  }
  // The protocol is by lines: the newline ends the request, which is why main refuses an address
  // that contains one.
  const std::string line = request + "\n";
  // An answer that came before the whole request went out (a refusal) is
  // read all the same.
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string text;
  // A ban waits for its command, which the manager ends after 30 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    // Waits with what is left of the deadline. Running out of time, a failed read and the manager
    // closing the connection all leave the loop the same way; whether the text is whole is decided
    // afterwards by its framing.
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A refusal is exactly one line, "error REASON". The newline must be the last character, so a
  // reason cut short falls through to status 4. The reason is printed from the seventh character
  // on, with its own newline.
  if (text.rfind("error ", 0) == 0 && text.find('\n') == text.size() - 1) {
    std::cerr << "fenlock: " << text.substr(6);
    return 1;
  }
  // The shortest good answer is "ok\nend\n", seven characters. Checking the length as well keeps
  // the two markers from overlapping and the subtraction below from wrapping round.
  if (text.rfind("ok\n", 0) != 0 || text.size() < 7 ||
      text.compare(text.size() - 4, 4, "end\n") != 0) {
    std::cerr << "fenlock: the manager's answer at " << socket_path << " was cut or not understood"
              << std::endl;
    return 4;
  }
  // Takes off three characters at the front ("ok\n") and four at the back ("end\n"). For
  // "ok\na\nend\n", nine characters, this leaves the two of "a\n", and so one line.
  std::istringstream in(text.substr(3, text.size() - 7));
  lines.clear();
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return 0;
}

// Turns the manager's lines, "IP START END OFFENCE", into rows. Nothing is printed until the last
// line has been read, so a line that can't be understood gives status 4 and no half list.
int list_socket(const options& o) {
  std::vector<std::string> lines;
  if (const int status = ask(o.socket, "fenlock 1 list", lines); status != 0) return status;
  std::vector<row> rows;
  for (const std::string& l : lines) {
    std::istringstream in(l);
    row r;
    std::string end;
    if (!(in >> r.ip >> r.start >> end >> r.offence)) {
      std::cerr << "fenlock: a line of the list was not understood: " << l << std::endl;
      return 4;
    }
    // The end comes as a word because it may be "permanent" instead of seconds since 1970.
    r.end = end == "permanent" ? vornik::until_lifted : std::stoll(end);
    rows.push_back(r);
  }
  print(rows, o.json);
  return 0;
}

// Reads the ban-list file o.file and its journal into `bans`, the pending
// decisions into `pending`; an exit status other than 0 when it cannot.
int read_offline(const options& o, std::vector<vornik::_ban>& bans,
                 std::vector<vornik::internal::decision>& pending) {
  vornik::internal::stored_bans stored;
  try {
    // A crash before the first ban was carried out leaves a journal alone,
    // which the manager reads as a list too.
    stored = vornik::internal::read_stored_bans(o.file, o.file + ".journal", o.ban_minutes * 60);
  } catch (const std::exception& e) {
    std::cerr << "fenlock: " << e.what() << std::endl;
    return 3;
  }
  // Either of the two is enough to go on. Only when both are absent is it an error, so that a
  // mistyped path is not shown as an empty list.
  if (!stored.file_found && !stored.journal_found) {
    std::cerr << "fenlock: no ban-list file at " << o.file << std::endl;
    return 3;
  }
  bans = std::move(stored.bans);
  pending = std::move(stored.pending);
  return 0;
}

// The offences remembered in the history beside the list (`file`.offences),
// by key, as the manager counts them at `now`; none when it cannot be read.
std::unordered_map<std::string, std::string> offences_beside(const std::string& file,
                                                             std::int64_t now) {
  std::unordered_map<std::string, std::string> out;
  try {
    const std::string text =
        vornik::internal::read_whole_file(file + ".offences", "offence history");
    for (const auto& [key, r] : vornik::internal::read_offence_history(text, now)) {
      out[key] = std::to_string(r.count);
    }
  } catch (const std::exception&) {
  }
  return out;
}

int list_file(const options& o) {
  std::vector<vornik::_ban> bans;
  std::vector<vornik::internal::decision> pending;
  if (const int s = read_offline(o, bans, pending); s != 0) return s;
  // As the live list tells it: the offence its history holds, 0 for none.
  const auto offences = offences_beside(o.file, static_cast<std::int64_t>(std::time(nullptr)));
  // The history is looked up by the firewall's form of the address and not by the text in the ban
  // list, which may be written differently.
  const auto offence_of = [&](const std::string& ip) {
    const auto at = offences.find(vornik::internal::firewall_address(ip));
    return at == offences.end() ? std::string("0") : at->second;
  };
  std::vector<row> rows;
  for (const vornik::_ban& b : bans)
    rows.push_back({b.ip, b.start, b.end, offence_of(b.ip), false});
  for (const vornik::internal::decision& d : pending) {
    // A decision that has no start yet is shown as beginning when it was decided, so that a
    // pending ban still has a start and an end to print.
    const std::int64_t start = d.start != 0 ? d.start : d.decided;
    rows.push_back(
        {d.ip, start, vornik::internal::end_of(start, d.seconds), offence_of(d.ip), true});
  }
  print(rows, o.json);
  return 0;
}

// One finding of check: "ok WHAT", or "FAULT WHAT" and its fix.
struct finding {
  bool ok;
  std::string what;
  std::string fix;
};

// Whether the sudo rule lets this user run `command` without a password:
// "sudo -n -l COMMAND" answers with status 0 then.
bool sudo_allows(const std::string& command) {
  // A sudo that can't be run counts as "not allowed", so check reports it as a fault and goes on
  // with the other commands. The -n makes sudo fail instead of asking for a password.
  try {
    return vornik::internal::run_command(vornik::internal::words_of("sudo -n -l " + command), 30)
               .exit_status == 0;
  } catch (const std::string&) {
    return false;
  }
}

// Gathers findings and prints them at the end. The steps build on each other: the firewall is read
// only when sudo allows the commands, and the ban list is compared only when the firewall could be
// read, so one cause doesn't bring a row of false faults.
int check(const options& o) {
  std::vector<finding> found;
  // Hands `ok` back so that a finding can also serve as the condition for the next step.
  const auto note = [&found](bool ok, std::string what, std::string fix) {
    found.push_back({ok, std::move(what), std::move(fix)});
    return ok;
  };
  const bool nft = o.firewall == "nftables";
  std::vector<std::string> commands;
  // Through the nft helper: its one start, and every nftables command
  // through it.
  const bool helper = nft && !o.helper.empty();
  // A copy of --config's settings with the setup file and helper in effect put over them, since
  // either may have come from an option. nft_helper_command builds the helper's command line from
  // it.
  vornik::_settings s = o.settings;
  s.nft_setup = o.setup;
  s.nft_helper = o.helper;
  std::vector<std::string> helper_words;
  if (helper) {
    helper_words = vornik::internal::nft_helper_command(s);
    // Joins the helper's words from the third on. The first two are left off because sudo_allows
    // puts its own "sudo -n -l" in front.
    std::string start;
    for (std::size_t i = 2; i < helper_words.size(); ++i)
      start += (i == 2 ? "" : " ") + helper_words[i];
    commands = {start};
  } else if (nft) {
    // One example for each form of command, since a sudo rule may match some and not others. The
    // addresses are from the ranges reserved for documentation, and sudo -l only asks and runs
    // nothing. The order matters: the listing further down is taken from here by its index, 6, so
    // a new command belongs at the end.
    commands = {"/usr/sbin/nft -f " + o.setup,
                "/usr/sbin/nft add element inet fenlock ban4 { 192.0.2.1 timeout 60s }",
                "/usr/sbin/nft add element inet fenlock ban6 { 2001:db8::1 timeout 60s }",
                "/usr/sbin/nft add element inet fenlock net6 { 2001:db8:1:2::/64 timeout 60s }",
                "/usr/sbin/nft delete element inet fenlock ban4 { 192.0.2.1 }",
                "/usr/sbin/nft delete element inet fenlock ban6 { 2001:db8::1 }",
                "/usr/sbin/nft -j list table inet fenlock",
                "/usr/sbin/nft monitor destroy",
                "/usr/sbin/nft list counter inet fenlock dropped"};
  } else {
    commands = {"/usr/sbin/ufw prepend deny from 192.0.2.1 to any",
                "/usr/sbin/ufw delete deny from 192.0.2.1 to any",
                "/usr/sbin/ufw prepend deny from 2001:db8:1:2::/64 to any", "/usr/sbin/ufw status"};
  }
  bool sudo_ok = true;
  for (const std::string& c : commands) {
    // note stands left of the &&, so it is called for the remaining commands after a failure too.
    // The other way round, the first fault would hide the later ones.
    sudo_ok =
        note(sudo_allows(c), "sudo lets this user run: " + c,
             helper ? "install nft/fenlock-nft-helper.sudoers with <APP_USER> replaced by "
                      "this user (docs/nftables.md's recipe), checked with visudo -cf"
             : nft  ? "install nft/fenlock-nft.sudoers with <APP_USER> replaced by this "
                      "user (docs/nftables.md's recipe), checked with visudo -cf"
                    : "add docs/operating.md's ufw line for this user to /etc/sudoers.d, checked "
                      "with visudo -cf") &&
        sudo_ok;
  }
  // The addresses the firewall holds, in its own notation. They mean something only once
  // firewall_read is true; without that flag an unread firewall would look like one in which all
  // bans are missing.
  std::unordered_set<std::string> in_force;
  bool firewall_read = false;
  if (nft && sudo_ok) {
    vornik::internal::command_result r;
    bool answered = true;
    if (helper) {
      // The listing through a helper of this check's own, ended with it.
      vornik::internal::nft_helper h(helper_words, [](bool, const std::string&) {});
      answered = h.ask("-j list table inet fenlock", 60, r);
      // Why it did not answer is the fault, not the table.
      if (!answered) {
        // The text goes into a one-line finding, so it is cut to 300 characters and its line
        // breaks become "; ". The loop ends because the replacement holds no line break.
        std::string said = h.error().substr(0, 300);
        for (std::size_t at; (at = said.find('\n')) != std::string::npos;)
          said.replace(at, 1, "; ");
        note(false, "the nft helper starts and answers", "see what it or sudo said: " + said);
      }
    } else {
      try {
        r = vornik::internal::run_command_reading(
            vornik::internal::words_of("sudo -n " + commands[6]), 60, 256u << 20);
      } catch (const std::string& e) {
        r.errors = e;
      }
    }
    vornik::internal::nft_table table;
    // Both are needed: a status of 0 and an output that can be read as the table.
    const bool listed = r.exit_status == 0 && vornik::internal::read_nft_table(r.output, table);
    if (answered &&
        note(listed, "the table inet fenlock is there",
             "apply the setup file: sudo nft -f " + o.setup + " (the service does at its start)")) {
      // The sets and the rules are judged apart, so a table with its sets but a wrong hook shows
      // one ok and one fault. Neither stops the comparison with the ban list below.
      note(table.sets, "its sets ban4, ban6, net4 and net6 are there",
           "apply the setup file again: sudo nft -f " + o.setup);
      note(table.rules,
           "its input chain is hooked ahead of priority 0 (ufw's and the host's chains) and "
           "drops each set's addresses",
           "apply the setup file again: sudo nft -f " + o.setup);
      in_force = std::move(table.elements);
      firewall_read = true;
    }
  } else if (!nft && sudo_ok) {
    vornik::internal::command_result r;
    try {
      r = vornik::internal::run_command_reading(vornik::internal::words_of("sudo -n ufw status"),
                                                60, 64u << 20);
    } catch (const std::string& e) {
      r.errors = e;
    }
    bool active = false;
    // read_ufw_status tells through `active` whether ufw is on and fills in_force in the same
    // pass. A status that can't be read is reported like a disabled ufw.
    const bool read =
        r.exit_status == 0 && vornik::internal::read_ufw_status(r.output, active, in_force);
    if (note(read && active, "ufw is enabled", "sudo ufw enable")) firewall_read = true;
  }
  if (!o.file.empty() && firewall_read) {
    std::vector<vornik::_ban> bans;
    std::vector<vornik::internal::decision> pending;
    if (const int s = read_offline(o, bans, pending); s != 0) return s;
    // Taken after the firewall was read, so bans that ran out during a slow listing are already
    // seen as over.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::size_t missing = 0, listed = 0;
    std::string first;
    for (const vornik::_ban& b : bans) {
      // A ban at its very end may have left the firewall already, and its absence is no fault.
      // With now at 1000, a ban ending at 1002 is skipped and one ending at 1003 is looked for.
      if (b.end != vornik::until_lifted && b.end <= now + 2) continue;
      ++listed;
      // in_force holds the firewall's notation, so the list's address is brought to the same form
      // before the lookup.
      const std::string address = vornik::internal::firewall_address(b.ip);
      if (in_force.count(address) > 0) continue;
      // Only the first missing ban is named, to keep the finding short. With five listed and two
      // missing it reads "(3 of 5, missing 192.0.2.1...)".
      if (missing++ == 0) first = b.ip;
    }
    note(missing == 0,
         "every ban the list holds is in the firewall (" + std::to_string(listed - missing) +
             " of " + std::to_string(listed) + (missing > 0 ? ", missing " + first + "..." : "") +
             ")",
         "start the service (its start and each sweep's check add them back)");
  }
  bool all = true;
  for (const finding& f : found) {
    if (f.ok) {
      std::cout << "ok     " << f.what << "\n";
    } else {
      std::cout << "FAULT  " << f.what << "\n       fix: " << f.fix << "\n";
      all = false;
    }
  }
  std::cout << std::flush;
  // A single fault makes the status 1, so a script can rely on it without reading the findings.
  return all ? 0 : 1;
}

// Prints the manager's "NAME VALUE" lines with a readable label. A few values that carry times are
// rewritten; the others go out as they came.
int status(const options& o) {
  std::vector<std::string> lines;
  if (const int s = ask(o.socket, "fenlock 1 status", lines); s != 0) return s;
  // The labels of the names the manager gives; a name it adds later is
  // printed as it comes.
  static const std::pair<const char*, const char*> labels[] = {
      {"firewall", "firewall path"},
      {"dry_run", "dry run (no command runs)"},
      {"bans_listed", "bans listed"},
      {"bans_permanent", "of them until lifted"},
      {"bans_pending", "bans pending"},
      {"oldest_pending_seconds", "oldest pending, seconds"},
      {"bans", "bans made"},
      {"bans_failed", "bans whose command failed"},
      {"lifts", "lifts"},
      {"lifts_failed", "lifts whose command failed"},
      {"last_command_ok", "last command succeeded"},
      {"last_failure", "last failure"},
      {"firewall_inactive", "ufw disabled"},
      {"file_behind", "file behind the list"},
      {"last_file_error", "last file error"},
      {"dropped", "dropped by the nftables table"},
      {"setup_ok", "setup file applied"},
      {"last_setup_error", "last setup error"},
      {"listener", "listener of the ruleset"},
      {"nft_helper", "nft helper"},
      {"firewall_checks", "checks of the firewall"},
      {"bans_enforced", "bans in force at the last check"},
      {"last_check_error", "last check error"},
      {"firewall_repairs", "repairs made by checks"},
      {"last_drift", "last time a check found the firewall not as listed"},
      {"failures_counted", "failures counted"},
      {"failure_records", "failure records"},
      {"fleet", "fleet link"},
      {"fleet_master", "fleet master (through the sentinels)"},
  };
  for (const std::string& l : lines) {
    // Only the first space divides, since a value may hold spaces itself. A line without one is a
    // name with an empty value.
    const std::size_t space = l.find(' ');
    const std::string name = l.substr(0, space);
    std::string value = space == std::string::npos ? "" : l.substr(space + 1);
    std::string label = name;
    for (const auto& [n, text] : labels) {
      if (name == n) label = text;
    }
    if (name == "last_failure") {
      const std::size_t at = value.find(' ');
      // The value starts with the time in seconds; the cut keeps the space, so "86400 timeout"
      // becomes "1970-01-02T00:00:00Z timeout". Without a space it is left as it is.
      if (at != std::string::npos) value = utc(std::stoll(value.substr(0, at))) + value.substr(at);
    }
    // Here 0 stands for no drift so far and must not be printed as a date in 1970.
    if (name == "last_drift") value = value == "0" ? "never" : utc(std::stoll(value));
    if (name == "fleet" && value.rfind("down ", 0) == 0) {
      // The form is "down SINCE REASON", and the search starts at 5 to pass the space after
      // "down". "down 0 refused" becomes "down, never up yet: refused"; "down 86400 refused"
      // becomes "down since 1970-01-02T00:00:00Z: refused". stoll stops at the space before the
      // reason.
      const std::size_t reason = value.find(' ', 5);
      const std::int64_t since = std::stoll(value.substr(5));
      value = (since == 0 ? std::string("down, never up yet") : "down since " + utc(since)) +
              (reason == std::string::npos ? "" : ": " + value.substr(reason + 1));
    }
    if (name == "fleet_master") {
      // "HOST:PORT switches N last TIME"
      std::istringstream in(value);
      std::string at, word, when_word;
      long long switches = 0, last = 0;
      // Replaces the value only when all five parts could be read, else it stays as it came.
      // "db:6379 switches 2 last 86400" becomes "db:6379, 2 switches, the last
      // 1970-01-02T00:00:00Z"; with 0 switches only the address is left, since there is no last
      // one to date.
      if (in >> at >> word >> switches >> when_word >> last) {
        value = at + (switches == 0
                          ? ""
                          : ", " + std::to_string(switches) + " switches, the last " + utc(last));
      }
    }
    std::cout << label << ": " << value << "\n";
  }
  std::cout << std::flush;
  return 0;
}

// For requests whose answer needs no rewriting. ban and lift pass false and so say nothing on
// success; metrics passes true and gets the manager's lines unchanged.
int simple(const options& o, const std::string& request, bool print_lines) {
  std::vector<std::string> lines;
  if (const int s = ask(o.socket, request, lines); s != 0) return s;
  if (print_lines) {
    for (const std::string& l : lines) std::cout << l << "\n";
    std::cout << std::flush;
  }
  return 0;
}

}  // namespace

int check_config(const std::string& path) {
  try {
    const vornik::_settings s = vornik::load_settings(path);
    // The settings go to standard output and warnings and faults to standard error, so the output
    // can be kept as a settings file.
    std::cout << vornik::settings_text(s) << std::flush;
    // Taken, but worth an operator's eye: whoever reaches a sentinel that
    // asks for no password can tell it where the master is.
    if (s.fleet.enabled && !s.fleet.sentinels.empty() && s.fleet.sentinel_password_file.empty()) {
      // A warning only: the status stays 0, because the file is sound.
      std::cerr << path
                << ": warning: fleet.sentinels without fleet.sentinel_password_file: give the "
                   "sentinels requirepass and bind, and the hosts the password's file (the "
                   "Sentinel set-up of docs/fleet.md)"
                << std::endl;
    }
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

// The options --config's file sets, unless they were given themselves.
bool take_config(options& o) {
  vornik::_settings s;
  try {
    s = vornik::load_settings(o.config);
  } catch (const std::invalid_argument& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  const auto given = [&o](const char* name) { return o.given.count(name) > 0; };
  // An empty control_socket in the file leaves the default path in place, but then socket_named
  // stays false unless --socket was given.
  if (!given("--socket") && !s.control_socket.empty()) o.socket = s.control_socket;
  o.socket_named = given("--socket") || !s.control_socket.empty();
  if (!given("--ban-minutes")) o.ban_minutes = s.ban_minutes;
  // For check alone. In particular the file's db_path must not reach list, since a filled o.file
  // would make it read the file offline instead of asking the manager.
  if (o.verb == "check") {
    if (!given("--firewall")) {
      o.firewall = s.firewall == vornik::_firewall_path::nftables ? "nftables" : "ufw";
    }
    if (!given("--setup")) o.setup = s.nft_setup;
    if (!given("--helper")) o.helper = s.nft_helper;
    o.settings = s;
    // A service that never ran has no list yet, and so no ban to look for.
    if (o.file.empty() && ::access(s.db_path.c_str(), F_OK) == 0) o.file = s.db_path;
  }
  return true;
}

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << help;
      return 0;
    }
    if (a == "--version") {
      std::cout << version << std::endl;
      return 0;
    }
    if (const option_row* row = option_named(a)) {
      // A row without `take` is a flag, and json is the only one. A second flag would need its own
      // handling here, or it would switch JSON on.
      if (row->take == nullptr) {
        o.json = true;
      } else {
        // The next argument is taken as the value whatever it looks like, even when it starts with
        // two dashes, and the index moves past it. A repeated option overwrites the earlier value.
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        if (v == nullptr) return usage(a + " needs a value");
        if (!row->take(o, v)) return usage(row->refused);
      }
      o.given.insert(row->name);
    } else if (a.rfind("--", 0) == 0) {
      return usage("no such option: " + a);
    } else if (o.verb.empty()) {
      o.verb = a;
    } else {
      // A word with a single dash gets here too, which is how "-" reaches test-rule as the name
      // for standard input.
      o.args.push_back(a);
    }
  }
  const auto plain = [&o](std::size_t n) { return o.args.size() == n; };
  if (o.verb.empty()) {
    return usage(
        "which: list, ban, lift, status, metrics, check, check-config, test-rule or import-jails?");
  }
  // The three commands that work on files by themselves are handled before the check of options
  // against commands and before take_config, so --config's values are not merged into the options
  // for them.
  if (o.verb == "check-config") {
    if (!plain(1) || !o.config.empty()) return usage("check-config takes one file");
    const int library = check_config(o.args[0]);
#ifdef FENLOCK_WITH_SERVICE
    // Run even when the library has already found faults, so that one call shows the faults of
    // both parts. The library's status wins if it isn't 0.
    const int service = check_watches(o.args[0]);
    return library != 0 ? library : service;
#else
    return library;
#endif
  }
  if (o.verb == "import-jails") {
    if (!plain(1)) return usage("import-jails takes one jail file");
#ifdef FENLOCK_WITH_SERVICE
    return import_jails(o.args[0]);
#else
    std::cerr << "fenlock: this build has no fenlockd, and so no rules" << std::endl;
    return 2;
#endif
  }
  if (o.verb == "test-rule") {
    if (!plain(2)) return usage("test-rule takes a rule and a log");
#ifdef FENLOCK_WITH_SERVICE
    return test_rule(o.args[0], o.args[1], o.config);
#else
    std::cerr << "fenlock: this build has no fenlockd, and so no rules" << std::endl;
    return 2;
#endif
  }
  for (const option_row& row : option_rows) {
    if (row.commands == nullptr || o.given.count(row.name) == 0) continue;
    // The spaces make it a match of whole words: "check" is found in " list check ", while a part
    // of a name such as "heck" is not.
    if (std::string(row.commands).find(" " + o.verb + " ") == std::string::npos) {
      return usage(row.elsewhere);
    }
  }
  if (!o.config.empty() && !take_config(o)) return 3;
  if (o.verb == "check" && plain(0)) return check(o);
  // A ban-list file, which here can only come from --file, decides between reading offline and
  // asking the manager.
  if (o.verb == "list" && plain(0)) return o.file.empty() ? list_socket(o) : list_file(o);
  if ((o.verb == "ban" || o.verb == "lift") && plain(1)) {
    if (o.args[0].find_first_of(" \n") != std::string::npos) {
      return usage("an address or network has no spaces");
    }
    std::string request = "fenlock 1 " + o.verb + " " + o.args[0];
    if (o.minutes != 0) request += " " + std::to_string(o.minutes * 60);
    return simple(o, request, false);
  }
  // In a build with the service, --config first prints the watches. If it did and no socket was
  // named by option or file, the command is done with status 0, instead of failing at a default
  // socket that nobody set up.
  if (o.verb == "status" && plain(0)) {
#ifdef FENLOCK_WITH_SERVICE
    // fenlockd's watches, from its settings file, whether or not its
    // manager has a control socket to ask.
    if (!o.config.empty() && print_watches(o.config) && !o.socket_named) return 0;
#endif
    return status(o);
  }
  if (o.verb == "metrics" && plain(0)) return simple(o, "fenlock 1 metrics", true);
  // Also reached by a known command with the wrong number of words, such as list with an extra
  // one, since the tests above ask for the exact count.
  return usage("not a command: " + o.verb + (o.args.empty() ? "" : " " + o.args[0]));
}
