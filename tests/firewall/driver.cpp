// Drives a real manager for the firewall tests.
//   fenlock-firewall-driver DB [ADDRESS...]
// Makes a manager on the ban-list file DB (bans of one minute, a limit of
// three), reports three failures of each ADDRESS and stops it again. The stop
// sweeps once, lifting every ban in DB whose minute is over.
#include <chrono>
#include <cstdio>
#include <thread>

#include "fenlock/fenlock.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DB [ADDRESS...]\n", argv[0]);
    return 2;
  }
  vornik::fenlock manager(1, 30, 3, argv[1]);
  for (int i = 2; i < argc; ++i) {
    for (int n = 0; n < 3; ++n) manager.fail(argv[i]);
  }
  // A worker that has not begun its wait when the stop comes ends without a
  // sweep; give it time to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
