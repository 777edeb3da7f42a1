// The fleet tests' harness: see fleet_harness.hpp.
#include "fleet_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "fake_firewall.hpp"

// The environment this process runs with; spawn hands it on, so each child sees the same PATH and
// other variables as the test.
extern char** environ;

pid_t spawn(const std::vector<std::string>& args, int in, int out) {
  // posix_spawnp takes pointers to non-const char, hence the cast. The pointers lead into the
  // strings of `args`, which outlive the call, and a null pointer must end the list.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's copy made by dup2 does not carry O_CLOEXEC, so a pipe opened with that flag stays
  // open in the child as descriptor 0 or 1 alone.
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) ADD_FAILURE() << "cannot start " << args[0];
  return pid;
}

// Polls with WNOHANG every 5 ms, because waitpid itself has no time limit. A process that a signal
// ended has no exit status and gives -1, as one killed here does.
int reap(pid_t pid, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "process " << pid << " did not end";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads to the end of the output before reaping: a program that prints more than a pipe holds
// would otherwise block in its write and never end. Only standard output is caught; standard error
// goes where the test's own goes.
std::string output_of(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t p = spawn(args, -1, out[1]);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The read returns 0 once no write end is open, so the test's own copy of out[1] has to be
  // closed before this loop.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  reap(p, 10);
  return text;
}

bool on_path(const std::string& program) {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Counts the interfaces in /proc/net/dev. Its heading lines have no colon and are passed over; a
// line such as "    lo: 0 0" gives the name "lo" once the padding is cut.
bool private_network() {
  std::ifstream in("/proc/net/dev");
  int interfaces = 0;
  bool loopback = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    ++interfaces;
    loopback = loopback || name == "lo";
  }
  return loopback && interfaces == 1;
}

// The work is left to start(), since ASSERT_EQ returns from the function and so cannot be used in
// a constructor.
redis::redis(const std::string& dir, const std::string& conf, std::vector<std::string> login)
    : socket(dir + "/redis.sock"), dir(dir), conf(conf), login(std::move(login)) {
  start();
}

// May be called again after kill(), which has removed the old socket and forgotten the old
// process. Port 0 turns TCP off, so the Unix socket is the only way in.
void redis::start() {
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   "0",
                                   "--unixsocket",
                                   socket,
                                   "--unixsocketperm",
                                   "700",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir,
                                   "--loglevel",
                                   "warning"};
  // redis-server takes a configuration file only as its first argument; the options after it
  // override what the file says.
  if (!conf.empty()) args.insert(args.begin() + 1, conf);
  pid = spawn(args, -1, -1);
  // Up to 500 tries with 10 ms between them, about 5 s and the time redis-cli itself takes. The
  // login must be allowed PING, or the server never counts as started.
  for (int i = 0; i < 500 && cli({"PING"}) != "PONG\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(cli({"PING"}), "PONG\n");
}

void redis::freeze() { ::kill(pid, SIGSTOP); }

void redis::kill() {
  // Makes a second call harmless: the destructor calls kill() even when the test already has.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // SIGKILL gives the server no chance to remove its socket file, so that is done here, after the
  // process is gone.
  pid = -1;
  ::unlink(socket.c_str());
}

std::string redis::cli(std::vector<std::string> args) const {
  // Both inserts go to the front, so the later one ends up first: redis-cli, the socket, the
  // login's options, then the command.
  args.insert(args.begin(), login.begin(), login.end());
  args.insert(args.begin(), {"redis-cli", "-s", socket});
  return output_of(args);
}

host::host(const redis& r, int limit, const std::string& never_ban) {
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of processes started later. A second host holding a copy of
  // this one's pipes would keep them from reporting end of file when this host or the test closes
  // its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return;
  }
  std::vector<std::string> args = {FENLOCK_FLEET_HOST, r.socket, "test:", std::to_string(limit)};
  if (!never_ban.empty()) args.push_back(never_ban);
  pid = spawn(args, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  to = in[1];
  from = out[0];
}

// A frozen host must be thawed first: stopped, it cannot act on "quit", and reap would kill it
// after 30 s and fail the test.
host::~host() {
  if (pid <= 0) return;
  ask("quit", 0);
  ::close(to);
  ::close(from);
  // A host that failed a check of its own, or a sanitizer's, fails the test.
  EXPECT_EQ(reap(pid, 30), 0) << "a host ended badly";
}

// Answers are matched to questions by order alone, so a line that the host does answer must not be
// sent with `lines` 0: its answer would be taken for the next one's. Any other value of `lines`
// awaits one line.
std::string host::ask(const std::string& line, int lines, int seconds) {
  const std::string text = line + "\n";
  if (::write(to, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  if (lines == 0) return {};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // A read may bring part of a line or more than one. With "1 0\n5" buffered, "1 0" is returned
    // and "5" stays for the next call.
    const std::size_t eol = buffered.find('\n');
    if (eol != std::string::npos) {
      std::string answer = buffered.substr(0, eol);
      buffered.erase(0, eol + 1);
      return answer;
    }
    pollfd p{from, POLLIN, 0};
    // Worked out anew on each turn, so that an answer arriving in pieces does not stretch the time
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "no answer to " << line;
      return {};
    }
    char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) {
      ADD_FAILURE() << "the host ended before answering " << line;
      return {};
    }
    buffered.append(buffer, static_cast<std::size_t>(n));
  }
}

void host::freeze() { ::kill(pid, SIGSTOP); }
void host::thaw() { ::kill(pid, SIGCONT); }

std::vector<long long> host::health() {
  std::istringstream in(ask("health"));
  std::vector<long long> v;
  for (long long x; in >> x;) v.push_back(x);
  // Pads a short answer with zeros, so that went_down() and link() can index the fields even when
  // ask() returned nothing.
  v.resize(11);
  return v;
}

bool host::went_down() {
  for (int i = 0; i < 2000; ++i) {
    if (health()[1] > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool host::link(bool up) {
  for (int i = 0; i < 2000; ++i) {
    if ((health()[0] == 1) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The port is left 0 for the kernel to choose, and getsockname then tells which it was. The thread
// starts last, when the descriptor is listening and every member it uses is made.
fake_server::fake_server(const std::string& address,
                         std::function<std::string(const std::string& received)> answer)
    : answer(std::move(answer)) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t length = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ADD_FAILURE() << "cannot listen on " << address;
    return;
  }
  port = ntohs(a.sin_port);
  serving = std::thread([this] { serve(); });
}

fake_server::~fake_server() {
  // The thread looks at the flag at least every 50 ms while idle. It is joined before the listener
  // is closed, so it never polls a closed descriptor.
  stopping = true;
  if (serving.joinable()) serving.join();
  if (fd >= 0) ::close(fd);
}

std::string fake_server::received() {
  std::lock_guard<std::mutex> lock(mtx);
  return all;
}

void fake_server::serve() {
  std::vector<std::pair<int, std::string>> open;
  while (!stopping) {
    // Built anew each turn: entry 0 is the listener and entry i is open[i - 1]. A connection
    // accepted in this turn has no entry yet, so its first read comes in the next one.
    std::vector<pollfd> p{{fd, POLLIN, 0}};
    for (const auto& c : open) p.push_back({c.first, POLLIN, 0});
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    if (p[0].revents != 0) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) open.emplace_back(c, std::string());
    }
    for (std::size_t i = 1; i < p.size(); ++i) {
      if (p[i].revents == 0) continue;
      auto& [c, got] = open[i - 1];
      char buffer[4096];
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) continue;
      got.append(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mtx);
        all.append(buffer, static_cast<std::size_t>(n));
      }
      // Called on the serving thread with mtx free, so `answer` may itself call received(). It
      // sees all that came since the last reply sent, so a request split over two reads is whole
      // at the second.
      const std::string out = answer(got);
      if (!out.empty() && ::write(c, out.data(), out.size()) > 0) got.clear();
    }
  }
  for (const auto& c : open) ::close(c.first);
}

namespace {

// Works also on a server kill_master() has killed: not yet waited for, its process id cannot have
// passed to another process.
void stop(pid_t p) {
  ::kill(p, SIGKILL);
  ::waitpid(p, nullptr, 0);
}

}  // namespace

// Server 0 starts as the master on 16400, and 1 and 2 as its replicas. All three get the
// replication login, since a failover can make any of them a replica. Servers are stored in port
// order, which kill_master() relies on.
sentinel_set::sentinel_set(const std::string& dir) : dir(dir) {
  for (int i = 0; i < 3; ++i) {
    const std::string conf = dir + "/redis" + std::to_string(i) + ".conf";
    write_file(conf, "port " + std::to_string(16400 + i) +
                         "\nbind 127.0.0.1\nsave \"\"\nappendonly no\ndir " + dir +
                         "\ndbfilename dump" + std::to_string(i) + ".rdb\nlogfile " + dir +
                         "/redis" + std::to_string(i) +
                         ".log\n"
                         "user default off\n"
                         "user fenlock on >s3cret-of-the-fleet resetkeys ~test:* resetchannels "
                         "&test:events -@all +get +set +del +incr +expire +scan +publish "
                         "+subscribe +ping +role\n"
                         "user replica on >replica-s3cret +psync +sync +replconf +ping\n"
                         "user sentinel on >sentinel-s3cret allchannels +multi +slaveof +ping "
                         "+exec +subscribe +config|rewrite +role +publish +info +client|setname "
                         "+client|kill +script|kill\n"
                         "masteruser replica\nmasterauth replica-s3cret\n" +
                         (i > 0 ? "replicaof 127.0.0.1 16400\n" : ""));
    servers.push_back(spawn({"redis-server", conf}, -1, -1));
  }
  for (int i = 0; i < 3; ++i) {
    // Each sentinel needs a file of its own, because Sentinel writes what it learns back into it.
    // The 2 ending the monitor line is how many sentinels must agree that the master is down.
    const std::string conf = dir + "/sentinel" + std::to_string(i) + ".conf";
    write_file(conf, "port " + std::to_string(26400 + i) + "\nbind 127.0.0.1\nlogfile " + dir +
                         "/sentinel" + std::to_string(i) +
                         ".log\n"
                         "sentinel monitor fleet 127.0.0.1 16400 2\n"
                         "sentinel down-after-milliseconds fleet 1000\n"
                         "sentinel failover-timeout fleet 5000\n"
                         "sentinel auth-user fleet sentinel\n"
                         "sentinel auth-pass fleet sentinel-s3cret\n");
    sentinels.push_back(spawn({"redis-server", conf, "--sentinel"}, -1, -1));
  }
}
sentinel_set::~sentinel_set() {
  for (pid_t p : servers) stop(p);
  for (pid_t p : sentinels) stop(p);
}

std::string sentinel_set::cli(int port, std::vector<std::string> args) {
  // Ports from 26400 up are sentinels, which are asked without a login; the servers have their
  // default user off and need one.
  if (port < 26400) {
    args.insert(args.begin(),
                {"--user", "fenlock", "--pass", "s3cret-of-the-fleet", "--no-auth-warning"});
  }
  args.insert(args.begin(), {"redis-cli", "-p", std::to_string(port)});
  return output_of(args);
}

bool sentinel_set::ready() const {
  for (int tries = 0; tries < 300; ++tries) {
    bool all = true;
    for (int i = 0; i < 3 && all; ++i) {
      const std::string master = cli(26400 + i, {"SENTINEL", "master", "fleet"});
      // Away from a terminal redis-cli prints each field and its value on lines of their own. The
      // newline after the 2 keeps a value such as 20 from matching.
      all = master.find("num-slaves\n2\n") != std::string::npos &&
            master.find("num-other-sentinels\n2\n") != std::string::npos;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int sentinel_set::master_port() {
  std::istringstream in(cli(26400, {"SENTINEL", "get-master-addr-by-name", "fleet"}));
  std::string host;
  int port = 0;
  in >> host >> port;
  return port;
}

void sentinel_set::kill_master() {
  const int port = master_port();
  // The range is checked before the port becomes an index: 16401 is servers[1], while the 0 of a
  // failed query would fall outside.
  ASSERT_GE(port, 16400);
  ASSERT_LE(port, 16402);
  ::kill(servers[static_cast<std::size_t>(port - 16400)], SIGKILL);
}
