// Drives a ban manager the way an application would: two failures of one
// address (below the limit of three), then about three sweeps of the expiry
// worker, which lifts any expired bans found in "fenlock.db".
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fenlock/fenlock.hpp"

// A dotted-quad address from rand(), never seeded, so the same on every run.
std::string generateRandomIP() {
  const int a = std::rand() % 256;
  const int b = std::rand() % 256;
  const int c = std::rand() % 256;
  const int d = std::rand() % 256;
  return std::to_string(d) + "." + std::to_string(c) + "." + std::to_string(b) + "." +
         std::to_string(a);
}

int main() {
  vornik::fenlock manager(1, 30, 3, "fenlock.db");
  manager.fail("192.168.2.74");
  ::sleep(2);
  manager.fail("192.168.2.74");
  ::sleep(200);
  return 0;
}
