// The library against the real firewall tool: one ban and one lift beside the
// bare tool's commands, the tool's cost as its rule set grows, ban throughput
// from many threads, what waits meanwhile, how long a sweep takes, and a
// burst of attackers beside a user logging in, and the nftables path beside
// ufw. It prints Markdown tables.
//
//   fenlock-firewall-bench DIR [short|attack|nftables|helper|helper-short]
//
// bench/firewall_bench.sh runs it as root inside namespaces of its own, with
// ufw enabled on a private copy of /etc/ufw. DIR holds the ban-list files.
// The managers run on the test clock, so that a sweep starts when the program
// moves that clock on a minute; the commands, the rewrites and every figure
// printed are real and timed on the real clock. "short" makes a few bans
// only, to check that it all still runs; "attack" prints table 6 alone,
// "nftables" table 7, "helper" table 8 (the nft helper that
// FENLOCK_NFT_HELPER names beside the per-command path; "helper-short" with
// a few bans).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"

extern char** environ;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  // At once: the managers' threads may still be waiting, and a failed run
  // must end now, not at the test's timeout.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

// Runs a program (looked up in PATH, no shell) and returns what it printed
// on standard output; dies unless it exits with 0.
std::string run(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) die("cannot start " + args[0]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(joined(args) + " failed: " + text);
  return text;
}

// The library's command without the library: sudo -n ufw VERB deny from IP
// to any, started directly. Returns its time.
double bare(const char* verb, const std::string& ip) {
  const double start = now();
  const std::string reply = run({"sudo", "-n", "ufw", verb, "deny", "from", ip, "to", "any"});
  const double took = now() - start;
  if (reply.rfind("Rule ", 0) != 0) die(std::string("ufw ") + verb + " " + ip + ": " + reply);
  return took;
}

std::size_t deny_rules() {
  std::istringstream status(run({"ufw", "status"}));
  std::size_t n = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find(" DENY ") != std::string::npos) ++n;
  }
  return n;
}

// Addresses from the documentation ranges, each IPv6 one in a /64 of its own
// and the addresses that fail spread over many /48s, so that no prefix is
// counted to its limit or widened to. The rule sets are filled from
// 192.0.2.0/24, then 198.51.100.0/24, then 2001:db8:1::/48; single bans use
// 203.0.113.0/24, throughput runs the /48s 2001:db8:2000:: to 2fff::, the
// large runs 3000:: to 3fff:: and the threads that only fail f000:: to
// ffff::.
std::string filler(std::size_t i) {
  if (i < 254) return "192.0.2." + std::to_string(i + 1);
  if (i < 508) return "198.51.100." + std::to_string(i - 253);
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:1:%zx::1", i - 507);
  return text;
}

std::string banned_address(std::size_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", 0x2000 + (i + 1) % 0x1000,
                (i + 1) / 0x1000);
  return text;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) die("cannot write " + path);
}

// ufw's rule files as ufw enable left them; `fill` writes them anew with
// `rules` deny rules (as `ufw prepend deny from` writes them) and reloads,
// which is much quicker than a command per rule.
struct rule_files {
  std::string v4 = read_file("/etc/ufw/user.rules");
  std::string v6 = read_file("/etc/ufw/user6.rules");

  void fill(std::size_t rules) const {
    std::string add4, add6;
    for (std::size_t i = 0; i < rules; ++i) {
      const std::string ip = filler(i);
      if (ip.find(':') == std::string::npos) {
        add4 += "### tuple ### deny any any 0.0.0.0/0 any " + ip + " in\n-A ufw-user-input -s " +
                ip + " -j DROP\n\n";
      } else {
        add6 += "### tuple ### deny any any ::/0 any " + ip + " in\n-A ufw6-user-input -s " + ip +
                " -j DROP\n\n";
      }
    }
    write_file("/etc/ufw/user.rules", with_rules(v4, add4));
    write_file("/etc/ufw/user6.rules", with_rules(v6, add6));
    run({"ufw", "reload"});
    const std::size_t in_place = deny_rules();
    if (in_place != rules) {
      die("ufw lists " + std::to_string(in_place) + " deny rules of " + std::to_string(rules));
    }
  }

  static std::string with_rules(std::string text, const std::string& rules) {
    const std::string mark = "### RULES ###\n";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos) die("no rules section in ufw's rule file");
    return text.insert(at + mark.size(), "\n" + rules);
  }
};

struct summary {
  std::size_t n = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Percentiles by nearest rank.
summary summarise(std::vector<double> times) {
  summary s;
  s.n = times.size();
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  const auto rank = [&](double q) {
    const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(times.size())));
    return times[std::max<std::size_t>(r, 1) - 1];
  };
  s.p50 = rank(0.50);
  s.p90 = rank(0.90);
  s.p99 = rank(0.99);
  s.max = times.back();
  return s;
}

std::string show(double seconds) {
  char text[32];
  if (seconds >= 0.1) {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  } else if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
  }
  return text;
}

std::string ratio(double a, double b) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3f", a / b);
  return text;
}

void wait_until_asleep() {
  while (fake_clock::asleep() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// A manager whose worker waits for the clock to move.
std::unique_ptr<vornik::fenlock> make_manager(std::uint32_t ban_minutes, const std::string& db) {
  auto manager = std::make_unique<vornik::fenlock>(ban_minutes, 30, 3, db);
  wait_until_asleep();
  return manager;
}

// Moves the clock on a minute, which starts a sweep, and returns how long
// the worker took until it waits again.
double sweep() {
  const double start = now();
  fake_clock::advance_nowait(60);
  wait_until_asleep();
  return now() - start;
}

// The stop's last sweep comes a second later on the test clock.
void stop(std::unique_ptr<vornik::fenlock>& manager) {
  auto done = std::async(std::launch::async, [&] { manager.reset(); });
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (fake_clock::asleep() > 0) fake_clock::advance_nowait(1);
  }
}

// A ban is listed a moment before health counts it: wait for the firewall
// thread to finish its job first.
void check_health(const vornik::fenlock& manager, std::size_t bans, std::size_t lifts) {
  if (!manager.wait_idle(600)) die("bans not carried out within ten minutes");
  const vornik::_health h = manager.health();
  if (h.bans != bans || h.bans_failed != 0 || h.lifts != lifts || h.lifts_failed != 0) {
    die("health: " + std::to_string(h.bans) + " bans, " + std::to_string(h.bans_failed) +
        " failed, " + std::to_string(h.lifts) + " lifts, " + std::to_string(h.lifts_failed) +
        " failed; last reply " + h.last_failure.text);
  }
}

// Waits until the manager lists `n` bans: each is listed once its command
// has run. (Polling the list, rather than waiting for the firewall thread,
// lets the same program time a library whose fail() runs the command.) It
// looks every `poll_us` microseconds: often for one ban, seldom for many, so
// that the polling thread does not slow the tool down.
void wait_listed(const vornik::fenlock& manager, std::size_t n, int poll_us = 5000) {
  const double start = now();
  while (manager.bans().size() < n) {
    if (now() - start > 600) die("bans not carried out within ten minutes");
    std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
  }
}

struct one_by_one {
  std::vector<double> deny, remove, ban, lift;
};

// `runs` addresses, each denied and deleted by the bare tool and banned
// (the failure that reaches the limit) and lifted (a sweep) by the library,
// taking turns at going first. The rule set is back to its size after each.
one_by_one single_commands(const std::string& dir, std::size_t runs) {
  auto manager = make_manager(1, dir + "/single.db");
  one_by_one t;
  for (std::size_t i = 0; i < runs; ++i) {
    const std::string ip = "203.0.113." + std::to_string(i + 1);
    const auto tool = [&] {
      t.deny.push_back(bare("prepend", ip));
      t.remove.push_back(bare("delete", ip));
    };
    const auto library = [&] {
      manager->fail(ip);
      manager->fail(ip);
      const double start = now();
      manager->fail(ip);
      if (!manager->is_banned(ip)) die(ip + " is not banned");
      wait_listed(*manager, 1, 200);
      t.ban.push_back(now() - start);
      t.lift.push_back(sweep());
      if (manager->is_banned(ip)) die(ip + " is still banned after the sweep");
    };
    if (i % 2 == 0) {
      tool();
      library();
    } else {
      library();
      tool();
    }
  }
  check_health(*manager, runs, runs);
  stop(manager);
  return t;
}

// Threads beside the banning ones: four that call fail for a new address
// every millisecond (never reaching the limit), and one that asks is_banned
// every millisecond. Each call's time is kept.
struct bystanders {
  static constexpr int failing = 4;
  std::atomic<bool> on{true};
  std::vector<std::vector<double>> fails = std::vector<std::vector<double>>(failing);
  std::vector<double> asks;
  std::vector<std::thread> threads;

  bystanders(vornik::fenlock& manager, const std::string& listed) {
    for (int t = 0; t < failing; ++t) {
      threads.emplace_back([this, &manager, t] {
        char ip[40];
        for (unsigned k = 0; on; ++k) {
          std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", 0xf000 + t * 0x400 + k % 0x400,
                        (k / 0x400) & 0xffff);
          const std::string text = ip;
          const double start = now();
          manager.fail(text);
          fails[static_cast<std::size_t>(t)].push_back(now() - start);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    threads.emplace_back([this, &manager, listed] {
      const std::string other = "2001:db8:f:ff::1";
      for (unsigned k = 0; on; ++k) {
        const double start = now();
        const bool answer = manager.is_banned(k % 2 == 0 ? listed : other);
        asks.push_back(now() - start);
        if (answer && k % 2 == 1) die(other + " counts as banned");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Stops the threads; returns the fail times and the is_banned times.
  std::pair<summary, summary> finish() {
    on = false;
    for (std::thread& t : threads) t.join();
    std::vector<double> all;
    for (const auto& f : fails) all.insert(all.end(), f.begin(), f.end());
    return {summarise(all), summarise(asks)};
  }
};

struct crowd {
  double tool_before = 0, library = 0, tool_after = 0;
};

// `bans` bare commands one after another from an empty rule set; their time.
double serial_bans(const rule_files& rules, std::size_t bans) {
  rules.fill(0);
  const double start = now();
  for (std::size_t i = 0; i < bans; ++i) bare("prepend", banned_address(i));
  const double took = now() - start;
  if (deny_rules() != bans) die("the bare tool's bans are not all in place");
  rules.fill(0);
  return took;
}

// Eight threads fail the addresses from `first` on until each of `bans` is
// banned and the manager lists them all; returns how long that took.
double eight_threads_ban(vornik::fenlock& manager, std::size_t first, std::size_t bans) {
  std::atomic<std::size_t> next{first};
  std::vector<std::thread> threads;
  const double start = now();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < first + bans;) {
        const std::string ip = banned_address(i);
        for (int n = 0; n < 3; ++n) manager.fail(ip);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  wait_listed(manager, first + bans);
  return now() - start;
}

struct attack {
  double tool_before = 0, tool_after = 0;  // serial bare commands, before and after
  double library = 0;                      // until all the library's rules are in place
  summary logins, deciding, banned;        // bystander calls; deciding fail(); fail() to is_banned
};

// `bans` attacking addresses, 3 failures each from 16 threads started
// together, while a bystander logs in (unfail, then fail, of one address)
// every 20 ms until every rule is in place; beside the bare tool's serial
// time for as many commands, before and after in the same run, so that a
// drift in the tool's speed shows.
attack under_attack(const rule_files& rules, const std::string& db, std::size_t bans) {
  attack a;
  const auto address = [](std::size_t i) {
    char text[40];
    std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", 0x3000 + (i + 1) % 0x1000,
                  (i + 1) / 0x1000);
    return std::string(text);
  };
  const auto serial = [&] {
    rules.fill(0);
    const double begun = now();
    for (std::size_t i = 0; i < bans; ++i) bare("prepend", address(i));
    const double took = now() - begun;
    if (deny_rules() != bans) die("the bare tool's bans are not all in place");
    rules.fill(0);
    return took;
  };
  a.tool_before = serial();
  double start;

  auto manager = make_manager(60, db);
  std::atomic<bool> attacking{true};
  std::vector<double> logins;
  std::thread user([&] {
    while (attacking) {
      for (int call = 0; call < 2; ++call) {
        const double begun = now();
        if (call == 0) {
          manager->unfail("203.0.113.250");
        } else {
          manager->fail("203.0.113.250");
        }
        logins.push_back(now() - begun);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::vector<double>> deciding(16), banned(16);
  std::vector<std::thread> attackers;
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  for (std::size_t t = 0; t < 16; ++t) {
    attackers.emplace_back([&, t] {
      ready.wait();
      for (std::size_t i = t; i < bans; i += 16) {
        const std::string ip = address(i);
        manager->fail(ip);
        manager->fail(ip);
        const double begun = now();
        manager->fail(ip);
        deciding[t].push_back(now() - begun);
        while (!manager->is_banned(ip)) std::this_thread::yield();
        banned[t].push_back(now() - begun);
      }
    });
  }
  start = now();
  go.set_value();
  for (std::thread& t : attackers) t.join();
  wait_listed(*manager, bans);
  a.library = now() - start;
  attacking = false;
  user.join();
  check_health(*manager, bans, 0);
  if (deny_rules() != bans) die("the attackers' bans are not all in place");
  stop(manager);
  a.tool_after = serial();
  std::vector<double> all_deciding, all_banned;
  for (std::size_t t = 0; t < 16; ++t) {
    all_deciding.insert(all_deciding.end(), deciding[t].begin(), deciding[t].end());
    all_banned.insert(all_banned.end(), banned[t].begin(), banned[t].end());
  }
  a.logins = summarise(logins);
  a.deciding = summarise(all_deciding);
  a.banned = summarise(all_banned);
  return a;
}

// `bans` distinct addresses from an empty rule set: denied one after another
// by the bare tool, banned by the library from eight threads, and denied by
// the bare tool again, so that a drift in the tool's speed shows. The
// library's bans are put back afterwards, in DB and in ufw.
crowd many_bans(const rule_files& rules, const std::string& db, std::size_t bans) {
  crowd c;
  c.tool_before = serial_bans(rules, bans);
  auto manager = make_manager(60, db);
  c.library = eight_threads_ban(*manager, 0, bans);
  check_health(*manager, bans, 0);
  if (deny_rules() != bans) die("the library's bans are not all in place");
  stop(manager);

  const std::string v4 = read_file("/etc/ufw/user.rules");
  const std::string v6 = read_file("/etc/ufw/user6.rules");
  c.tool_after = serial_bans(rules, bans);
  write_file("/etc/ufw/user.rules", v4);
  write_file("/etc/ufw/user6.rules", v6);
  run({"ufw", "reload"});
  if (deny_rules() != bans) die("the library's bans did not come back");
  return c;
}

// A manager loads DB (`listed` bans) and eight threads ban `bans` more
// addresses while the bystanders run. Returns the bystanders' times. The
// bans stay, in DB.
std::pair<summary, summary> waits_during_bans(const std::string& db, std::size_t listed,
                                              std::size_t bans) {
  auto manager = make_manager(60, db);
  bystanders others(*manager, banned_address(0));
  eight_threads_ban(*manager, listed, bans);
  const std::pair<summary, summary> waits = others.finish();
  check_health(*manager, bans, 0);
  if (deny_rules() != listed + bans) die("the bans made with bystanders are not all in place");
  stop(manager);
  return waits;
}

struct lifting {
  double took = 0;
  std::pair<summary, summary> waits;
};

// The first `lifts` bans in DB are made two hours old, and a manager with
// one-hour bans loads it: its first sweep lifts those and keeps the rest,
// while the bystanders run.
lifting one_sweep(const std::string& db, std::size_t bans, std::size_t lifts) {
  std::istringstream in(read_file(db));
  std::string text;
  std::size_t n = 0;
  const long long old = static_cast<long long>(std::time(nullptr)) - 7200;
  for (std::string line; std::getline(in, line); ++n) {
    text += n < lifts ? line.substr(0, line.rfind('-')) + "-" + std::to_string(old) : line;
    text += "\n";
  }
  if (n != bans) die("the ban-list file holds " + std::to_string(n) + " bans");
  write_file(db, text);

  auto manager = make_manager(60, db);
  bystanders others(*manager, banned_address(bans - 1));
  lifting l;
  l.took = sweep();
  l.waits = others.finish();
  check_health(*manager, 0, lifts);
  if (manager->bans().size() != bans - lifts) die("the sweep lifted the wrong bans");
  if (deny_rules() != bans - lifts) die("the sweep's lifts are not all done in ufw");
  stop(manager);
  return l;
}

void waits_row(const char* what, const summary& s) {
  std::printf("| %s | %zu | %s | %s | %s |\n", what, s.n, show(s.p50).c_str(), show(s.p99).c_str(),
              show(s.max).c_str());
}

void print_attack(const attack& a, std::size_t bans) {
  std::printf("\n## 6. Under attack\n\n");
  std::printf(
      "%zu attacking addresses from an empty rule set, 3 failures each from 16 threads\n"
      "started together (limit 3), while a user logs in every 20 ms (an unfail() and a\n"
      "fail() of one address) until every rule is in place; the bare tool's serial time\n"
      "for %zu commands before and after in the same run, the ratio against their mean.\n\n",
      bans, bans);
  std::printf("| figure | calls | p50 | p99 | max | goal |\n|---|---|---|---|---|---|\n");
  const auto attack_row = [](const char* what, const summary& t, const char* goal) {
    std::printf("| %s | %zu | %s | %s | %s | %s |\n", what, t.n, show(t.p50).c_str(),
                show(t.p99).c_str(), show(t.max).c_str(), goal);
  };
  attack_row("user's call", a.logins, "p99 < 1 ms, none > 10 ms");
  attack_row("attacker's deciding fail()", a.deciding, "");
  attack_row("deciding fail() to is_banned", a.banned, "max < 1 ms");
  std::printf("\n| all rules in place | time | ratio | goal |\n|---|---|---|---|\n");
  const double tool = (a.tool_before + a.tool_after) / 2;
  std::printf("| bare tool, serial, before | %s | | |\n", show(a.tool_before).c_str());
  std::printf("| library, 16 threads | %s | %s | at most 1.05 |\n", show(a.library).c_str(),
              ratio(a.library, tool).c_str());
  std::printf("| bare tool, serial, after | %s | | |\n", show(a.tool_after).c_str());
}

// ---- The nftables path beside ufw (table 7) ----

// A manager on the nftables path with one-hour bans, on the setup file the
// script names in FENLOCK_NFT_SETUP, through the nft helper `helper` if one
// is named.
std::unique_ptr<vornik::fenlock> make_nft_manager(const std::string& db,
                                                  const std::string& helper = std::string()) {
  vornik::_settings s;
  s.ban_minutes = 60;
  s.window_minutes = 30;
  s.limit = 3;
  s.db_path = db;
  s.never_ban.clear();
  s.firewall = vornik::_firewall_path::nftables;
  const char* setup = std::getenv("FENLOCK_NFT_SETUP");
  if (setup == nullptr) die("FENLOCK_NFT_SETUP is not set");
  s.nft_setup = setup;
  s.nft_helper = helper;
  auto manager = std::make_unique<vornik::fenlock>(s);
  wait_until_asleep();
  if (!manager->wait_idle(60)) die("the nftables start did not end within a minute");
  return manager;
}

// How many elements a set of the library's table holds.
std::size_t elements(const char* set) {
  const std::string text = run({"nft", "list", "set", "inet", "fenlock", set});
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(" expires ", at)) != std::string::npos; ++at) ++n;
  return n;
}

void empty_sets() {
  run({"nft", "flush", "set", "inet", "fenlock", "ban4"});
  run({"nft", "flush", "set", "inet", "fenlock", "ban6"});
}

// New TCP connections a second from the peer whose network namespace is
// FENLOCK_BENCH_PEER to a listener here on [FENLOCK_BENCH_HOST]:2345: each
// connects, and closes with a reset so that no port waits in TIME_WAIT. The
// median of three runs of `seconds`.
double connections_per_second(double seconds) {
  const char* peer = std::getenv("FENLOCK_BENCH_PEER");
  const char* host = std::getenv("FENLOCK_BENCH_HOST");
  if (peer == nullptr || host == nullptr) die("FENLOCK_BENCH_PEER or _HOST is not set");
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(2345);
  if (::inet_pton(AF_INET6, host, &to.sin6_addr) != 1) die("bad FENLOCK_BENCH_HOST");
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::listen(listener, 1024) != 0) {
    die("cannot listen on the benchmark's port");
  }
  std::atomic<bool> serving{true};
  std::thread server([&] {
    while (serving) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });
  std::vector<double> rates;
  std::thread client([&] {
    const int ns = ::open(peer, O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) die("cannot enter the peer's namespace");
    ::close(ns);
    for (int run = 0; run < 3; ++run) {
      std::size_t made = 0;
      const double start = now();
      while (now() - start < seconds) {
        const int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const linger reset{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (::connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) ++made;
        ::close(c);
      }
      rates.push_back(static_cast<double>(made) / (now() - start));
    }
  });
  client.join();
  serving = false;
  server.join();
  ::close(listener);
  std::sort(rates.begin(), rates.end());
  return rates[1];
}

struct nft_figures {
  std::size_t burst = 0, singles = 0, listed = 0, ufw_rules = 0, ufw_burst = 0;
  double burst_took = 0, ufw_burst_took = 0, start_took = 0;
  double bare_burst_took = 0, bare_start_took = 0;  // nft -f of the same elements
  summary one_ban, ufw_one_ban;
  double rate_empty = 0, rate_listed = 0, rate_ufw_rules = 0;
};

std::string nft_address(std::size_t i) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::1", 0x3000 + (i + 1) % 0x1000,
                (i + 1) / 0x1000);
  return text;
}

// `n` distinct addresses, 3 failures each, from 16 threads started
// together; the time until every ban is listed, its command done (the
// manager is idle).
double sixteen_threads(vornik::fenlock& manager, std::size_t first, std::size_t n) {
  std::atomic<std::size_t> next{first};
  std::vector<std::thread> threads;
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      ready.wait();
      for (std::size_t i; (i = next++) < first + n;) {
        const std::string ip = nft_address(i);
        for (int k = 0; k < 3; ++k) manager.fail(ip);
      }
    });
  }
  const double start = now();
  go.set_value();
  for (std::thread& t : threads) t.join();
  // Waited for without asking for the list over and over: each bans() call
  // copies it under the lock the firewall thread lists the bans under.
  if (!manager.wait_idle(200)) die("the burst was not carried out within 200 s");
  const double took = now() - start;
  if (manager.bans().size() < n) die("the burst's bans are not all listed");
  return took;
}

// One address at a time: the deciding fail() until the ban is listed.
std::vector<double> one_at_a_time(vornik::fenlock& manager, std::size_t first, std::size_t n) {
  std::vector<double> times;
  const std::size_t listed = manager.bans().size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string ip = nft_address(first + i);
    manager.fail(ip);
    manager.fail(ip);
    const double start = now();
    manager.fail(ip);
    wait_listed(manager, listed + i + 1, 100);
    times.push_back(now() - start);
  }
  return times;
}

// The least the same elements can cost: one `nft -f` of a file that adds
// them all in one transaction, into the emptied sets, as root.
double bare_nft_file(const std::string& dir, std::size_t first, std::size_t n) {
  std::string text = "add element inet fenlock ban6 {";
  for (std::size_t i = 0; i < n; ++i) {
    text += (i == 0 ? " " : " , ") + nft_address(first + i) + " timeout 3600s";
  }
  text += " }\n";
  write_file(dir + "/bare.nft", text);
  empty_sets();
  const double start = now();
  run({"nft", "-f", dir + "/bare.nft"});
  const double took = now() - start;
  if (elements("ban6") != n) die("the bare nft -f did not add every element");
  empty_sets();
  return took;
}

// Writes `n` bans of this moment into `db`.
void listed_bans(const std::string& db, std::size_t first, std::size_t n) {
  std::string text;
  const std::string start = std::to_string(std::time(nullptr));
  for (std::size_t i = 0; i < n; ++i) text += nft_address(first + i) + "-" + start + "\n";
  write_file(db, text);
}

nft_figures nftables_beside_ufw(const std::string& dir, bool brief) {
  nft_figures f;
  f.burst = brief ? 200 : 10000;
  f.singles = brief ? 5 : 100;
  f.listed = brief ? 1000 : 100000;
  f.ufw_rules = brief ? 20 : 5000;
  f.ufw_burst = brief ? 4 : 50;
  const double seconds = brief ? 0.3 : 2.0;
  run({"ufw", "allow", "2345/tcp"});
  const rule_files rules;  // with that allow rule

  // The bursts, ufw first.
  {
    rules.fill(0);
    auto manager = make_manager(60, dir + "/ufw-burst.db");
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    const double start = now();
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < f.ufw_burst;) {
          for (int k = 0; k < 3; ++k) manager->fail(banned_address(i));
        }
      });
    }
    for (std::thread& t : threads) t.join();
    wait_listed(*manager, f.ufw_burst);
    f.ufw_burst_took = now() - start;
    check_health(*manager, f.ufw_burst, 0);
    stop(manager);
    rules.fill(0);
  }
  {
    auto manager = make_nft_manager(dir + "/nft-burst.db");
    empty_sets();
    f.burst_took = sixteen_threads(*manager, 0, f.burst);
    check_health(*manager, f.burst, 0);
    if (elements("ban6") != f.burst) die("the burst's elements are not all in the set");
    stop(manager);
  }
  f.bare_burst_took = bare_nft_file(dir, 0, f.burst);

  // One ban at a time, the nftables path beside ufw.
  {
    auto manager = make_nft_manager(dir + "/nft-single.db");
    empty_sets();
    f.one_ban = summarise(one_at_a_time(*manager, 0, f.singles));
    check_health(*manager, f.singles, 0);
    stop(manager);
    auto ufw = make_manager(60, dir + "/ufw-single.db");
    std::vector<double> times;
    for (std::size_t i = 0; i < std::min<std::size_t>(f.singles, 20); ++i) {
      const std::string ip = banned_address(i);
      ufw->fail(ip);
      ufw->fail(ip);
      const double start = now();
      ufw->fail(ip);
      wait_listed(*ufw, i + 1, 200);
      times.push_back(now() - start);
    }
    f.ufw_one_ban = summarise(times);
    stop(ufw);
    rules.fill(0);
  }

  // New connections: empty sets and no deny rules; ufw's deny rules; the
  // sets after a start that adds back `listed` bans.
  empty_sets();
  f.rate_empty = connections_per_second(seconds);
  rules.fill(f.ufw_rules);
  f.rate_ufw_rules = connections_per_second(seconds);
  rules.fill(0);
  listed_bans(dir + "/nft-listed.db", 0, f.listed);
  {
    const double start = now();
    auto manager = make_nft_manager(dir + "/nft-listed.db");
    f.start_took = now() - start;
    const vornik::_health h = manager->health();
    if (h.setups != 1 || h.setups_failed != 0 || !h.last_command_ok) {
      die("the start failed: " + h.last_failure.command.substr(0, 200) + ": " +
          h.last_failure.text);
    }
    stop(manager);
  }
  if (const std::size_t n = elements("ban6"); n != f.listed) {
    die("the start added back " + std::to_string(n) + " of the listed bans");
  }
  f.rate_listed = connections_per_second(seconds);
  empty_sets();
  f.bare_start_took = bare_nft_file(dir, 0, f.listed);
  return f;
}

void print_nftables(const nft_figures& f) {
  std::printf("\n## 7. The nftables path beside ufw\n\n");
  std::printf(
      "Bans of IPv6 addresses from 16 threads, 3 failures each; one ban at a time, from\n"
      "the deciding fail() until the ban is listed (its command done); new TCP\n"
      "connections a second from one IPv6 peer (connect, then close with a reset;\n"
      "median of three runs); a start that adds back %zu listed bans.\n\n",
      f.listed);
  std::printf("| measure | nftables | ufw | goal |\n|---|---|---|---|\n");
  std::printf(
      "| burst: %zu bans (ufw: %zu), all in place | %s, %.0f bans/s | %s, %.2f bans/s | "
      ">= 10,000 bans/s |\n",
      f.burst, f.ufw_burst, show(f.burst_took).c_str(), static_cast<double>(f.burst) / f.burst_took,
      show(f.ufw_burst_took).c_str(), static_cast<double>(f.ufw_burst) / f.ufw_burst_took);
  std::printf(
      "| one ban, deciding fail() to in place: p50, p90 (%zu; ufw %zu) | %s, %s | %s, %s | "
      "p50 < 25 ms |\n",
      f.one_ban.n, f.ufw_one_ban.n, show(f.one_ban.p50).c_str(), show(f.one_ban.p90).c_str(),
      show(f.ufw_one_ban.p50).c_str(), show(f.ufw_one_ban.p90).c_str());
  std::printf("| new connections/s, nothing banned | %.0f | %.0f | |\n", f.rate_empty,
              f.rate_empty);
  std::printf(
      "| new connections/s, %zu elements / %zu deny rules | %.0f (%s x) | %.0f (%s x) | "
      ">= 0.9 x |\n",
      f.listed, f.ufw_rules, f.rate_listed, ratio(f.rate_listed, f.rate_empty).c_str(),
      f.rate_ufw_rules, ratio(f.rate_ufw_rules, f.rate_empty).c_str());
  std::printf(
      "| burst beside one bare `nft -f` of its %zu elements | %s against %s: %s x | | "
      "<= 2 x |\n",
      f.burst, show(f.burst_took).c_str(), show(f.bare_burst_took).c_str(),
      ratio(f.burst_took, f.bare_burst_took).c_str());
  std::printf("| start with %zu listed bans, all in the set | %s | | <= 2 s |\n", f.listed,
              show(f.start_took).c_str());
  std::printf(
      "| start beside one bare `nft -f` of its %zu elements | %s against %s: %s x | | "
      "<= 2 x |\n",
      f.listed, show(f.start_took).c_str(), show(f.bare_start_took).c_str(),
      ratio(f.start_took, f.bare_start_took).c_str());
}

// ---- The nft helper beside the per-command path (table 8) ----

// The kernel's own notice of each set element it commits, read from its
// nftables notifications (the netlink group that "nft monitor" reads).
class element_watch {
 public:
  element_watch() {
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1u << (NFNLGRP_NFTABLES - 1);
    const int size = 1 << 22;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      die("cannot read the kernel's nftables notifications");
    }
  }
  ~element_watch() { ::close(fd); }
  element_watch(const element_watch&) = delete;
  element_watch& operator=(const element_watch&) = delete;

  // Drops the notifications read so far.
  void drain() {
    while (next_element(0) >= 0) {
    }
  }
  // When the next new set element's notice came (now()), waiting `seconds`
  // at most; -1 when none came.
  double next_element(double seconds) {
    const double until = now() + seconds;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int ms = static_cast<int>(std::max(0.0, (until - now()) * 1e3));
      if (::poll(&p, 1, ms) <= 0) return -1;
      alignas(nlmsghdr) char buffer[1 << 16];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      const double at = now();
      if (n <= 0) return -1;
      int left = static_cast<int>(n);
      // NLMSG_OK compares the header's unsigned length with the int left.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) return at;
      }
#pragma GCC diagnostic pop
    }
  }

 private:
  int fd = -1;
};

struct helper_run {
  double burst_took = 0, start_took = 0;
  summary one_ban, to_kernel;
  double sudo_per_burst_ban = 0, sudo_per_single_ban = 0;
  double fail_ns = 0, is_banned_ns = 0;
  long helper_peak_kb = 0;  // the helpers' peak resident memory after the start, summed
  int helpers = 0;          // how many ran
  long own_kb = 0;          // the benchmark process's resident memory after the start
};

struct helper_figures {
  std::size_t burst = 0, singles = 0, listed = 0;
  double bare_burst_took = 0, bare_start_took = 0;
  helper_run commands, helper;
};

// Lines sudo has written to its log file (FENLOCK_BENCH_SUDO_LOG), one per
// command it ran.
std::size_t sudo_lines() {
  const char* log = std::getenv("FENLOCK_BENCH_SUDO_LOG");
  if (log == nullptr) die("FENLOCK_BENCH_SUDO_LOG is not set");
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A line of /proc/PID/status ("VmHWM"), in kB; 0 when not there.
long status_kb(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The pids of the running helpers at `path`.
std::vector<std::string> helper_pids(const std::string& path) {
  std::vector<std::string> pids;
  for (int pid = 2; pid < 1 << 22; ++pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    if (in && std::getline(in, first, '\0') && first == path) pids.push_back(std::to_string(pid));
  }
  return pids;
}

// Nanoseconds per fail() of an address that never reaches the limit, and
// per is_banned() of one that is not banned, on one thread.
std::pair<double, double> call_costs(vornik::fenlock& manager) {
  constexpr int calls = 200000;
  std::vector<std::string> ips;
  for (int i = 0; i < calls; ++i) ips.push_back(nft_address(2000000 + i));
  double start = now();
  for (const std::string& ip : ips) manager.fail(ip);
  const double fail_ns = (now() - start) / calls * 1e9;
  start = now();
  bool any = false;
  for (const std::string& ip : ips) any = manager.is_banned(ip) || any;
  const double is_banned_ns = (now() - start) / calls * 1e9;
  if (any) die("an address that failed once is banned");
  return {fail_ns, is_banned_ns};
}

helper_run one_path(const std::string& dir, const helper_figures& f, const std::string& helper) {
  helper_run r;
  const std::string name = helper.empty() ? "commands" : "helper";
  {
    auto manager = make_nft_manager(dir + "/" + name + "-burst.db", helper);
    empty_sets();
    const std::size_t before = sudo_lines();
    r.burst_took = sixteen_threads(*manager, 0, f.burst);
    r.sudo_per_burst_ban =
        static_cast<double>(sudo_lines() - before) / static_cast<double>(f.burst);
    check_health(*manager, f.burst, 0);
    if (elements("ban6") != f.burst) die("the burst's elements are not all in the set");
    stop(manager);
  }
  {
    auto manager = make_nft_manager(dir + "/" + name + "-single.db", helper);
    empty_sets();
    const std::size_t before = sudo_lines();
    // From the deciding fail() to the kernel's notice of the element, and
    // on until the ban is listed.
    element_watch watch;
    std::vector<double> to_kernel, to_listed;
    for (std::size_t i = 0; i < f.singles; ++i) {
      const std::string ip = nft_address(i);
      manager->fail(ip);
      manager->fail(ip);
      watch.drain();
      const double start = now();
      manager->fail(ip);
      const double in_kernel = watch.next_element(10);
      if (in_kernel < 0) die("the kernel told of no new element within 10 s");
      wait_listed(*manager, i + 1, 100);
      to_listed.push_back(now() - start);
      to_kernel.push_back(in_kernel - start);
    }
    r.one_ban = summarise(to_listed);
    r.to_kernel = summarise(to_kernel);
    r.sudo_per_single_ban =
        static_cast<double>(sudo_lines() - before) / static_cast<double>(f.singles);
    check_health(*manager, f.singles, 0);
    std::tie(r.fail_ns, r.is_banned_ns) = call_costs(*manager);
    stop(manager);
  }
  empty_sets();
  listed_bans(dir + "/" + name + "-listed.db", 0, f.listed);
  {
    const double start = now();
    auto manager = make_nft_manager(dir + "/" + name + "-listed.db", helper);
    r.start_took = now() - start;
    const vornik::_health h = manager->health();
    if (h.setups != 1 || h.setups_failed != 0 || !h.last_command_ok) {
      die("the start failed: " + h.last_failure.command.substr(0, 200) + ": " +
          h.last_failure.text);
    }
    if (!helper.empty()) {
      if (!h.nft_helper_up || h.nft_helper_restarts != 0) die("the helper did not run throughout");
      for (const std::string& pid : helper_pids(helper)) {
        r.helper_peak_kb += status_kb(pid, "VmHWM");
        ++r.helpers;
      }
    }
    r.own_kb = status_kb("self", "VmRSS");
    stop(manager);
  }
  if (const std::size_t n = elements("ban6"); n != f.listed) {
    die("the start added back " + std::to_string(n) + " of the listed bans");
  }
  empty_sets();
  return r;
}

helper_figures helper_beside_commands(const std::string& dir, bool brief) {
  const char* helper = std::getenv("FENLOCK_NFT_HELPER");
  if (helper == nullptr) die("FENLOCK_NFT_HELPER is not set");
  helper_figures f;
  f.burst = brief ? 200 : 10000;
  f.singles = brief ? 5 : 200;
  f.listed = brief ? 1000 : 1000000;
  // Side by side: the per-command path, the helper, then the bare baselines.
  f.commands = one_path(dir, f, std::string());
  f.helper = one_path(dir, f, helper);
  f.bare_burst_took = bare_nft_file(dir, 0, f.burst);
  f.bare_start_took = bare_nft_file(dir, 0, f.listed);
  return f;
}

void print_helper(const helper_figures& f) {
  std::printf("\n## 8. The nft helper beside the per-command path\n\n");
  std::printf(
      "Bans of IPv6 addresses from 16 threads, 3 failures each; one ban at a time, from\n"
      "the deciding fail() until the kernel tells of its element (nftables' netlink\n"
      "notice, read by this program), and until the ban is listed (the file saved);\n"
      "a start that adds back %zu listed bans; sudo's log lines (one per command it\n"
      "ran) per ban; fail() of an address below the limit and is_banned() of one not\n"
      "banned, ns per call on one thread.\n\n",
      f.listed);
  std::printf("| measure | per command | helper | goal (helper) |\n|---|---|---|---|\n");
  std::printf(
      "| one ban (%zu), fail() to the kernel's notice of its element: p50, p99 | %s, "
      "%s | %s, %s | p50 < 1 ms |\n",
      f.singles, show(f.commands.to_kernel.p50).c_str(), show(f.commands.to_kernel.p99).c_str(),
      show(f.helper.to_kernel.p50).c_str(), show(f.helper.to_kernel.p99).c_str());
  std::printf(
      "| the same, fail() until listed (the file saved): p50, p99 | %s, %s | %s, %s | "
      "|\n",
      show(f.commands.one_ban.p50).c_str(), show(f.commands.one_ban.p99).c_str(),
      show(f.helper.one_ban.p50).c_str(), show(f.helper.one_ban.p99).c_str());
  std::printf(
      "| burst of %zu, against one bare `nft -f` of them (%s) | %s: %s x | %s: %s x | "
      "<= 1.0 x |\n",
      f.burst, show(f.bare_burst_took).c_str(), show(f.commands.burst_took).c_str(),
      ratio(f.commands.burst_took, f.bare_burst_took).c_str(), show(f.helper.burst_took).c_str(),
      ratio(f.helper.burst_took, f.bare_burst_took).c_str());
  std::printf(
      "| start with %zu listed, against one bare `nft -f` of them (%s) | %s: %s x | "
      "%s: %s x | <= 1.2 x |\n",
      f.listed, show(f.bare_start_took).c_str(), show(f.commands.start_took).c_str(),
      ratio(f.commands.start_took, f.bare_start_took).c_str(), show(f.helper.start_took).c_str(),
      ratio(f.helper.start_took, f.bare_start_took).c_str());
  std::printf(
      "| memory after that start: this process; the helpers' peaks (%d) | %ld MB | "
      "%ld MB; %ld MB | |\n",
      f.helper.helpers, f.commands.own_kb / 1024, f.helper.own_kb / 1024,
      f.helper.helper_peak_kb / 1024);
  std::printf(
      "| sudo log lines per ban: in the burst; one at a time | %.3f; %.2f | %.3f; "
      "%.2f | 0 |\n",
      f.commands.sudo_per_burst_ban, f.commands.sudo_per_single_ban, f.helper.sudo_per_burst_ban,
      f.helper.sudo_per_single_ban);
  std::printf("| fail(), is_banned() ns per call | %.0f, %.0f | %.0f, %.0f | unchanged |\n",
              f.commands.fail_ns, f.commands.is_banned_ns, f.helper.fail_ns, f.helper.is_banned_ns);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string form = argc == 3 ? argv[2] : "";
  if (argc < 2 || argc > 3 ||
      (form != "" && form != "short" && form != "attack" && form != "nftables" &&
       form != "helper" && form != "helper-short")) {
    std::fprintf(stderr, "usage: %s DIR [short|attack|nftables|helper|helper-short]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const bool brief = form == "short";
  if (form == "attack") {  // table 6 alone
    fake_clock::start(std::time(nullptr));
    const rule_files rules;
    print_attack(under_attack(rules, dir + "/attack.db", 200), 200);
    rules.fill(0);
    fake_clock::stop();
    return 0;
  }
  if (form == "helper" || form == "helper-short") {  // table 8 alone
    fake_clock::start(std::time(nullptr));
    print_helper(helper_beside_commands(dir, form == "helper-short"));
    fake_clock::stop();
    return 0;
  }
  if (form == "nftables") {  // table 7 alone
    fake_clock::start(std::time(nullptr));
    print_nftables(nftables_beside_ufw(dir, false));
    fake_clock::stop();
    return 0;
  }
  // One command's time scatters by a tenth or more: 40 of each give medians
  // that hold to a few per cent.
  const std::size_t runs = brief ? 3 : 40;
  const std::vector<std::size_t> sizes =
      brief ? std::vector<std::size_t>{0, 20} : std::vector<std::size_t>{0, 1000, 5000};
  const std::size_t bans = brief ? 16 : 200;  // for the throughput
  const std::size_t more = bans / 2;          // made while the bystanders run
  const std::size_t lifts = bans / 2;         // by the sweep

  fake_clock::start(std::time(nullptr));
  const rule_files rules;

  std::vector<one_by_one> by_size;
  for (std::size_t size : sizes) {
    rules.fill(size);
    by_size.push_back(single_commands(dir, runs));
    if (deny_rules() != size) die("rules were left behind");
  }
  const crowd c = many_bans(rules, dir + "/many.db", bans);
  const std::pair<summary, summary> during_bans = waits_during_bans(dir + "/many.db", bans, more);
  const lifting l = one_sweep(dir + "/many.db", bans + more, lifts);
  const attack a = under_attack(rules, dir + "/attack.db", bans);
  rules.fill(0);
  const nft_figures nft = nftables_beside_ufw(dir, brief);

  const one_by_one& empty = by_size.front();
  std::printf("## 1. One ban and one lift: the bare tool and the library\n\n");
  std::printf(
      "%zu addresses on an empty rule set; the library's ban runs from the fail() that\n"
      "reaches the limit until the ban is listed, its command done; its lift is a sweep\n"
      "of one expired ban. Goal: library at most 1.05 x.\n\n",
      runs);
  std::printf("| command | bare tool: median, p90 | library: median, p90 | median ratio |\n");
  std::printf("|---|---|---|---|\n");
  const auto pair_row = [](const char* what, const std::vector<double>& tool,
                           const std::vector<double>& library) {
    const summary a = summarise(tool), b = summarise(library);
    std::printf("| %s | %s, %s | %s, %s | %s |\n", what, show(a.p50).c_str(), show(a.p90).c_str(),
                show(b.p50).c_str(), show(b.p90).c_str(), ratio(b.p50, a.p50).c_str());
  };
  pair_row("deny (ban)", empty.deny, empty.ban);
  pair_row("delete (lift)", empty.remove, empty.lift);

  std::printf("\n## 2. The tool's cost as the rule set grows\n\n");
  std::printf(
      "%zu commands of each kind at each size, and the library's median against the\n"
      "tool's.\n\n",
      runs);
  std::printf(
      "| deny rules in place | deny: median, p90 | delete: median, p90 | ban ratio | "
      "lift ratio |\n");
  std::printf("|---|---|---|---|---|\n");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const one_by_one& t = by_size[i];
    const summary d = summarise(t.deny), r = summarise(t.remove);
    std::printf("| %zu | %s, %s | %s, %s | %s | %s |\n", sizes[i], show(d.p50).c_str(),
                show(d.p90).c_str(), show(r.p50).c_str(), show(r.p90).c_str(),
                ratio(summarise(t.ban).p50, d.p50).c_str(),
                ratio(summarise(t.lift).p50, r.p50).c_str());
  }

  std::printf("\n## 3. Ban throughput\n\n");
  std::printf(
      "%zu distinct addresses from an empty rule set: the bare tool one after another,\n"
      "then the library with 8 threads failing them until each is banned and listed,\n"
      "then the bare tool again. Goal: library at least 0.95 x the bare tool's two runs\n"
      "together.\n\n",
      bans);
  std::printf("| | time | bans per second | ratio |\n|---|---|---|---|\n");
  const double tool_rate = 2.0 * static_cast<double>(bans) / (c.tool_before + c.tool_after);
  const double library_rate = static_cast<double>(bans) / c.library;
  std::printf("| bare tool, serial, before | %s | %.2f | |\n", show(c.tool_before).c_str(),
              static_cast<double>(bans) / c.tool_before);
  std::printf("| library, 8 threads | %s | %.2f | %s |\n", show(c.library).c_str(), library_rate,
              ratio(library_rate, tool_rate).c_str());
  std::printf("| bare tool, serial, after | %s | %.2f | |\n", show(c.tool_after).c_str(),
              static_cast<double>(bans) / c.tool_after);

  std::printf("\n## 4. What waits\n\n");
  std::printf(
      "4 threads call fail() for a new address every millisecond (none reaches the\n"
      "limit) and one asks is_banned() every millisecond: while 8 threads make %zu\n"
      "more bans (%zu listed before), and while the sweep of table 5 lifts %zu bans.\n\n",
      more, bans, lifts);
  std::printf("| call, while | calls | p50 | p99 | max |\n|---|---|---|---|---|\n");
  waits_row("fail, bans running", during_bans.first);
  waits_row("fail, sweep lifting", l.waits.first);
  waits_row("is_banned, bans running", during_bans.second);
  waits_row("is_banned, sweep lifting", l.waits.second);

  std::printf("\n## 5. The sweep\n\n");
  std::printf("| bans listed | expired, lifted | sweep | per lift |\n|---|---|---|---|\n");
  std::printf("| %zu | %zu | %s | %s |\n", bans + more, lifts, show(l.took).c_str(),
              show(l.took / static_cast<double>(lifts)).c_str());

  print_attack(a, bans);
  print_nftables(nft);
  fake_clock::stop();
  return 0;
}
