// Rewrites a ban list over and over until it is killed.
//   fenlock-rewriter DB
// Makes a manager on DB and bans 2001:db8::1, 2001:db8::2, ... in turn; each
// ban rewrites the whole list.
#include <cstdio>
#include <string>

#include "fenlock/fenlock.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DB\n", argv[0]);
    return 2;
  }
  vornik::fenlock manager(60, 30, 3, argv[1]);
  char ip[64];
  for (unsigned n = 1;; ++n) {
    std::snprintf(ip, sizeof ip, "2001:db8::%x", n);
    if (!manager.ban(ip)) return 1;
  }
}
