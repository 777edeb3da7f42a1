// The fenlock command's verbs for fenlockd's watches: check-config's check
// of the [[watch]] and [[rule]] sections, and test-rule, a rule tried on a
// log the operator already has. Built with fenlockd's parts.
#ifndef FENLOCK_TOOLS_FENLOCK_WATCH_HPP
#define FENLOCK_TOOLS_FENLOCK_WATCH_HPP

#include <string>

// Checks the service sections of the settings file at `path`: prints a
// line for each watch on standard output, or each fault ("FILE:LINE: KEY:
// why") on standard error. 0 when sound, 1 with faults, 3 when unreadable.
int check_watches(const std::string& path);

// Runs the rule `rule` (a ready rule, or one of `config`'s [[rule]]s when
// it is not empty) over the log `file` ("-": standard input): prints each
// failure with its address, each near-miss (a line of the rule's programs
// that holds an address and is no failure), and the counts with the lines
// per second. 0 when read, 2 for an unknown rule, 3 when unreadable.
int test_rule(const std::string& rule, const std::string& file, const std::string& config);

// Prints each watch of fenlockd's that the settings file at `config` names,
// with its counts as fenlockd last wrote them (state_directory's
// watches.prom). False when the file has no watches.
bool print_watches(const std::string& config);

// Reads an INI jail file of another log-reading ban tool (jail.local: its
// enabled jails, bantime, findtime, maxretry, ignoreip, logpath, backend)
// and prints a fenlock settings file of the same: a watch for each jail
// whose service has a ready rule, and, as comments at the end and on
// standard error, what it could not carry over. 0 when read, 3 when not.
int import_jails(const std::string& path);

#endif  // FENLOCK_TOOLS_FENLOCK_WATCH_HPP
