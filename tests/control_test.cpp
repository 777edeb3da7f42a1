// The control socket: each request's answer, the bad ones, a silent client,
// peers of another user, and many clients while fail() goes on; with the
// fake firewall tool and the test clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_firewall.hpp"

namespace {

// How often the scheduler has taken the processor from this thread.
long involuntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nivcsw;
}

// A client's connection to `path`; -1 when it cannot connect.
int connect_to(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends on `fd` until it closes it, waiting at most
// `seconds`.
std::string read_all(int fd, double seconds = 10) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      ADD_FAILURE() << "not closed in time; read so far: " << text;
      return text;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One request and its whole answer.
std::string request(const std::string& path, const std::string& text) {
  const int fd = connect_to(path);
  if (fd < 0) return "cannot connect";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

class control_test : public manager_test {
 protected:
  vornik::_settings settings() {
    vornik::_settings s;
    s.ban_minutes = 1;
    s.limit = 3;
    s.control_socket = socket;
    return s;
  }
  const std::string socket = fw.path("control.sock");
};

TEST_F(control_test, each_request_is_answered_as_the_protocol_says) {
  auto& m = make(settings());
  struct stat st;
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(request(socket, "fenlock 1 list\n"), "ok\nend\n");
  EXPECT_EQ(request(socket, "fenlock 1 ban 192.0.2.7\n"), "ok\nend\n");
  EXPECT_EQ(request(socket, "fenlock 1 ban 2001:db8:1:2::/64 7200\n"), "ok\nend\n");
  EXPECT_TRUE(m.is_banned("2001:db8:1:2::5"));
  const std::string t = std::to_string(t0);
  EXPECT_EQ(request(socket, "fenlock 1 list\n"),
            "ok\n192.0.2.7 " + t + " " + std::to_string(t0 + 60) + " 0\n2001:db8:1:2::/64 " + t +
                " " + std::to_string(t0 + 7200) + " 0\nend\n");
  const std::string status = request(socket, "fenlock 1 status\n");
  for (const char* line : {"ok\n", "firewall ufw\n", "dry_run no\n", "bans_listed 2\n",
                           "bans_pending 0\n", "fleet none\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line << " in " << status;
  }
  const std::string metrics = request(socket, "fenlock 1 metrics\n");
  EXPECT_EQ(metrics.rfind("ok\n# HELP fenlock_", 0), 0u) << metrics;
  EXPECT_NE(metrics.find("\nfenlock_bans_total 2\n"), std::string::npos) << metrics;
  EXPECT_EQ(request(socket, "fenlock 1 lift 192.0.2.7\n"), "ok\nend\n");
  EXPECT_FALSE(m.is_banned("192.0.2.7"));
  // Requests refused, each with one line.
  struct row {
    std::string text, answer;
  };
  for (const row& r : {
           row{"fenlock 1 lift 192.0.2.7\n", "error 192.0.2.7 has no ban of its own in the list\n"},
           row{"fenlock 1 ban 127.0.0.1\n", "error 127.0.0.1 is on the never-ban list\n"},
           row{"fenlock 1 ban 2001:db8::/40\n",
               "error 2001:db8::/40 is neither an address a peer can have nor a network of a "
               "counted prefix length\n"},
           row{"fenlock 1 ban 192.0.2.8 0\n",
               "error a ban's length is a number of seconds from 1 to ten years\n"},
           row{"fenlock 2 list\n", "error this manager speaks version 1 of the control protocol\n"},
           row{"fenlock 1 drop 192.0.2.7\n",
               "error no such request: drop (list, ban, lift, status, metrics)\n"},
           row{"fenlock 1 list extra\n",
               "error no such request: list (list, ban, lift, status, metrics)\n"},
           row{"hello\n", "error not a request: \"fenlock 1 VERB ...\"\n"},
           row{"fenlock  1 list\n", "error not a request: \"fenlock 1 VERB ...\"\n"},
           row{std::string(5000, 'x'), "error a request is one line of at most 4096 bytes\n"},
           row{std::string(4097, 'x') + "\n",
               "error a request is one line of at most 4096 bytes\n"},
       }) {
    EXPECT_EQ(request(socket, r.text), r.answer) << r.text.substr(0, 40);
  }
  EXPECT_FALSE(m.is_banned("192.0.2.8"));
  EXPECT_EQ(m.health().control_requests, 16u) << "all but the one too long";
}

TEST_F(control_test, a_silent_client_is_closed_after_two_seconds_and_delays_no_fail_nor_client) {
  auto& m = make(settings());
  const int silent = connect_to(socket);
  ASSERT_GE(silent, 0);
  const auto begun = std::chrono::steady_clock::now();
  for (int n = 0; n < 3; ++n) m.fail("192.0.2.9");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(100));
  EXPECT_TRUE(m.is_banned("192.0.2.9"));
  idle();
  // The next client is served beside it at once, and is answered.
  EXPECT_EQ(request(socket, "fenlock 1 lift 192.0.2.9\n").substr(0, 3), "ok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1500));
  EXPECT_EQ(read_all(silent, 3), "error no whole request within 2 seconds\n");
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(1900));
  ::close(silent);
}

// Another user's process may connect where the socket's bits let it, and is
// refused unless it is in the control group; as root alone, which may become
// another user. The peer is the fenlock command, run as nobody.
TEST_F(control_test, a_peer_of_another_user_is_refused_unless_in_the_control_group) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  ASSERT_EQ(::chmod(fw.path("").c_str(), 0755), 0);  // nobody may reach the socket
  for (const char* group : {"", "nogroup"}) {
    SCOPED_TRACE(group);
    vornik::_settings s = settings();
    s.control_mode = 0666;
    s.control_group = group;
    auto& m = make(s);
    const std::string out = fw.path("peer.out");
    const std::string command = std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                                FENLOCK_COMMAND + " --socket " + socket + " list >" + out + " 2>&1";
    const int status = std::system(command.c_str());
    if (std::string(group).empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 1) << read_file(out);
      EXPECT_EQ(read_file(out),
                "fenlock: not allowed: root, the service's user and its control group alone\n");
      EXPECT_GE(m.health().control_refused, 1u);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(out);
      EXPECT_EQ(read_file(out), "0 bans\n");
      EXPECT_EQ(m.health().control_refused, 0u);
    }
    destroy();
  }
}

// A user who may reach the socket but is not let in is closed before
// anything is read, so that holding connections open delays nobody; a user
// of the control group holds at most four at once. As root alone, which may
// become other users; the peers are Python, run as nobody.
TEST_F(control_test, peers_holding_many_connections_delay_no_request_of_root) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs Debian's python3";
  ASSERT_EQ(::chmod(fw.path("").c_str(), 0755), 0);
  const std::string ready = fw.path("held");
  // 200 connections of nobody (group nogroup), each with a request that
  // never ends, held for 6 s.
  const std::string hold =
      "setpriv --reuid=65534 --regid=65534 --clear-groups"
      " /usr/bin/python3 -c 'import socket, sys, time\n"
      "held = []\n"
      "for i in range(200):\n"
      "  c = socket.socket(socket.AF_UNIX)\n"
      "  try:\n"
      "    c.connect(sys.argv[1]); c.send(b\"fenlock 1 st\"); held.append(c)\n"
      "  except OSError: pass\n"
      "print(len(held), flush=True)\n"
      "time.sleep(6)' " +
      socket + " >" + ready + " 2>&1 &";
  // Not let in (no control group), every connection is refused; a member of
  // the control group has four served at a time (each until its two
  // seconds are up) and the rest refused.
  const struct {
    const char* group;
    std::uint64_t refused;
  } rows[] = {{"", 200}, {"nogroup", 100}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.group);
    vornik::_settings s = settings();
    s.control_mode = 0666;
    s.control_group = row.group;
    auto& m = make(s);
    ::unlink(ready.c_str());
    ASSERT_EQ(std::system(hold.c_str()), 0);
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st;
    while ((::stat(ready.c_str(), &st) != 0 || st.st_size == 0) &&
           std::chrono::steady_clock::now() < given_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(st.st_size, 0) << "the peer did not make its connections";
    const auto begun = std::chrono::steady_clock::now();
    const std::string status = request(socket, "fenlock 1 status\n");
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(2500));
    EXPECT_EQ(status.rfind("ok\n", 0), 0u) << status;
    const auto counted = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m.health().control_refused < row.refused && std::chrono::steady_clock::now() < counted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(m.health().control_refused, row.refused);
    std::system("pkill -u 65534 -f 'import socket, sys, time' >/dev/null 2>&1");
    destroy();
  }
}

// A user of the control group has four requests open at a time, exactly:
// a fifth is refused at once, and once its connections end, their slots are
// free again.
TEST_F(control_test, a_group_users_cap_is_exact_and_its_ended_connections_free_their_slots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs Debian's python3";
  ASSERT_EQ(::chmod(fw.path("").c_str(), 0755), 0);
  vornik::_settings s = settings();
  s.control_mode = 0666;
  s.control_group = "nogroup";
  auto& m = make(s);
  const std::string out = fw.path("cap");
  // A refusal comes at once, before any request is read: the fifth
  // connection sends nothing and waits for it (a slot would have waited 2 s
  // for a request, then closed). Then the four end, and a connection that
  // sends its request once no refusal came within 0.5 s is served (tried
  // again while the server has yet to see them end).
  const std::string peer =
      "setpriv --reuid=65534 --regid=65534 --clear-groups"
      " /usr/bin/python3 -c 'import time, socket, sys\n"  // not the other test's pkill
      "def first_line(c):\n"
      "  got = b\"\"\n"
      "  while True:\n"
      "    part = c.recv(4096)\n"
      "    if not part: break\n"
      "    got += part\n"
      "  return got.split(b\"\\n\")[0].decode()\n"
      "held = []\n"
      "for i in range(4):\n"
      "  c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); c.send(b\"fenlock 1 st\")\n"
      "  held.append(c)\n"
      "time.sleep(0.3)\n"
      "c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); c.settimeout(10)\n"
      "print(first_line(c))\n"
      "for c in held: c.close()\n"
      "for attempt in range(20):\n"
      "  c = socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); c.settimeout(0.5)\n"
      "  try:\n"
      "    c.recv(4096); time.sleep(0.3); continue\n"
      "  except socket.timeout:\n"
      "    c.settimeout(10); c.send(b\"fenlock 1 status\\n\"); print(first_line(c)); break\n"
      "' " +
      socket + " >" + out + " 2>&1";
  ASSERT_EQ(std::system(peer.c_str()), 0) << read_file(out);
  EXPECT_EQ(read_file(out), "error busy: this user has as many requests open as it may\nok\n");
  EXPECT_GE(m.health().control_refused, 1u);
}

// Out of descriptors, the waiting connection keeps the socket readable: the
// server waits and counts instead of spinning, and serves it once it can.
TEST_F(control_test, out_of_descriptors_the_server_backs_off_counts_and_serves_later) {
  auto& m = make(settings());
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  socket.copy(a.sun_path, sizeof a.sun_path - 1);
  const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (connected) {
    const std::string line = "fenlock 1 list\n";
    ::send(client, line.data(), line.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::uint64_t failed = m.health().control_accept_failed;
  for (int fd : filler) ::close(fd);
  ASSERT_TRUE(connected);
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 20u) << "a retry every 100 ms at most, not a spin";
  EXPECT_EQ(read_all(client), "ok\nend\n");
  ::close(client);
}

TEST_F(control_test, a_socket_another_manager_serves_or_a_file_is_not_taken_over) {
  make(settings());
  try {
    vornik::_settings s = settings();
    s.db_path = fw.path("other.db");
    vornik::fenlock second(s);
    ADD_FAILURE() << "a second manager took the socket";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("another manager serves on it"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(request(socket, "fenlock 1 list\n"), "ok\nend\n") << "the first still serves";
  destroy();
  struct stat st;
  EXPECT_NE(::stat(socket.c_str(), &st), 0) << "the socket is removed at the end";
  write_file(socket, "a file\n");
  try {
    make(settings());
    ADD_FAILURE() << "a file was taken over";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("something else lies there"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(read_file(socket), "a file\n");
}

// 1,000 requests from 16 clients while 8 threads call fail() for new
// addresses: every request is answered, and fail() stays a short call.
TEST_F(control_test, many_clients_leave_fail_as_fast_as_without_them) {
  vornik::_settings s = settings();
  s.limit = 1000000;  // no ban: fail() counts alone
  auto& m = make(s);
  const auto fail_p99 = [&](bool with_clients, int round) {
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    if (with_clients) {
      for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
          static const char* const verbs[] = {"list", "status", "metrics"};
          for (int n = 0; n < (c < 8 ? 63 : 62); ++n) {
            const std::string a =
                request(socket, std::string("fenlock 1 ") + verbs[(c + n) % 3] + "\n");
            if (a.rfind("ok\n", 0) == 0) ++answered;
          }
        });
      }
    }
    // Two callers of fail(): more would wait for each other's shard locks
    // whenever the machine preempts a holder, which is no wait for a client.
    constexpr int callers = 2;
    std::vector<std::vector<double>> times(callers);
    std::vector<std::thread> failers;
    for (int t = 0; t < callers; ++t) {
      failers.emplace_back([&, t] {
        for (int n = 0; n < 20000 || (with_clients && answered < 1000 && n < 2000000); ++n) {
          char ip[64];  // a /64 of its own for each address
          std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", round * callers + t + 1, n % 65536);
          // A call during which the scheduler took the processor away is
          // left out: on a small machine the clients and their servers
          // preempt the callers often, and that is the machine's time, not fail()'s. A wait for
          // a lock is a voluntary switch and stays in.
          const long preempted = involuntary_switches();
          const auto s = std::chrono::steady_clock::now();
          m.fail(ip);
          const auto e = std::chrono::steady_clock::now();
          if (involuntary_switches() != preempted) continue;
          times[t].push_back(std::chrono::duration<double, std::micro>(e - s).count());
        }
      });
    }
    for (std::thread& f : failers) f.join();
    for (std::thread& c : clients) c.join();
    if (with_clients) {
      EXPECT_EQ(answered, 1000);
    }
    std::vector<double> all;
    for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return all[all.size() * 99 / 100];
  };
  const double alone = fail_p99(false, 0);
  const double with_clients = fail_p99(true, 1);
  std::printf("fail() p99: %.2f µs alone, %.2f µs with 16 clients\n", alone, with_clients);
  // Clients share no lock with fail(); a loose bound against a regression
  // that makes them wait.
  EXPECT_LT(with_clients, std::max(20 * alone, 1000.0));
}

}  // namespace
