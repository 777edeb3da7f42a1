// Drives real managers for the firewall tests.
//   fenlock-firewall-driver fail DB [ADDRESS...]
//     Makes a manager on the ban-list file DB (bans of one minute, a limit of
//     three), reports three failures of each ADDRESS and stops it again. The
//     stop sweeps once, lifting every ban in DB whose minute is over.
//   fenlock-firewall-driver managers DB1 DB2 ADDRESS...
//     Makes two managers, on DB1 and DB2, and bans the addresses from two
//     threads started together: the odd ones through the first manager, the
//     even ones through the second.
//   fenlock-firewall-driver sweep DB ADDRESS...
//     Makes a manager on DB whose clock is the test clock, lets its first
//     sweep begin (lifting the expired bans DB lists) and bans the addresses
//     from two threads while it runs, then stops it before the new bans end.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"

namespace {

void ban_by_failing(vornik::fenlock& manager, const std::vector<std::string>& ips) {
  for (const std::string& ip : ips) {
    for (int n = 0; n < 3; ++n) manager.fail(ip);
  }
}

int run_fail(const char* db, const std::vector<std::string>& ips) {
  vornik::fenlock manager(1, 30, 3, db);
  ban_by_failing(manager, ips);
  // A worker that has not begun its wait when the stop comes ends without a
  // sweep; give it time to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}

// Splits `ips` into the odd and the even ones and bans each half from a
// thread of its own, both let go at the same moment.
void ban_in_two_threads(vornik::fenlock& first, vornik::fenlock& second,
                        const std::vector<std::string>& ips) {
  std::vector<std::string> halves[2];
  for (std::size_t i = 0; i < ips.size(); ++i) halves[i % 2].push_back(ips[i]);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::thread a([&] {
    start.wait();
    ban_by_failing(first, halves[0]);
  });
  std::thread b([&] {
    start.wait();
    ban_by_failing(second, halves[1]);
  });
  go.set_value();
  a.join();
  b.join();
}

int run_managers(const char* db1, const char* db2, const std::vector<std::string>& ips) {
  vornik::fenlock first(1, 30, 3, db1);
  vornik::fenlock second(1, 30, 3, db2);
  ban_in_two_threads(first, second, ips);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}

int run_sweep(const char* db, const std::vector<std::string>& ips) {
  fake_clock::start(std::time(nullptr));
  auto manager = std::make_unique<vornik::fenlock>(1, 30, 3, db);
  fake_clock::wait_asleep();
  fake_clock::advance_nowait(60);  // the first sweep begins
  ban_in_two_threads(*manager, *manager, ips);
  fake_clock::wait_asleep();  // the sweep is over
  // The stop: the worker's last sweep, a second later, finds the new bans
  // a second old.
  auto done = std::async(std::launch::async, [&] { manager.reset(); });
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (fake_clock::asleep() > 0) fake_clock::advance_nowait(1);
  }
  fake_clock::stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fail" && argc >= 3) {
    return run_fail(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "managers" && argc >= 5) {
    return run_managers(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  if (mode == "sweep" && argc >= 4) {
    return run_sweep(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  std::fprintf(stderr,
               "usage: %s fail DB [ADDRESS...] | managers DB1 DB2 ADDRESS... | sweep DB "
               "ADDRESS...\n",
               argv[0]);
  return 2;
}
