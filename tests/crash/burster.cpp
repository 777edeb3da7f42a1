// Decides bans as fast as it can, then waits to be killed.
//   fenlock-burster DB COUNT GAP
// Makes a manager on DB whose second failure of an address bans it, and
// reports two failures each of 2001:db8:1::1, 2001:db8:2::1, ... up to COUNT,
// GAP microseconds apart; once the second has returned, writes the address
// and a newline on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fenlock/fenlock.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB COUNT GAP\n", argv[0]);
    return 2;
  }
  vornik::fenlock manager(60, 30, 1, argv[1]);
  const unsigned count = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const unsigned gap = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  char ip[64];
  for (unsigned n = 1; n <= count; ++n) {
    const int length = std::snprintf(ip, sizeof ip, "2001:db8:%x::1", n);
    manager.fail(ip);
    manager.fail(ip);
    ip[length] = '\n';
    if (::write(1, ip, static_cast<std::size_t>(length) + 1) < 0) return 1;
    ::usleep(gap);
  }
  for (;;) ::pause();
}
