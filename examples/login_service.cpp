// A small login service that embeds fenlock as docs/embedding.md recommends: a TCP
// server on [::] (IPv4 peers too), "USER PASSWORD" lines, a pool of worker
// threads. A wrong password is fail(), a right one unfail(); is_banned() is
// asked on accept and before each line, and when a peer is banned every
// connection it has is closed. The manager's events are the log lines.
//
//   fenlock-login-service PORT BAN_LIST [BAN_MINUTES [NFT_SETUP_FILE]]
//   fenlock-login-service --config FILE PORT
//
// With NFT_SETUP_FILE it bans through fenlock's nftables sets, set up from
// that file, instead of ufw. With --config the settings come from a settings
// file (fenlock.toml(5)), as under its systemd unit.
// Each line gets "OK", "DENIED" or, before the connection is closed,
// "BANNED". The users are alice (password "wonderland") and bob ("builder").
// SIGINT or SIGTERM stops it cleanly.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenlock/fenlock.hpp"
#include "fenlock/settings_file.hpp"

namespace {

std::atomic<bool> stopping{false};
extern "C" void on_signal(int) { stopping = true; }

void log_line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The open connections of each peer, so that a ban can close them all.
struct connections {
  std::mutex mtx;
  std::map<std::string, std::set<int>> of_peer;

  void add(const std::string& peer, int fd) {
    std::lock_guard<std::mutex> lock(mtx);
    of_peer[peer].insert(fd);
  }
  void remove(const std::string& peer, int fd) {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = of_peer.find(peer);
    if (it == of_peer.end()) return;
    it->second.erase(fd);
    if (it->second.empty()) of_peer.erase(it);
  }
  // Ends every connection of `peer`; their threads see the end and close them.
  void close_all(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mtx);
    auto it = of_peer.find(peer);
    if (it == of_peer.end()) return;
    for (int fd : it->second) ::shutdown(fd, SHUT_RDWR);
  }
};

connections open_connections;

// What each kind of event is, in the log; kinds that later versions add
// fall to the default.
const char* what(vornik::_event_kind kind) {
  using k = vornik::_event_kind;
  switch (kind) {
    case k::ban_decided:
      return "ban decided for";
    case k::ban_in_place:
      return "Ban";
    case k::ban_failed:
      return "ban FAILED for";
    case k::ban_left_to_operator:
      return "ban left to an existing rule for";
    case k::lift_done:
      return "Unban";
    case k::lift_failed:
      return "unban FAILED for";
    case k::setup_done:
      return "nftables table set up";
    case k::setup_failed:
      return "nftables setup FAILED";
    case k::firewall_repaired:
      return "firewall REPAIRED: not as listed";
    case k::file_failed:
      return "ban-list file NOT WRITTEN after";
    case k::nft_helper_up:
      return "nft helper started";
    case k::nft_helper_down:
      return "nft helper DOWN: each command through sudo";
    case k::fleet_down:
      return "fleet link DOWN: banning alone";
    case k::fleet_up:
      return "fleet link up";
    case k::fleet_refused:
      return "fleet message REFUSED";
    case k::fleet_never_ban:
      return "fleet ban not applied (never banned here):";
    case k::journal_skipped:
      return "journal records skipped";
    default:
      return "event";
  }
}

void log_event(const vornik::_event& e) {
  std::string line = std::string("fenlock: ") + what(e.kind);
  if (!e.ip.empty()) line += " " + e.ip;
  if (e.firewall_inactive) line += " (ufw is disabled: stored, not active)";
  if (e.kind == vornik::_event_kind::ban_failed || e.kind == vornik::_event_kind::lift_failed ||
      e.kind == vornik::_event_kind::setup_failed || e.kind == vornik::_event_kind::file_failed ||
      e.kind == vornik::_event_kind::firewall_repaired ||
      e.kind == vornik::_event_kind::nft_helper_down || e.kind == vornik::_event_kind::fleet_down ||
      e.kind == vornik::_event_kind::fleet_refused ||
      e.kind == vornik::_event_kind::journal_skipped) {
    line += ": " + e.reply;
  }
  log_line(line);
  if (e.kind == vornik::_event_kind::ban_decided) open_connections.close_all(e.ip);
}

bool login_ok(const std::string& line) {
  static const std::map<std::string, std::string> users = {{"alice", "wonderland"},
                                                           {"bob", "builder"}};
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  const auto user = users.find(line.substr(0, space));
  return user != users.end() && user->second == line.substr(space + 1);
}

void send_line(int fd, const char* text) {
  const std::string line = std::string(text) + "\n";
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// The peer's address as the socket gives it: ::ffff:a.b.c.d for IPv4 peers
// of this dual-stack listener. fenlock bans that through its IPv4 address.
std::string address_of(const sockaddr_in6& peer) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
  return text;
}

// One connection: a line at a time, is_banned() before each.
void serve(vornik::fenlock& bans, int fd, const std::string& peer) {
  open_connections.add(peer, fd);
  std::string buffer;
  char chunk[512];
  while (!stopping) {
    if (bans.is_banned(peer)) {
      send_line(fd, "BANNED");
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;  // look at the stop flag now and then
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (bans.is_banned(peer)) break;
      if (login_ok(line)) {
        bans.unfail(peer);
        send_line(fd, "OK");
      } else {
        bans.fail(peer);
        send_line(fd, "DENIED");
      }
    }
    if (buffer.size() > 4096) break;  // no line that long is a login
  }
  open_connections.remove(peer, fd);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const bool from_file = argc == 4 && std::string(argv[1]) == "--config";
  if (!from_file && (argc < 3 || argc > 5)) {
    std::fprintf(stderr,
                 "usage: %s PORT BAN_LIST [BAN_MINUTES [NFT_SETUP_FILE]]\n"
                 "       %s --config FILE PORT\n",
                 argv[0], argv[0]);
    return 2;
  }
  const char* const port = from_file ? argv[3] : argv[1];
  struct sigaction stop = {};
  stop.sa_handler = on_signal;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  // A fault of the settings, the file or the firewall path ends the service
  // with its reason, before it listens.
  std::unique_ptr<vornik::fenlock> manager;
  try {
    vornik::_settings settings;
    if (from_file) {
      settings = vornik::load_settings(argv[2]);
    } else {
      settings.ban_minutes = argc >= 4 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 60;
      settings.window_minutes = 10;
      settings.limit = 3;
      settings.db_path = argv[2];
      if (argc == 5) {  // ban through fenlock's nftables sets instead of ufw
        settings.firewall = vornik::_firewall_path::nftables;
        settings.nft_setup = argv[4];
      }
    }
    settings.on_event = log_event;
    manager = std::make_unique<vornik::fenlock>(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fenlock-login-service: %s\n", e.what());
    return 1;
  }
  vornik::fenlock& bans = *manager;

  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0, on = 1;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  log_line("listening on [::]:" + std::string(port));

  // The pool: accepted connections wait in a queue for a worker.
  std::mutex queue_mtx;
  std::condition_variable queued;
  std::deque<std::pair<int, std::string>> waiting;
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      for (;;) {
        std::unique_lock<std::mutex> lock(queue_mtx);
        queued.wait(lock, [&] { return !waiting.empty() || stopping; });
        if (waiting.empty()) return;
        const auto [fd, peer] = waiting.front();
        waiting.pop_front();
        lock.unlock();
        serve(bans, fd, peer);
      }
    });
  }

  while (!stopping) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in6 peer = {};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::string from = address_of(peer);
    if (bans.is_banned(from)) {  // its packets may still arrive until the rule stands
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(queue_mtx);
      waiting.emplace_back(fd, from);
    }
    queued.notify_one();
  }
  queued.notify_all();
  for (std::thread& t : pool) t.join();
  for (const auto& [fd, peer] : waiting) ::close(fd);
  ::close(listener);
  log_line("stopped");
  return 0;
}
