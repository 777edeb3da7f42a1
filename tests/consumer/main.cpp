// A user's own program: it only has to include the header, link the library
// and run a manager.
#include <fenlock/exec.hpp>
#include <fenlock/fenlock.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  {
    vornik::fenlock bans(60, 10, 5, argv[1]);
    bans.fail("192.0.2.1");
    if (!bans.unfail("192.0.2.1")) return 1;
    if (bans.is_banned("192.0.2.1") || !bans.bans().empty() || bans.health().bans != 0) return 1;
  }
  if (exec("echo linked") != "linked\n") return 1;
  std::puts("consumer ok");
  return 0;
}
