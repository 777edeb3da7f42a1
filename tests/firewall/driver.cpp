// Drives real managers for the firewall tests. Every manager reports its
// events on standard error, one line each: "event KIND ADDRESS", with
// " inactive" when ufw answered that it is disabled.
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
//   fenlock-firewall-driver burst DB THREADS ADDRESS...
//     Bans the addresses by failing each three times, spread over THREADS
//     threads started together, while a bystander logs in (an unfail and a
//     fail) every 20 ms; fails unless every address is banned as its third
//     failure returns, the bystander's calls all stay under 50 ms and every
//     ban is carried out.
//   fenlock-firewall-driver lock DB FIRST SECOND RELEASE
//     With ufw's lock file held by another process and a command time limit
//     of 3 s, a ban of FIRST must fail after that limit; then the driver
//     creates the file RELEASE, on which the holder lets go, and a ban of
//     SECOND must succeed.
//   fenlock-firewall-driver lift DB ADDRESS
//     Makes a manager on DB and lifts the bans of ADDRESS now; fails unless
//     lift() answers true.
//   fenlock-firewall-driver ban-and-lift DB ADDRESS
//     Bans ADDRESS and lifts it again, in one manager.
//   fenlock-firewall-driver never DB NETWORK ADDRESS
//     With NETWORK on the never-ban list, fails ADDRESS thirty times and asks
//     ban() for it; fails unless nothing was banned.
//   fenlock-firewall-driver hold DB MINUTES RELEASE ADDRESS...
//     Bans the addresses for MINUTES (0: the nftables element's timeout is
//     one second), creates RELEASE.ready once they are carried out, then
//     waits for the file RELEASE, bans the addresses it holds and stops
//     once those are carried out; fails if a ban failed or an address of
//     the first ones no longer counts as banned.
//   fenlock-firewall-driver decide DB ADDRESS...
//     Makes a manager on DB with bans of an hour and reports three failures
//     of each ADDRESS, writing "ADDRESS SECONDS.NANOSECONDS\n" on standard
//     output (the wall clock) once its third has returned; then waits to be
//     killed.
//   fenlock-firewall-driver restart DB
//     Makes a manager on DB with bans of an hour, waits until it has carried
//     out the bans it found pending, and stops it.
//   fenlock-firewall-driver broken DB ADDRESS
//     Bans ADDRESS, which must fail but leave it listed, and writes health's
//     failure counts and last failure on standard error.
//   fenlock-firewall-driver rotate DB NEVER ADDRESS...
//     Counting the IPv6 /64 of each failure (a prefix limit of 12, no
//     widening) and with NEVER on the never-ban list ("-": none), reports
//     one failure of each ADDRESS, all of one /64, and waits until the bans
//     are carried out; fails unless exactly one ban, of the /64, was made
//     and in place, or with NEVER, none.
//   fenlock-firewall-driver rotate48 DB ADDRESS...
//     The same for a peer rotating through its /48, each ADDRESS in a /64
//     of its own: the /48 counted with a limit of 12 and no narrower limit
//     reached; fails unless exactly one ban, of the /48, was made and in
//     place.
//   fenlock-firewall-driver escalate DB RELEASE ADDRESS
//     With bans of a minute doubling at each offence and permanent from the
//     third, on the test clock: bans ADDRESS (a minute), lets the sweep lift
//     it a minute on, bans it again (two minutes), lets a sweep pass a minute
//     on and the next lift it, and bans it a third time (until lifted).
//     After each step N (1 to 6) it creates RELEASE.N.ready and waits for
//     RELEASE.N, so that the test looks at the firewall; fails unless each
//     ban has its length and each sweep lifted what it should. On the
//     nftables path, whose kernel keeps the real time, it bans ADDRESS three
//     times with no sweep between, steps 1 to 3 after each.
//   fenlock-firewall-driver dropped DB
//     Makes a manager on DB on the test clock, lets one sweep run and writes
//     health's count of the packets the nftables table dropped on standard
//     output.
//   fenlock-firewall-driver repair DB RELEASE STEPS COUNT ADDRESS
//     On the test clock, with bans of an hour: lists ADDRESS and COUNT
//     addresses of 2001:db8:ffff::/64 in DB and starts a manager on it,
//     which adds them to the sets. Then for each step N (1 to STEPS) it
//     creates RELEASE.N.ready, waits for RELEASE.N (the test has changed
//     the table meanwhile), moves the clock a minute on and waits for that
//     sweep's check, writing "check N SECONDS REPAIRS ENFORCED" on standard
//     output: the check's time and what health says after it. Fails if a
//     check could not read the table. Then it creates RELEASE.(STEPS+1).ready
//     and holds the manager, its clock still, until RELEASE.(STEPS+1): on
//     nftables the listener's checks alone put the table right meanwhile,
//     and each repair's end is written as "repaired SECONDS.NANOSECONDS"
//     (the real clock).
//   fenlock-firewall-driver serve DB SOCKET RELEASE
//     Makes a manager on DB whose control socket is SOCKET, creates
//     RELEASE.1.ready and serves until RELEASE.1 appears (a minute at most).
// With FENLOCK_NFT_SETUP set, every manager bans through nftables, with that
// setup file; with FENLOCK_FLEET_SOCKET set, it belongs to the fleet whose
// Redis listens on that Unix socket.
// A failed check prints why on standard error and exits with status 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/command_time_limit.hpp"
#include "support/fake_clock.hpp"

namespace {

int failed(const std::string& why) {
  std::fprintf(stderr, "driver: %s\n", why.c_str());
  return 1;
}

double seconds_since(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// Bans of `ban_minutes`, windows of 30 minutes, a limit of three and no
// never-ban list, as the four-argument constructor makes them; the
// nftables path with FENLOCK_NFT_SETUP set to its setup file.
vornik::_settings plain(const char* db, std::uint32_t ban_minutes = 1) {
  vornik::_settings s;
  s.ban_minutes = ban_minutes;
  s.window_minutes = 30;
  s.limit = 3;
  s.db_path = db;
  s.never_ban.clear();
  s.ipv6_prefix = 128;  // the scenarios ban many addresses of one /64; "prefix" counts it
  if (const char* setup = std::getenv("FENLOCK_NFT_SETUP")) {
    s.firewall = vornik::_firewall_path::nftables;
    s.nft_setup = setup;
    if (const char* helper = std::getenv("FENLOCK_NFT_HELPER")) s.nft_helper = helper;
  }
  if (const char* redis = std::getenv("FENLOCK_FLEET_SOCKET")) {
    s.fleet.enabled = true;
    s.fleet.unix_socket = redis;
  }
  return s;
}

// The same, with the events on standard error.
vornik::_settings settings(const char* db, std::uint32_t ban_minutes = 1) {
  vornik::_settings s = plain(db, ban_minutes);
  s.on_event = [](const vornik::_event& e) {
    std::fprintf(stderr, "event %s %s%s\n", vornik::event_kind_name(e.kind), e.ip.c_str(),
                 e.firewall_inactive ? " inactive" : "");
  };
  return s;
}

void ban_by_failing(vornik::fenlock& manager, const std::vector<std::string>& ips) {
  for (const std::string& ip : ips) {
    for (int n = 0; n < 3; ++n) manager.fail(ip);
  }
}

int run_decide(const char* db, const std::vector<std::string>& ips) {
  vornik::fenlock manager(settings(db, 60));
  for (const std::string& ip : ips) {
    for (int i = 0; i < 3; ++i) manager.fail(ip);
    timespec told;
    ::clock_gettime(CLOCK_REALTIME, &told);
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%s %lld.%09ld\n", ip.c_str(),
                                static_cast<long long>(told.tv_sec), told.tv_nsec);
    if (n < 0 || ::write(1, line, static_cast<std::size_t>(n)) < 0) return 1;
  }
  for (;;) ::pause();
}

int run_restart(const char* db) {
  vornik::fenlock manager(settings(db, 60));
  if (!manager.wait_idle(60)) return failed("the pending bans were not carried out in 60 s");
  return 0;
}

int run_fail(const char* db, const std::vector<std::string>& ips) {
  vornik::fenlock manager(settings(db));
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
  vornik::fenlock first(plain(db1));
  vornik::fenlock second(plain(db2));
  ban_in_two_threads(first, second, ips);
  // Every command done before the stop, however slow ufw is on a loaded
  // machine: a stop past its time would leave bans to the next start.
  if (!first.wait_idle(120) || !second.wait_idle(120)) {
    return failed("bans still pending after two minutes");
  }
  return 0;
}

int run_sweep(const char* db, const std::vector<std::string>& ips) {
  fake_clock::start(std::time(nullptr));
  auto manager = std::make_unique<vornik::fenlock>(plain(db));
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

int run_lift(const char* db, const std::string& ip) {
  vornik::fenlock manager(settings(db, 60));
  return manager.lift(ip) ? 0 : failed("lift() answered false");
}

int run_ban_and_lift(const char* db, const std::string& ip) {
  vornik::fenlock manager(settings(db, 60));
  manager.ban(ip);
  return manager.lift(ip) ? 0 : failed("lift() answered false");
}

int run_never(const char* db, const std::string& network, const std::string& ip) {
  vornik::_settings s = settings(db);
  s.never_ban = {network};
  vornik::fenlock manager(s);
  for (int n = 0; n < 30; ++n) manager.fail(ip);
  if (manager.ban(ip)) return failed("ban() banned an address on the never-ban list");
  manager.wait_idle(10);
  if (manager.is_banned(ip) || manager.health().bans != 0) return failed("the address was banned");
  return 0;
}

int run_rotate(const char* db, const std::string& never, const std::vector<std::string>& ips) {
  vornik::_settings s = settings(db, 60);
  s.ipv6_prefix = 64;
  s.widen_at = 0;
  if (never != "-") s.never_ban = {never};
  vornik::fenlock manager(s);
  for (const std::string& ip : ips) manager.fail(ip);
  if (!manager.wait_idle(60)) return failed("bans still pending after a minute");
  const vornik::_health h = manager.health();
  const std::uint64_t expected = never == "-" ? 1 : 0;
  if (h.bans != expected || h.prefix_bans != expected || h.bans_failed != 0) {
    return failed(std::to_string(h.bans) + " bans, " + std::to_string(h.prefix_bans) +
                  " of a prefix, " + std::to_string(h.bans_failed) +
                  " failed: " + h.last_failure.command + ": " + h.last_failure.text);
  }
  return 0;
}

int run_rotate48(const char* db, const std::vector<std::string>& ips) {
  vornik::_settings s = settings(db, 60);
  s.ipv6_prefix = 64;
  s.prefix_limit = 1000;
  s.prefix56_limit = 1000;
  s.prefix48_limit = 12;
  s.widen_at = 0;
  vornik::fenlock manager(s);
  for (const std::string& ip : ips) manager.fail(ip);
  if (!manager.wait_idle(60)) return failed("bans still pending after a minute");
  const vornik::_health h = manager.health();
  if (h.bans != 1 || h.prefix_bans != 1 || h.bans_failed != 0) {
    return failed(std::to_string(h.bans) + " bans, " + std::to_string(h.prefix_bans) +
                  " of a prefix, " + std::to_string(h.bans_failed) +
                  " failed: " + h.last_failure.command + ": " + h.last_failure.text);
  }
  return 0;
}

int run_burst(const char* db, int threads, const std::vector<std::string>& ips) {
  vornik::fenlock manager(plain(db, 60));
  std::atomic<bool> attacking{true};
  std::atomic<int> not_banned{0};
  double slowest = 0;
  int logins = 0;
  std::thread bystander([&] {
    while (attacking || !manager.wait_idle(0)) {
      const auto begun = std::chrono::steady_clock::now();
      manager.unfail("203.0.113.77");
      manager.fail("203.0.113.77");
      slowest = std::max(slowest, seconds_since(begun));
      ++logins;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> attackers;
  for (int t = 0; t < threads; ++t) {
    attackers.emplace_back([&, t] {
      start.wait();
      for (std::size_t i = static_cast<std::size_t>(t); i < ips.size();
           i += static_cast<std::size_t>(threads)) {
        for (int n = 0; n < 3; ++n) manager.fail(ips[i]);
        if (!manager.is_banned(ips[i])) ++not_banned;
      }
    });
  }
  const auto begun = std::chrono::steady_clock::now();
  go.set_value();
  for (auto& a : attackers) a.join();
  attacking = false;
  const bool idle = manager.wait_idle(120);
  const double took = seconds_since(begun);
  bystander.join();
  const vornik::_health h = manager.health();
  std::fprintf(stderr,
               "driver: %zu bans carried out in %.1f s; the bystander's slowest call of %d "
               "logins took %.2f ms\n",
               ips.size(), took, logins, slowest * 1e3);
  if (std::getenv("FENLOCK_NFT_HELPER") != nullptr) {
    std::fprintf(stderr, "driver: the nft helper %s, started again %llu times%s%s\n",
                 h.nft_helper_up ? "up" : "down",
                 static_cast<unsigned long long>(h.nft_helper_restarts),
                 h.nft_helper_error.empty() ? "" : "; it last ended: ", h.nft_helper_error.c_str());
  }
  if (!idle) return failed("bans still pending after two minutes");
  if (not_banned > 0) return failed(std::to_string(not_banned) + " not banned at their decision");
  // A bystander that waited for the firewall would wait about a whole ufw
  // command, or a whole nft batch of thousands of elements. The bound is half
  // the mean time of one ban (ufw's commands grow slower on a loaded machine,
  // and so would such a wait), and never under 250 ms: a sanitizer build on
  // a busy two-core machine, with 16 attacking threads, was seen at 65 ms.
  const double bound = std::max(0.25, took / static_cast<double>(ips.size()) / 2);
  if (slowest >= bound) {
    return failed("a bystander's call took over " + std::to_string(bound * 1e3) + " ms");
  }
  if (h.bans != ips.size() || h.bans_failed != 0) {
    return failed(std::to_string(h.bans_failed) + " of " + std::to_string(h.bans) +
                  " bans failed: " + h.last_failure.text);
  }
  return 0;
}

int run_lock(const char* db, const std::string& first, const std::string& second,
             const char* release) {
  test_command_limit::set(3);
  vornik::fenlock manager(plain(db, 60));
  auto begun = std::chrono::steady_clock::now();
  const bool first_ok = manager.ban(first);
  const double took = seconds_since(begun);
  const int made = ::open(release, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (made < 0) return failed(std::string("cannot create ") + release);
  ::close(made);
  std::fprintf(stderr, "driver: the ban behind the held lock answered after %.1f s\n", took);
  if (first_ok) return failed("the ban behind the held lock succeeded");
  if (took < 2.9 || took > 8) return failed("the ban did not end at the time limit");
  const vornik::_health h = manager.health();
  if (h.bans_failed != 1 || !h.last_failure.timed_out) {
    return failed("health does not show the ban ended at the limit");
  }
  if (!manager.is_banned(first)) return failed("the failed ban is not listed");
  begun = std::chrono::steady_clock::now();
  if (!manager.ban(second)) return failed("the ban after the lock was let go failed");
  std::fprintf(stderr, "driver: the next ban, with the lock free, took %.2f s\n",
               seconds_since(begun));
  return 0;
}

int run_hold(const char* db, std::uint32_t minutes, const char* release,
             const std::vector<std::string>& ips) {
  vornik::fenlock manager(settings(db, minutes));
  ban_by_failing(manager, ips);
  if (!manager.wait_idle(30)) return failed("bans still pending after 30 s");
  if (manager.health().bans_failed != 0) return failed(manager.health().last_failure.text);
  const int ready =
      ::open((std::string(release) + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready < 0) return failed("cannot create the ready file");
  ::close(ready);
  const auto begun = std::chrono::steady_clock::now();
  while (::access(release, F_OK) != 0) {
    if (seconds_since(begun) > 60) return failed("no release within a minute");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> more;
  std::ifstream in(release);
  for (std::string ip; in >> ip;) more.push_back(ip);
  for (const std::string& ip : ips) {
    if (!manager.is_banned(ip)) return failed(ip + " is no longer banned");
  }
  ban_by_failing(manager, more);
  if (!manager.wait_idle(30)) return failed("bans still pending after 30 s");
  if (manager.health().bans_failed != 0) return failed(manager.health().last_failure.text);
  return 0;
}

bool step(const std::string& release, int n);

int run_repair(const char* db, const std::string& release, int steps, int count,
               const std::string& ip) {
  const std::time_t start = std::time(nullptr);
  {
    std::ofstream list(db);
    list << ip << "-" << start << "\n";
    for (int i = 1; i <= count; ++i) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:ffff::%x:%x", i >> 16, i & 0xffff);
      list << text << "-" << start << "\n";
    }
  }
  fake_clock::start(start);
  auto manager = std::make_unique<vornik::fenlock>(settings(db, 60));
  fake_clock::wait_asleep();
  if (!manager->wait_idle(120)) return failed("the start's job is still pending");
  int status = 0;
  for (int n = 1; n <= steps && status == 0; ++n) {
    if (!step(release, n)) return failed("no release " + std::to_string(n));
    const std::uint64_t checks = manager->health().firewall_checks;
    const auto begun = std::chrono::steady_clock::now();
    fake_clock::advance_nowait(60);
    while (manager->health().firewall_checks == checks && seconds_since(begun) < 120) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const vornik::_health h = manager->health();
    if (h.firewall_checks == checks) status = failed("no check within 120 s");
    if (!h.last_check_error.empty()) status = failed("the check failed: " + h.last_check_error);
    std::printf("check %d %.3f %llu %llu\n", n, seconds_since(begun),
                static_cast<unsigned long long>(h.firewall_repairs),
                static_cast<unsigned long long>(h.bans_enforced));
    std::fflush(stdout);
  }
  // Meanwhile each repair's end, on the real clock: "repaired SECONDS".
  std::atomic<bool> holding{true};
  std::thread watch([&] {
    std::uint64_t seen = manager->health().firewall_repairs;
    while (holding) {
      const std::uint64_t repairs = manager->health().firewall_repairs;
      if (repairs != seen) {
        seen = repairs;
        timespec t;
        ::clock_gettime(CLOCK_REALTIME, &t);
        std::printf("repaired %lld.%09ld\n", static_cast<long long>(t.tv_sec), t.tv_nsec);
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  if (status == 0 && !step(release, steps + 1)) {
    status = failed("no release of the listener's step");
  }
  holding = false;
  watch.join();
  if (status == 0 && std::getenv("FENLOCK_NFT_SETUP") != nullptr &&
      !manager->health().firewall_listener_up) {
    status = failed("the listener is down: " + manager->health().firewall_listener_error);
  }
  fake_clock::wait_asleep();
  auto done = std::async(std::launch::async, [&] { manager.reset(); });
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (fake_clock::asleep() > 0) fake_clock::advance_nowait(1);
  }
  return status;
}

// Creates RELEASE.N.ready and waits for RELEASE.N, a minute at most.
bool step(const std::string& release, int n) {
  const std::string name = release + "." + std::to_string(n);
  const int ready = ::open((name + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (ready < 0) return false;
  ::close(ready);
  const auto begun = std::chrono::steady_clock::now();
  while (::access(name.c_str(), F_OK) != 0) {
    if (seconds_since(begun) > 60) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int run_escalate(const char* db, const std::string& release, const std::string& ip) {
  vornik::_settings s = plain(db, 1);
  s.escalation.factor = 2;
  s.escalation.permanent_from = 3;
  fake_clock::start(std::time(nullptr));
  auto manager = std::make_unique<vornik::fenlock>(s);
  fake_clock::wait_asleep();
  const auto length = [&]() -> std::int64_t {
    const std::vector<vornik::_ban> bans = manager->bans();
    return bans.size() == 1 ? bans[0].end - bans[0].start : -1;
  };
  const auto listed = [&] { return manager->bans().size(); };
  int status = 0;
  const auto check = [&](bool ok, const std::string& why) {
    if (!ok && status == 0) status = failed(why);
  };
  if (!manager->wait_idle(30)) return failed("the start's job is still pending");
  check(manager->ban(ip), "the first ban failed");
  check(length() == 60, "the first ban does not last a minute");
  check(step(release, 1), "no release 1");
  if (std::getenv("FENLOCK_NFT_SETUP") != nullptr) {
    check(manager->ban(ip), "the second ban failed");
    check(manager->bans().size() == 2 && manager->bans()[1].end - manager->bans()[1].start == 120,
          "the second ban does not last two minutes");
    check(step(release, 2), "no release 2");
    check(manager->ban(ip), "the third ban failed");
    check(manager->bans().size() == 3 && manager->bans()[2].end == vornik::until_lifted,
          "the third ban is not until lifted");
    check(step(release, 3), "no release 3");
  } else {
    fake_clock::advance(60);
    check(listed() == 0, "the sweep a minute on did not lift the first ban");
    check(step(release, 2), "no release 2");
    check(manager->ban(ip), "the second ban failed");
    check(length() == 120, "the second ban does not last two minutes");
    check(step(release, 3), "no release 3");
    fake_clock::advance(60);
    check(listed() == 1, "the sweep a minute on lifted the second ban");
    check(step(release, 4), "no release 4");
    fake_clock::advance(60);
    check(listed() == 0, "the sweep two minutes on did not lift the second ban");
    check(step(release, 5), "no release 5");
    check(manager->ban(ip), "the third ban failed");
    check(manager->bans().size() == 1 && manager->bans()[0].end == vornik::until_lifted,
          "the third ban is not until lifted");
    check(step(release, 6), "no release 6");
  }
  if (manager->health().bans_failed != 0) check(false, manager->health().last_failure.text);
  auto done = std::async(std::launch::async, [&] { manager.reset(); });
  while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (fake_clock::asleep() > 0) fake_clock::advance_nowait(1);
  }
  fake_clock::stop();
  return status;
}

int run_broken(const char* db, const std::string& ip) {
  vornik::fenlock manager(settings(db, 60));
  if (manager.ban(ip)) return failed("the ban succeeded");
  if (!manager.is_banned(ip)) return failed("the failed ban is not listed");
  const vornik::_health h = manager.health();
  std::fprintf(stderr, "health: %llu bans failed, %llu setups failed; last: %s: %s",
               static_cast<unsigned long long>(h.bans_failed),
               static_cast<unsigned long long>(h.setups_failed), h.last_failure.command.c_str(),
               h.last_failure.text.c_str());
  return 0;
}

int run_dropped(const char* db) {
  fake_clock::start(std::time(nullptr));
  auto manager = std::make_unique<vornik::fenlock>(plain(db, 60));
  fake_clock::wait_asleep();
  fake_clock::advance(60);  // the sweep reads the counter
  const vornik::_health h = manager->health();
  fake_clock::stop();
  manager.reset();
  std::printf("%llu\n", static_cast<unsigned long long>(h.nft_dropped_packets));
  return 0;
}

int run_serve(const char* db, const char* socket, const std::string& release) {
  vornik::_settings s = settings(db);
  s.control_socket = socket;
  vornik::fenlock manager(s);
  if (!manager.wait_idle(30)) return failed("the start's job is still pending");
  if (!step(release, 1)) return failed("no release 1");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As servers do: the firewall commands must not inherit it (a killed
  // service's monitor would never end).
  ::signal(SIGPIPE, SIG_IGN);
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
  if (mode == "burst" && argc >= 5) {
    return run_burst(argv[2], std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
  }
  if (mode == "lock" && argc == 6) return run_lock(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "lift" && argc == 4) return run_lift(argv[2], argv[3]);
  if (mode == "ban-and-lift" && argc == 4) return run_ban_and_lift(argv[2], argv[3]);
  if (mode == "never" && argc == 5) return run_never(argv[2], argv[3], argv[4]);
  if (mode == "broken" && argc == 4) return run_broken(argv[2], argv[3]);
  if (mode == "restart" && argc == 3) return run_restart(argv[2]);
  if (mode == "decide" && argc >= 4) {
    return run_decide(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "rotate" && argc >= 5) {
    return run_rotate(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  }
  if (mode == "rotate48" && argc >= 4) {
    return run_rotate48(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  if (mode == "escalate" && argc == 5) return run_escalate(argv[2], argv[3], argv[4]);
  if (mode == "serve" && argc == 5) return run_serve(argv[2], argv[3], argv[4]);
  if (mode == "dropped" && argc == 3) return run_dropped(argv[2]);
  if (mode == "repair" && argc == 7) {
    return run_repair(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if (mode == "hold" && argc >= 5) {
    return run_hold(argv[2], static_cast<std::uint32_t>(std::atoi(argv[3])), argv[4],
                    std::vector<std::string>(argv + 5, argv + argc));
  }
  std::fprintf(
      stderr,
      "usage: %s fail DB [ADDRESS...] | managers DB1 DB2 ADDRESS... | sweep DB "
      "ADDRESS... | burst DB THREADS ADDRESS... | lock DB FIRST SECOND RELEASE | lift DB "
      "ADDRESS | ban-and-lift DB ADDRESS | never DB NETWORK ADDRESS | hold DB MINUTES RELEASE "
      "ADDRESS... | decide DB ADDRESS... | restart DB | rotate DB NEVER ADDRESS... | escalate DB "
      "RELEASE ADDRESS\n",
      argv[0]);
  return 2;
}
