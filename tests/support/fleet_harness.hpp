// The fleet tests' harness: processes of the test's own (a redis-server, a
// Sentinel set, hosts that are fenlock-fleet-host processes), and a TCP
// server that answers as the test says, for a peer that lies. Each object
// belongs to the test's thread; fake_server serves from a thread of its own.
#ifndef FENLOCK_TESTS_FLEET_HARNESS_HPP
#define FENLOCK_TESTS_FLEET_HARNESS_HPP

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Starts the program `args` (found on PATH) with `in` and `out`, when not
// -1, as its standard input and output; its process id, -1 (and a test
// failure) when it cannot start.
pid_t spawn(const std::vector<std::string>& args, int in, int out);

// Waits for `pid` to end, at most `seconds`; kills it past that (a test
// failure). Its exit status, or -1.
int reap(pid_t pid, double seconds);

// What the program `args` printed, waiting 10 s at most for its end.
std::string output_of(const std::vector<std::string>& args);

// Whether `program` is on PATH.
bool on_path(const std::string& program);

// Whether this process has a network namespace of its own: loopback is its
// only interface, so that fixed ports are the test's alone.
bool private_network();

// A redis-server of the test's own on a Unix socket in `dir` (no
// persistence), on the configuration file `conf` if one is given;
// redis-cli speaks to it with `login`'s options.
class redis {
 public:
  explicit redis(const std::string& dir, const std::string& conf = "",
                 std::vector<std::string> login = {});
  ~redis() { kill(); }
  redis(const redis&) = delete;
  redis& operator=(const redis&) = delete;

  // Starts the server and waits until it answers (a test failure if not).
  void start();

  // Stops the server without closing its socket: commands sent to it wait
  // for an answer that does not come.
  void freeze();

  void kill();

  // redis-cli on the socket; what it printed.
  std::string cli(std::vector<std::string> args) const;

  const std::string socket;

 private:
  const std::string dir;
  const std::string conf;
  const std::vector<std::string> login;
  pid_t pid = -1;
};

// One host: a fenlock-fleet-host process on `r` with failure limit `limit`
// (and a never-ban address if given), and its pipes. Its end fails the test
// unless the host ended well.
class host {
 public:
  host(const redis& r, int limit, const std::string& never_ban = "");
  ~host();
  host(const host&) = delete;
  host& operator=(const host&) = delete;

  // Sends `line` and returns the answer's line, waiting at most `seconds`
  // for it (a test failure after that); no answer is awaited for `lines` 0.
  std::string ask(const std::string& line, int lines = 1, int seconds = 30);

  // Stops the host's process, and lets it go on: meanwhile it neither reads
  // nor sends anything.
  void freeze();
  void thaw();

  // health's fleet fields: up, down since, applied, dropped, refused,
  // never-ban, bans, restored, sentinels skipped, lifts applied, switches.
  std::vector<long long> health();

  // Waits until health says the link went down (or never came up) at some
  // moment, at most 20 s.
  bool went_down();

  // Waits until health says the link is up (or down), at most 20 s.
  bool link(bool up);

 private:
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string buffered;
};

// A TCP listener on a loopback address and a port of its own, served by a
// thread: each connection is handed what it sent so far and answered with
// what `answer` gives (nothing: no answer yet). For a sentinel that lies.
class fake_server {
 public:
  fake_server(const std::string& address,
              std::function<std::string(const std::string& received)> answer);
  ~fake_server();
  fake_server(const fake_server&) = delete;
  fake_server& operator=(const fake_server&) = delete;

  int port = 0;
  // Everything the connections sent so far.
  std::string received();

 private:
  void serve();
  const std::function<std::string(const std::string&)> answer;
  int fd = -1;
  std::atomic<bool> stopping{false};
  std::thread serving;
  std::mutex mtx;
  std::string all;  // guarded by mtx
};

// A Redis Sentinel set of the test's own on loopback's fixed ports 16400-2
// and 26400-2, on the fleet guide's lines: a master and two replicas, each
// with the fleet's ACL user and users for replication and the sentinels,
// the default user off; three sentinels that fail over after 1 s without
// the master. Needs a network namespace of its own (private_network()).
class sentinel_set {
 public:
  explicit sentinel_set(const std::string& dir);
  ~sentinel_set();
  sentinel_set(const sentinel_set&) = delete;
  sentinel_set& operator=(const sentinel_set&) = delete;

  // redis-cli at `port`, as the fleet's user on a Redis server; what it printed.
  static std::string cli(int port, std::vector<std::string> args);

  // Waits, 30 s at most, until every sentinel knows both replicas and the
  // two other sentinels, so that a failover can be agreed.
  bool ready() const;

  // The port of the master the sentinels name now.
  static int master_port();

  // Kills the master with SIGKILL.
  void kill_master();

 private:
  const std::string dir;
  std::vector<pid_t> servers, sentinels;
};

#endif  // FENLOCK_TESTS_FLEET_HARNESS_HPP
