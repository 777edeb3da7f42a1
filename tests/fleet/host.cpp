// One host of a fleet for the fleet tests: a manager on its own fake
// firewall tool and ban-list file, linked to the tests' Redis, driven by
// lines on standard input, each answered by one line on standard output.
//   fenlock-fleet-host REDIS_SOCKET PREFIX LIMIT [NEVER_BAN]
// with the Redis password in FENLOCK_FLEET_PASSWORD, if set, the ACL user in
// FENLOCK_FLEET_USERNAME, the password's file in FENLOCK_FLEET_PASSWORD_FILE
// and the fleet's secret file in FENLOCK_FLEET_SECRET_FILE.
// Commands:
//   fail IP          counts a failure; answers the microseconds it took
//   ban IP, ban_until_lifted IP, lift IP
//                    answers "true" or "false"
//   banned IP        "yes" or "no": is_banned(IP)
//   wait IP SECONDS  waits until IP is banned and its deny command has run
//                    (or SECONDS pass); "yes" or "no"
//   gone IP SECONDS  waits until IP is not banned and its delete command has
//                    run (or SECONDS pass); "yes" or "no"
//   denies IP        how many deny commands for IP the fake tool has run
//   length IP        the seconds of IP's latest listed ban ("ever" until
//                    lifted, "none" for no ban), once the bans decided so
//                    far are carried out
//   health           "UP DOWN_SINCE APPLIED DROPPED REFUSED NEVER BANS RESTORED
//                    SENTINELS_SKIPPED", once
//                    the bans decided so far are carried out
//   reason           why the link is down, as health tells it ("-" for none)
//   churn N          bans N addresses of 198.51.100.0/24 and 2001:db8:5::/48,
//                    lifting each but every third after its ban; "done"
//   clock SECONDS    moves the host's clock (the test clock, from the real
//                    time at its first use) on by SECONDS, and lets the sweep
//                    run at the new time; "done"
//   last             the last command the fake tool ran
//   rss              the process's resident memory, in KiB
//   peak             its peak resident memory so far, in KiB
//   events           "TAKEN DROPPED": the events on_event was handed so far,
//                    and those health counts as dropped
//   quick            on_event takes no time from here on; "done"
//   stop             destroys the manager; "DECIDED DENIES": the bans it
//                    decided and the deny commands it ran, then ends
//   quit             stops the manager and ends
// With FENLOCK_FLEET_SENTINELS set ("HOST:PORT,..."), the link asks those
// sentinels for the master FENLOCK_FLEET_MASTER ("fleet" by default).
// With FENLOCK_FLEET_DB set, the ban-list file is that path, so that a host
// started again finds its bans.
// With FENLOCK_FLEET_NFTABLES set, the manager is on the nftables path; with
// FENLOCK_FLEET_ESCALATE set, each offence of an address doubles its ban;
// with FENLOCK_FLEET_EVENT_MICROSECONDS, on_event takes that long each time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The address a rule names for `ip`, for the test's addresses.
std::string rule_address(const std::string& ip) {
  return ip.rfind("::ffff:", 0) == 0 ? ip.substr(7) : ip;
}

// VmRSS of /proc/self/status, in KiB; -1 when it cannot be read.
// A line of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" at its peak.
long long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;
}

long long resident_kib() { return status_kib("VmRSS:"); }

int count(const fake_firewall& fw, const std::string& command) {
  int n = 0;
  for (const std::string& c : fw.commands()) n += c == command;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s REDIS_SOCKET PREFIX LIMIT [NEVER_BAN]\n", argv[0]);
    return 2;
  }
  fake_firewall fw;
  vornik::_settings s;
  s.db_path = fw.path("bans.db");
  if (const char* db = std::getenv("FENLOCK_FLEET_DB")) s.db_path = db;  // kept across hosts
  s.limit = static_cast<std::uint32_t>(std::atoi(argv[3]));
  s.ban_minutes = 60;
  s.window_minutes = 10;
  s.never_ban.clear();
  if (argc == 5) s.never_ban = {argv[4]};
  s.fleet.enabled = true;
  s.fleet.unix_socket = argv[1];
  // Through sentinels ("HOST:PORT,HOST:PORT,..."), which take the socket's place.
  if (const char* list = std::getenv("FENLOCK_FLEET_SENTINELS")) {
    std::string text = list, entry;
    for (std::istringstream in(text); std::getline(in, entry, ',');) {
      s.fleet.sentinels.push_back(entry);
    }
    s.fleet.master_name =
        std::getenv("FENLOCK_FLEET_MASTER") ? std::getenv("FENLOCK_FLEET_MASTER") : "fleet";
  }
  // Where the master may be ("NETWORK,NETWORK,...").
  if (const char* list = std::getenv("FENLOCK_FLEET_MASTERS")) {
    std::string text = list, entry;
    for (std::istringstream in(text); std::getline(in, entry, ',');) {
      s.fleet.masters.push_back(entry);
    }
  }
  s.fleet.prefix = argv[2];
  if (const char* password = std::getenv("FENLOCK_FLEET_PASSWORD")) s.fleet.password = password;
  if (const char* user = std::getenv("FENLOCK_FLEET_USERNAME")) s.fleet.username = user;
  if (const char* file = std::getenv("FENLOCK_FLEET_PASSWORD_FILE")) s.fleet.password_file = file;
  if (const char* file = std::getenv("FENLOCK_FLEET_SECRET_FILE")) s.fleet.secret_file = file;
  if (std::getenv("FENLOCK_FLEET_ESCALATE") != nullptr) s.escalation.factor = 2;
  if (const char* most = std::getenv("FENLOCK_FLEET_MOST_BANS")) {
    s.fleet.most_bans_per_minute = static_cast<std::uint32_t>(std::stoul(most));
  }
  if (std::getenv("FENLOCK_FLEET_NFTABLES") != nullptr) {
    s.firewall = vornik::_firewall_path::nftables;
  }
  std::atomic<long long> decided{0};
  std::atomic<long long> events{0};
  std::atomic<long long> event_microseconds{0};
  if (const char* us = std::getenv("FENLOCK_FLEET_EVENT_MICROSECONDS")) {
    event_microseconds = std::atoll(us);
  }
  s.on_event = [&decided, &events, &event_microseconds](const vornik::_event& e) {
    ++events;
    if (e.kind == vornik::_event_kind::ban_decided) ++decided;
    if (const long long us = event_microseconds.load(); us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
  };
  auto manager = std::make_unique<vornik::fenlock>(s);
  std::string verb;
  bool clock_started = false;
  while (std::cin >> verb) {
    std::string ip;
    double seconds = 0;
    if (verb == "fail") {
      std::cin >> ip;
      const auto t = std::chrono::steady_clock::now();
      manager->fail(ip);
      std::cout << static_cast<long long>(seconds_since(t) * 1e6) << std::endl;
    } else if (verb == "ban" || verb == "ban_until_lifted" || verb == "lift") {
      std::cin >> ip;
      const bool ok = verb == "ban"    ? manager->ban(ip)
                      : verb == "lift" ? manager->lift(ip)
                                       : manager->ban_until_lifted(ip);
      std::cout << (ok ? "true" : "false") << std::endl;
    } else if (verb == "clock") {
      long long forward = 0;
      std::cin >> forward;
      if (!clock_started) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        fake_clock::start(now.tv_sec);
        clock_started = true;
      }
      fake_clock::wait_asleep();  // the sweep's loop
      fake_clock::advance(static_cast<std::time_t>(forward));
      std::cout << "done" << std::endl;
    } else if (verb == "banned") {
      std::cin >> ip;
      std::cout << (manager->is_banned(ip) ? "yes" : "no") << std::endl;
    } else if (verb == "wait" || verb == "gone") {
      std::cin >> ip >> seconds;
      const auto t = std::chrono::steady_clock::now();
      const bool want = verb == "wait";
      const std::string command =
          want ? deny_command(rule_address(ip)) : delete_command(rule_address(ip));
      bool done = false;
      while (!(done = manager->is_banned(ip) == want && count(fw, command) > 0) &&
             seconds_since(t) < seconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::cout << (done ? "yes" : "no") << std::endl;
    } else if (verb == "denies") {
      std::cin >> ip;
      std::cout << count(fw, deny_command(rule_address(ip))) << std::endl;
    } else if (verb == "length") {
      std::cin >> ip;
      manager->wait_idle(10);  // a ban is listed once its job is done
      std::string length = "none";
      for (const vornik::_ban& b : manager->bans()) {
        if (b.ip == ip)
          length = b.end == vornik::until_lifted ? "ever" : std::to_string(b.end - b.start);
      }
      std::cout << length << std::endl;
    } else if (verb == "health") {
      manager->wait_idle(10);  // a ban is counted once its job is done
      const vornik::_health h = manager->health();
      std::cout << h.fleet_up << " " << h.fleet_down_since << " " << h.fleet_bans_applied << " "
                << h.fleet_dropped << " " << h.fleet_refused << " " << h.fleet_never_ban << " "
                << h.bans << " " << h.fleet_restored << " " << h.fleet_sentinels_skipped << " "
                << h.fleet_lifts_applied << " " << h.fleet_switches << std::endl;
    } else if (verb == "reason") {
      const std::string why = manager->health().fleet_down_reason;
      std::cout << (why.empty() ? "-" : why) << std::endl;
    } else if (verb == "churn") {
      int n = 0;
      std::cin >> n;
      for (int i = 0; i < n; ++i) {
        const std::string address = i % 2 == 0 ? "198.51.100." + std::to_string(i % 250 + 1)
                                               : "2001:db8:5::" + std::to_string(i + 1);
        manager->ban(address);
        if (i % 3 != 0) manager->lift(address);
      }
      std::cout << "done" << std::endl;
    } else if (verb == "rss") {
      std::cout << resident_kib() << std::endl;
    } else if (verb == "peak") {
      std::cout << status_kib("VmHWM:") << std::endl;
    } else if (verb == "events") {
      std::cout << events << " " << manager->health().events_dropped << std::endl;
    } else if (verb == "quick") {
      event_microseconds = 0;
      std::cout << "done" << std::endl;
    } else if (verb == "last") {
      const std::vector<std::string> commands = fw.commands();
      std::cout << (commands.empty() ? "" : commands.back()) << std::endl;
    } else if (verb == "stop") {
      fake_clock::stop();  // the sweep's sleep ends, and with it the manager
      manager.reset();
      long long denies = 0;
      for (const std::string& c : fw.commands())
        denies += c.rfind("sudo -n ufw prepend deny ", 0) == 0;
      std::cout << decided << " " << denies << std::endl;
      return 0;
    } else if (verb == "quit") {
      break;
    } else {
      std::cout << "unknown " << verb << std::endl;
    }
  }
  fake_clock::stop();
  manager.reset();
  return 0;
}
