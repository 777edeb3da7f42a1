// The fleet through a real redis-server: how fast a ban reaches the other
// hosts, what fleet counting costs fail(), and how many failures a second
// the fleet counts through one Redis. It prints a Markdown table.
//
//   fenlock-fleet-bench SOCKET DIR [short]
//   fenlock-fleet-bench SOCKET DIR scale HOSTS...
//
// bench/fleet_bench.sh starts the Redis (on the Unix socket SOCKET, no
// persistence) and runs it. It starts 10 hosts, each a process of this
// program ("--host"), each with a fake sudo of its own in DIR that notes
// when each command starts and answers as ufw does. With "scale", it
// times the bans' fan-out alone for each number of hosts in turn (Redis
// emptied between), with what Redis and the hosts spent on it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"

extern char** environ;

namespace {

long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// The i-th address a host bans, each in a /48 of its own, so that no
// prefix's count or ban takes in the next.
std::string ban_address(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:%x::1", i + 1);
  return text;
}

// Each in a /64 of its own (for counting alone: 3 failures of 167 of them
// would reach a /56's limit).
std::string address(int run, int i) {
  char text[40];
  std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", run + 1, i + 1);
  return text;
}

vornik::_settings fleet_settings(const std::string& socket, const std::string& db,
                                 std::uint32_t limit) {
  vornik::_settings s;
  s.db_path = db;
  s.limit = limit;
  s.ban_minutes = 60;
  s.window_minutes = 10;
  s.never_ban.clear();
  s.fleet.enabled = true;
  s.fleet.unix_socket = socket;
  s.fleet.prefix = "bench:";
  // Signed messages and keys, to time what the MAC costs.
  if (const char* file = std::getenv("FENLOCK_FLEET_SECRET_FILE")) s.fleet.secret_file = file;
  return s;
}

// ---- A host ----
// Reads commands on standard input: "decide N" fails N addresses, one
// after another every 20 ms, three times each (the third decides), and
// prints the moment of each deciding fail(); "flood SECONDS" calls fail()
// for new addresses as fast as it can for SECONDS (a limit no address
// reaches) and prints how many calls it made and how many counts it
// dropped; "report" prints, for each ban decided here by another host, its
// address and when it was decided; "quit" ends.
// Puts a fake sudo first on PATH, in the folder `tool`: it notes the
// address and the moment each command starts, and answers as ufw does. Every
// process of the benchmark has one, so that no ban, its own or the fleet's,
// reaches the host's firewall.
void fake_sudo(const std::string& tool) {
  if (::mkdir(tool.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make " + tool);
  {
    std::ofstream sudo(tool + "/sudo");
    sudo << "#!/bin/sh\necho \"$6 $(date +%s%N)\" >> " << tool
         << "/started\ncase \"$6\" in *:*) echo 'Rule inserted (v6)' ;; *) echo 'Rule inserted' "
            ";; esac\n";
    if (!sudo.flush()) die("cannot write the fake sudo");
  }
  ::chmod((tool + "/sudo").c_str(), 0755);
  ::setenv("PATH", (tool + ":" + std::getenv("PATH")).c_str(), 1);
}

int host_main(const std::string& socket, const std::string& dir, int index) {
  const std::string tool = dir + "/host" + std::to_string(index);
  fake_sudo(tool);
  std::mutex mtx;
  std::map<std::string, long long> decided;
  vornik::_settings s = fleet_settings(socket, tool + "/bans.db", 3);
  s.on_event = [&](const vornik::_event& e) {
    if (e.kind != vornik::_event_kind::ban_decided) return;
    const long long t = wall_ns();
    std::lock_guard<std::mutex> lock(mtx);
    decided.emplace(e.ip, t);
  };
  auto manager = std::make_unique<vornik::fenlock>(s);
  for (int i = 0; i < 500 && !manager->health().fleet_up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::cout << (manager->health().fleet_up ? "up" : "down") << std::endl;
  std::string verb;
  while (std::cin >> verb) {
    if (verb == "decide") {
      int n;
      std::cin >> n;
      for (int i = 0; i < n; ++i) {
        const std::string ip = ban_address(i);
        manager->fail(ip);
        manager->fail(ip);
        const long long t = wall_ns();
        manager->fail(ip);
        std::cout << ip << " " << t << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::cout << "end" << std::endl;
    } else if (verb == "flood") {
      double seconds;
      std::cin >> seconds;
      auto flood =
          std::make_unique<vornik::fenlock>(fleet_settings(socket, tool + "/flood.db", 1000000));
      while (!flood->health().fleet_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char ip[40];
      long long calls = 0;
      const double start = now();
      while (now() - start < seconds) {
        for (int k = 0; k < 1000; ++k, ++calls) {
          // Spread over /48s, so that none is counted to its limit.
          std::snprintf(ip, sizeof ip, "2001:db8:%llx:%llx::1",
                        0xc000 + (index * 0x400LL + calls % 0x400) % 0x4000,
                        (calls / 0x400) & 0xffff);
          flood->fail(ip);
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // what is queued goes out
      std::cout << calls << " " << flood->health().fleet_dropped << std::endl;
    } else if (verb == "report") {
      manager->wait_idle(30);
      std::lock_guard<std::mutex> lock(mtx);
      for (const auto& [ip, t] : decided) std::cout << ip << " " << t << "\n";
      std::cout << "end" << std::endl;
    } else if (verb == "quit") {
      break;
    }
  }
  manager.reset();
  return 0;
}

// ---- The coordinator ----

struct child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  child(const std::string& self, const std::string& socket, const std::string& dir, int index) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string i = std::to_string(index);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()),   const_cast<char*>("--host"),
                               const_cast<char*>(socket.c_str()), const_cast<char*>(dir.c_str()),
                               const_cast<char*>(i.c_str()),      nullptr};
    if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      die("cannot start a host");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
  }
  void say(const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
  }
  std::string line() {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, from) == nullptr) die("a host ended");
    std::string text = buffer;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::map<std::string, long long> times() {
    std::map<std::string, long long> t;
    for (std::string l; (l = line()) != "end";) {
      std::istringstream in(l);
      std::string ip;
      long long ns;
      in >> ip >> ns;
      t[ip] = ns;
    }
    return t;
  }
  void end() {
    say("quit");
    std::fclose(to);
    std::fclose(from);
    ::waitpid(pid, nullptr, 0);
  }
};

// A process's CPU time so far (user and system, seconds) and its resident
// memory now (MB), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double user = 0, system = 0;
  for (int i = 3; fields >> f; ++i) {  // field 3 is the state
    if (i == 14) user = std::atof(f.c_str());
    if (i == 15) {
      system = std::atof(f.c_str());
      break;
    }
  }
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

struct summary {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

summary summarise(std::vector<double> v) {
  summary s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const auto rank = [&](double q) {
    return v[std::max<std::size_t>(static_cast<std::size_t>(std::ceil(q * v.size())), 1) - 1];
  };
  s.p50 = rank(0.5);
  s.p99 = rank(0.99);
  s.max = v.back();
  return s;
}

// fail()'s cost on this process's one thread: `n` new addresses (none
// reaching the limit), a host-local manager and one counting fleet-wide,
// taking turns for seven runs each. Nanoseconds per call, the medians.
std::pair<double, double> fail_cost(const std::string& socket, const std::string& dir, int n) {
  vornik::_settings s = fleet_settings(socket, dir + "/off.db", 1000000);
  s.fleet.enabled = false;
  vornik::fenlock off(s);
  s = fleet_settings(socket, dir + "/on.db", 1000000);
  s.fleet.prefix = "bench-cost:";  // apart from the bans of the first measure
  vornik::fenlock on(s);
  while (!on.health().fleet_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i)
    ips.push_back(address(3, i % 60000) + ":" + std::to_string(i / 60000 + 1));
  const auto time = [&](vornik::fenlock& manager) {
    const double start = now();
    for (const std::string& ip : ips) manager.fail(ip);
    const double took = (now() - start) / n * 1e9;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return took;
  };
  std::vector<double> local, fleet;
  for (int r = 0; r < 7; ++r) {
    local.push_back(time(off));
    fleet.push_back(time(on));
  }
  std::sort(local.begin(), local.end());
  std::sort(fleet.begin(), fleet.end());
  return {local[3], fleet[3]};
}

std::string redis_cli(const std::string& socket, const std::string& args) {
  FILE* p = ::popen(("redis-cli -s " + socket + " " + args).c_str(), "r");
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  ::pclose(p);
  return text;
}

long long incr_calls(const std::string& socket) {
  const std::string info = redis_cli(socket, "INFO commandstats");
  const std::size_t at = info.find("cmdstat_incr:calls=");
  return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + 19);
}

// A number of Redis's INFO: the text after "NAME:".
long long redis_info(const std::string& socket, const std::string& section,
                     const std::string& name) {
  const std::string info = redis_cli(socket, "INFO " + section);
  const std::size_t at = info.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::atoll(info.c_str() + at + name.size() + 2);
}

// The bans' fan-out at `hosts` hosts: 200 bans decided on host 0, 20 ms
// apart, each timed to is_banned on every other host; Redis's CPU time and
// memory, the messages it delivered a second, and each host's CPU time
// (its fleet link's threads and its firewall commands' start alike) and
// memory, from the first decision to 200 ms after the last. One row of the
// scale table.
void scale_row(const std::string& self, const std::string& socket, const std::string& dir,
               int hosts) {
  redis_cli(socket, "FLUSHALL");
  const std::string run = dir + "/scale" + std::to_string(hosts);
  if (::mkdir(run.c_str(), 0755) != 0) die("cannot make " + run);
  const pid_t redis = static_cast<pid_t>(redis_info(socket, "server", "process_id"));
  std::vector<std::unique_ptr<child>> fleet;
  for (int i = 0; i < hosts; ++i) fleet.push_back(std::make_unique<child>(self, socket, run, i));
  for (auto& h : fleet) {
    if (h->line() != "up") die("a host's fleet link did not come up");
  }
  const int bans = 200;
  std::vector<double> host_cpu;
  for (auto& h : fleet) host_cpu.push_back(cpu_seconds(h->pid));
  const double redis_cpu = cpu_seconds(redis);
  const auto publish_calls = [&] {
    const std::string info = redis_cli(socket, "INFO commandstats");
    const std::size_t at = info.find("cmdstat_publish:calls=");
    return at == std::string::npos ? 0LL : std::atoll(info.c_str() + at + 22);
  };
  const long long publishes_before = publish_calls();
  const double start = now();
  fleet[0]->say("decide " + std::to_string(bans));
  const std::map<std::string, long long> deciding = fleet[0]->times();
  // What the deciding spent, a moment after its last ban, once its
  // messages are delivered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double took = now() - start;
  const double redis_spent = cpu_seconds(redis) - redis_cpu;
  const long long publishes = publish_calls() - publishes_before;
  const double redis_mb = redis_info(socket, "memory", "used_memory_rss") / 1048576.0;
  std::vector<double> spent, resident;
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    spent.push_back(cpu_seconds(fleet[i]->pid) - host_cpu[i]);
    resident.push_back(resident_mb(fleet[i]->pid));
  }
  std::vector<double> to_banned;
  for (int i = 1; i < hosts; ++i) {
    fleet[i]->say("report");
    const std::map<std::string, long long> seen = fleet[i]->times();
    for (const auto& [a, t0] : deciding) {
      const auto s = seen.find(a);
      if (s == seen.end()) die(a + " did not reach host " + std::to_string(i));
      to_banned.push_back((s->second - t0) / 1e9);
    }
  }
  for (auto& h : fleet) h->end();
  const summary b = summarise(to_banned), cpu = summarise(spent), mem = summarise(resident);
  // Each PUBLISH goes to every subscriber: one per host.
  std::printf(
      "| %d | %.1f ms | %.1f ms | %.1f ms | %.2f s (%.0f %% of one core) | %.1f MB | %.0f | %.0f "
      "| %.2f s, %.2f s | %.1f MB, %.1f MB |\n",
      hosts, b.p50 * 1e3, b.p99 * 1e3, b.max * 1e3, redis_spent, 100 * redis_spent / took, redis_mb,
      publishes / took, publishes * hosts / took, cpu.p50, cpu.max, mem.p50, mem.max);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::string(argv[1]) == "--host")
    return host_main(argv[2], argv[3], std::atoi(argv[4]));
  const bool brief = argc == 4 && std::string(argv[3]) == "short";
  const bool scale = argc >= 5 && std::string(argv[3]) == "scale";
  if (argc < 3 || (argc > 4 && !scale) || (argc == 4 && !brief)) {
    std::fprintf(stderr, "usage: %s SOCKET DIR [short]\n       %s SOCKET DIR scale HOSTS...\n",
                 argv[0], argv[0]);
    return 2;
  }
  const std::string socket = argv[1], dir = argv[2];
  fake_sudo(dir + "/coordinator");
  if (scale) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("readlink");
    self[n] = '\0';
    std::printf(
        "## The fleet's fan-out by its size\n\n"
        "200 bans decided on one host, 20 ms apart, each timed to is_banned on every "
        "other host.\n\n"
        "| hosts | p50 | p99 | max | Redis's CPU | Redis's memory | PUBLISH a second | "
        "messages delivered a second | a host's CPU: median, most | a host's memory: "
        "median, most |\n|---|---|---|---|---|---|---|---|---|---|\n");
    for (int i = 4; i < argc; ++i) scale_row(self, socket, dir, std::atoi(argv[i]));
    return 0;
  }
  const int hosts = 10, bans = brief ? 10 : 200;
  const double flood_seconds = brief ? 0.5 : 3;
  const std::string self = "/proc/self/exe";
  char path[4096];
  const ssize_t len = ::readlink(self.c_str(), path, sizeof path - 1);
  if (len <= 0) die("readlink");
  path[len] = '\0';

  std::vector<std::unique_ptr<child>> fleet;
  for (int i = 0; i < hosts; ++i) fleet.push_back(std::make_unique<child>(path, socket, dir, i));
  for (auto& h : fleet) {
    if (h->line() != "up") die("a host's fleet link did not come up");
  }

  // 1. A ban decided on host 0 reaching the other nine.
  fleet[0]->say("decide " + std::to_string(bans));
  const std::map<std::string, long long> deciding = fleet[0]->times();
  std::vector<double> to_banned, to_command;
  for (int i = 1; i < hosts; ++i) {
    fleet[i]->say("report");
    const std::map<std::string, long long> seen = fleet[i]->times();
    std::map<std::string, long long> started;
    std::ifstream in(dir + "/host" + std::to_string(i) + "/started");
    std::string ip;
    for (long long ns; in >> ip >> ns;) started.emplace(ip, ns);
    for (const auto& [a, t0] : deciding) {
      const auto s = seen.find(a);
      const auto c = started.find(a);
      if (s == seen.end() || c == started.end())
        die(a + " did not reach host " + std::to_string(i));
      to_banned.push_back((s->second - t0) / 1e9);
      to_command.push_back((c->second - t0) / 1e9);
    }
  }

  // 2. fail()'s cost with fleet counting on and off.
  const int calls = brief ? 20000 : 200000;
  const auto [off, on] = fail_cost(socket, dir, calls);

  // 3. Failures counted a second through one Redis, from all ten hosts.
  const long long before = incr_calls(socket);
  const double start = now();
  for (auto& h : fleet) h->say("flood " + std::to_string(flood_seconds));
  long long made = 0, dropped = 0;
  for (auto& h : fleet) {
    std::istringstream in(h->line());
    long long c, d;
    in >> c >> d;
    made += c;
    dropped += d;
  }
  const double took = now() - start;
  const long long counted = incr_calls(socket) - before;
  for (auto& h : fleet) h->end();

  const summary b = summarise(to_banned), c = summarise(to_command);
  std::printf("## The fleet through one Redis\n\n");
  std::printf(
      "%d hosts, each a process with its own manager and fake firewall tool, one\n"
      "redis-server on a Unix socket. %d bans decided on one host, 20 ms apart, each\n"
      "timed to the other %d hosts: to is_banned there (the ban's decision event)\n"
      "and to its firewall command starting.\n\n",
      hosts, bans, hosts - 1);
  std::printf("| measure | p50 | p99 | max | goal |\n|---|---|---|---|---|\n");
  std::printf(
      "| deciding fail() to is_banned on the others (%zu) | %.1f ms | %.1f ms | %.1f ms | "
      "p99 < 100 ms |\n",
      b.n, b.p50 * 1e3, b.p99 * 1e3, b.max * 1e3);
  std::printf(
      "| deciding fail() to the command starting there (%zu) | %.1f ms | %.1f ms | %.1f ms | "
      "|\n",
      c.n, c.p50 * 1e3, c.p99 * 1e3, c.max * 1e3);
  std::printf(
      "\n| fail(), one thread, %d new addresses (median of 7 runs, taking turns) | ns per call | "
      "ratio | goal |\n"
      "|---|---|---|---|\n",
      calls);
  std::printf("| host-local | %.0f | | |\n", off);
  std::printf("| counting fleet-wide | %.0f | %.2f | at most 1.5 x |\n", on, on / off);
  std::printf("\n| %d hosts failing new addresses for %.1f s | |\n|---|---|\n", hosts,
              flood_seconds);
  std::printf("| fail() calls | %lld |\n| counted in Redis (INCR) | %lld |\n", made, counted);
  std::printf("| dropped, the hosts' queues full | %lld |\n", dropped);
  std::printf("| counted a second | %.0f (goal at least 100,000) |\n", counted / took);
  return 0;
}
