// A general command runner through the shell, for the application's use. The
// library's own firewall commands do not go through it.
#ifndef FENLOCK_EXEC_HPP
#define FENLOCK_EXEC_HPP

#include <string>

// Runs `command` through the system shell (popen) and returns everything it
// wrote to standard output, empty if nothing; waits for it to end and ignores
// its exit status. Its standard error is not captured. Throws a std::string,
// "[ERROR] Cant pipe stream in execute command ", when the pipe cannot be
// opened. Safe to call from several threads at once. The caller is
// responsible for what `command` holds: the shell interprets all of it.
std::string exec(std::string command);

#endif  // FENLOCK_EXEC_HPP
