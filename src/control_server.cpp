// The control socket's server: the socket made safely, the peer check, one
// request a connection under time limits, and the answers.
#include "control_server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "fenlock/records.hpp"
#include "metrics.hpp"
#include "system_calls.hpp"
#include "words.hpp"

namespace vornik {
namespace internal {
namespace {

// The line feed is not counted: one at index 4096 still ends a good request, one at 4097 is too
// late.
constexpr std::size_t longest_request = 4096;
constexpr int request_ms = 2000;  // for the whole request to come
constexpr int answer_ms = 10000;  // for the whole answer to be read
// A ban's longest length through the socket: ten years, in seconds.
constexpr std::int64_t longest_seconds = 10LL * 366 * 24 * 3600;

// Reads errno on entry, so nothing between the failed call and this may change it; a caller that
// cleans up first puts errno back.
[[noreturn]] void fail_system(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The zeroed struct and the copy of at most one byte less than the array keep sun_path ended by a
// NUL. The constructor refuses a longer path beforehand, so nothing is cut.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  return a;
}

// Whether a server answers on the socket at `path`.
bool answered_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_un a = address_of(path);
  // A listening socket takes the connect into its queue even before its server accepts; a leftover
  // file with no listener refuses it.
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

// `text` fit for one line of an answer: printable, at most 200 bytes.
std::string one_line(const std::string& text) {
  // Cut before the control bytes are replaced one for one, so the result never grows past 200. A
  // line feed inside a text becomes a space and cannot start a line of the answer.
  std::string out = text.substr(0, 200);
  for (char& c : out) {
    if (c < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// A ban's length in seconds, 1 to longest_seconds, in decimal.
bool read_seconds(const std::string& text, std::int64_t& seconds) {
  // The range is tested only once the number was read. The upper bound is 316224000, nine digits.
  return read_decimal(text, 9, seconds) && seconds >= 1 && seconds <= longest_seconds;
}

std::string yes(bool b) { return b ? "yes" : "no"; }

}  // namespace

// Checks the path, clears a leftover socket, then makes its own. The destructor does not run when
// a constructor throws, so the failure branch at the end releases what was made.
control_server::control_server(control_calls o, const std::string& p, unsigned mode, int g)
    : owner(std::move(o)), path(p), group(g) {
  const auto refuse = [this](const std::string& why) {
    throw std::invalid_argument("the control socket " + path + ": " + why);
  };
  if (path.empty() || path[0] != '/') refuse("not an absolute path");
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) refuse("longer than a socket's path may be");
  const uid_t self = ::geteuid();
  // Root or this process's effective user: the owners accepted for a sticky folder and for a
  // leftover socket.
  const auto trusted = [self](uid_t owner_id) { return owner_id == 0 || owner_id == self; };
  // "/run/x.sock" gives "/run"; "/x.sock" has its last slash at 0, and the minimum of 1 makes that
  // "/" instead of an empty name.
  const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) refuse("its folder is missing");
  // In a folder others can write to, they could replace the socket, unless the sticky bit keeps
  // them from removing files they do not own. So mode 1777 owned by root passes and 0777 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      !((st.st_mode & S_ISVTX) != 0 && trusted(st.st_uid))) {
    refuse("its folder " + folder + " is writable by others and not sticky");
  }
  // lstat looks at the name itself: a symbolic link is not a socket and is refused, wherever it
  // points.
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket left by a manager that ended without removing it is taken
    // over; anything else is left alone.
    if (!S_ISSOCK(st.st_mode) || !trusted(st.st_uid)) refuse("something else lies there");
    // Asked before the unlink, which would take the name from a running server. The unlink is
    // needed because bind fails on a name that exists.
    if (answered_at(path)) refuse("another manager serves on it");
    if (::unlink(path.c_str()) != 0) fail_system("the control socket " + path + ": unlink");
  }
  // Non-blocking, so that accept4 cannot hang the loop when a connection reported by poll is gone
  // by the time it is taken.
  listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) fail_system("the control socket: socket");
  const sockaddr_un a = address_of(path);
  // Until chmod below the socket has the process's umask: the peer check
  // refuses whoever connects meanwhile all the same.
  const bool bound = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  // The chain stops at its first failure and leaves that step's errno. Mode and group are set
  // before listen, and the owner given as -1 stays unchanged. The pipe comes last, so a failure
  // never leaves pipe ends to close.
  const bool made = bound && ::chmod(path.c_str(), mode & 0777) == 0 &&
                    (group < 0 || ::chown(path.c_str(), static_cast<uid_t>(-1),
                                          static_cast<gid_t>(group)) == 0) &&
                    ::listen(listen_fd, 64) == 0 && ::pipe2(wake_fd, O_CLOEXEC | O_NONBLOCK) == 0;
  if (!made) {
    // Kept aside because the close and the unlink below may overwrite errno.
    const int error = errno;
    ::close(listen_fd);
    // Without a successful bind the name is not this server's to remove.
    if (bound) ::unlink(path.c_str());
    // Only a member of a group may give it a file.
    if (error == EPERM && group >= 0) {
      refuse("cannot be given its control group (gid " + std::to_string(group) +
             "): this process's user must be a member of it");
    }
    errno = error;
    fail_system("the control socket " + path);
  }
}

control_server::~control_server() { stop(); }

void control_server::start() { thread = std::thread(&control_server::loop, this); }

// A listen_fd below 0 marks a server already stopped. The order matters: wake, join the loop, join
// the clients, and only then close the descriptors they poll.
void control_server::stop() {
  if (listen_fd < 0) return;
  if (thread.joinable()) {
    const char c = 0;
    // The byte is never read, so the pipe stays readable and this one write wakes the loop and
    // every client that waits on it.
    while (::write(wake_fd[1], &c, 1) < 0 && errno == EINTR) {
    }
    thread.join();
  }
  // Only after the loop has ended: `clients` has no lock, and the loop could still add to it.
  join(true);
  ::close(listen_fd);
  ::close(wake_fd[0]);
  ::close(wake_fd[1]);
  listen_fd = -1;
  ::unlink(path.c_str());
}

void control_server::fill(_health& h) const {
  // Each counter stands alone and orders no other data, so relaxed loads are enough.
  h.control_refused = refused.load(std::memory_order_relaxed);
  h.control_requests = answered.load(std::memory_order_relaxed);
  h.control_accept_failed = accept_failed.load(std::memory_order_relaxed);
}

void control_server::join(bool all) {
  for (auto at = clients.begin(); at != clients.end();) {
    // The acquire pairs with the release store that is a client thread's last step, so joining a
    // done client hardly waits. With `all` the join waits for threads still serving.
    if (all || (*at)->done.load(std::memory_order_acquire)) {
      (*at)->thread.join();
      at = clients.erase(at);
    } else {
      ++at;
    }
  }
}

// The one thread that accepts. Each round reaps ended clients, waits for the wake pipe or a
// connection, and hands a connection to take().
void control_server::loop() {
  // While the process is out of descriptors, the waiting connection keeps
  // the socket readable: the loop then waits a while instead of spinning.
  constexpr int backoff_ms = 100;
  bool backing_off = false;
  for (;;) {
    join(false);
    // At 16 clients the listening socket is not watched, and new connections wait in its queue. An
    // ending client does not wake the poll, so the loop looks again every 10 ms.
    const bool full = clients.size() >= most_clients;
    pollfd p[2] = {{wake_fd[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
    const nfds_t watched = backing_off || full ? 1 : 2;
    const int n = ::poll(p, watched, backing_off ? backoff_ms : full ? 10 : -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over a waiting connection.
    if ((p[0].revents & POLLIN) != 0) return;
    backing_off = false;
    // When only the pipe was polled, p[1].revents is still the 0 it was set to. After a backoff
    // this leads to one more round, which watches the socket again.
    if (watched < 2 || (p[1].revents & POLLIN) == 0) continue;
    // An accepted socket does not inherit the listening one's flags on Linux, so both are asked
    // for again; serve() relies on the non-blocking one.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // From here take() owns the descriptor.
      take(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Other errors, such as a connection aborted while it waited, are not counted and need no
      // pause.
      accept_failed.fetch_add(1, std::memory_order_relaxed);
      backing_off = true;
    }
  }
}

// Each path closes `fd` once: the refusal, the failed thread start, or the client's own thread
// after serve().
void control_server::take(int fd) {
  const auto refuse = [&](const char* line) {
    // A line that fits any socket's buffer, sent without waiting; the
    // request, if one came already, is never read.
    refused.fetch_add(1, std::memory_order_relaxed);
    ::send(fd, line, std::strlen(line), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  };
  uid_t user = 0;
  if (!allowed(fd, user)) {
    refuse("error not allowed: root, the service's user and its control group alone\n");
    return;
  }
  // Root and the service's own user are not held to the cap: they could
  // end the service anyway. The connections that ended since the loop last
  // looked are not counted.
  join(false);
  std::size_t of_user = 0;
  for (const auto& c : clients) of_user += c->user == user ? 1 : 0;
  // With a cap of 4, a user's fifth open connection is refused. The exempt users still count
  // towards the 16 that make the loop pause.
  if (user != 0 && user != ::geteuid() && of_user >= most_per_user) {
    refuse("error busy: this user has as many requests open as it may\n");
    return;
  }
  auto c = std::make_unique<client>();
  c->user = user;
  // Points at the heap object, which stays put when the unique_ptr moves into the list. It is
  // freed only after its thread is joined.
  client* self = c.get();
  try {
    c->thread = std::thread([this, fd, self] {
      serve(fd);
      ::close(fd);
      // Must come last, since the loop may join and free the client once it sees this.
      self->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // The client was not listed yet, so closing the descriptor is all there is to undo.
    accept_failed.fetch_add(1, std::memory_order_relaxed);
    ::close(fd);
    return;
  }
  clients.push_back(std::move(c));
}

// Asks the kernel who connected, so nothing the peer sends counts. `user` is set whenever the
// credentials could be read, even for a peer then refused.
bool control_server::allowed(int fd, uid_t& user) const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  user = peer.uid;
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (group < 0) return false;
  // The peer's main group; its supplementary groups need the second query below.
  if (peer.gid == static_cast<gid_t>(group)) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    // On success `bytes` holds the size written, on ERANGE the size needed. A peer with 100 groups
    // fails at 64 entries (256 bytes), gets 400 back, tries again with 101 and is trimmed to 100.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    if (errno != ERANGE || groups.size() > 65536) return false;
    groups.resize(bytes / sizeof(gid_t) + 1);
  }
  for (gid_t g : groups) {
    if (g == static_cast<gid_t>(group)) return true;
  }
  return false;
}

void control_server::serve(int fd) {
  std::string request;
  // Fixed once, so a client that sends a byte at a time gains no more time.
  const auto request_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(request_ms);
  for (;;) {
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      request.append(buffer, static_cast<std::size_t>(n));
      // Whatever follows the first line feed is dropped, as a connection carries one request.
      const std::size_t eol = request.find('\n');
      if (eol != std::string::npos && eol <= longest_request) {
        request.resize(eol);
        break;
      }
      // Reached without a line feed in range. Exactly 4096 bytes without one is still allowed, as
      // the line feed may come next.
      if (request.size() > longest_request) {
        send_all(fd, "error a request is one line of at most 4096 bytes\n", request_end,
                 wake_fd[0]);
        return;
      }
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Also wakes for the stop pipe, so a silent client does not hold up stop().
      if (!wait_ready(fd, POLLIN, request_end, wake_fd[0])) {
        send_all(fd, "error no whole request within 2 seconds\n", request_end, wake_fd[0]);
        return;
      }
    } else {
      return;  // closed before a whole line
    }
  }
  const std::string text = answer(request);
  // Counts error answers too, but not requests that were too long, late or cut off.
  answered.fetch_add(1, std::memory_order_relaxed);
  // Counted from now, because the answer may have waited for a firewall command and used up the
  // request's time.
  send_all(fd, text, std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms),
           wake_fd[0]);
}

// Each verb is matched together with its number of words, so a known verb with a wrong count falls
// through to the last error.
std::string control_server::answer(const std::string& request) {
  std::vector<std::string> w;
  if (!split_words(request, w) || w.size() < 3 || w[0] != "fenlock") {
    return "error not a request: \"fenlock 1 VERB ...\"\n";
  }
  if (w[1] != "1") return "error this manager speaks version 1 of the control protocol\n";
  const std::string& verb = w[2];
  if (verb == "list" && w.size() == 3) {
    std::string out = "ok\n";
    for (const _ban& b : owner.bans()) {
      out += one_line(b.ip) + " " + std::to_string(b.start) + " " +
             (b.end == until_lifted ? std::string("permanent") : std::to_string(b.end)) + " " +
             std::to_string(owner.offences_of(b.ip)) + "\n";
    }
    return out + "end\n";
  }
  if (verb == "ban" && (w.size() == 4 || w.size() == 5)) {
    const std::string& ip = w[3];
    std::int64_t seconds = 0;
    if (w.size() == 5 && !read_seconds(w[4], seconds)) {
      return "error a ban's length is a number of seconds from 1 to ten years\n";
    }
    ban_target target;
    const bool read = read_target(ip, target);
    // Asked before bannable(), so that an address on the never-ban list gets its own reason.
    if (read && owner.never_bans(target)) {
      return "error " + one_line(ip) + " is on the never-ban list\n";
    }
    if (!read || !owner.bannable(target)) {
      return "error " + one_line(ip) +
             " is neither an address a peer can have nor a network of a counted prefix length\n";
    }
    // `seconds` is still 0 when no length was given, and is then not passed on.
    const bool ok = w.size() == 5 ? owner.ban_for(target, seconds) : owner.ban(target);
    if (!ok) return "error the ban of " + one_line(ip) + " is listed, but its command failed\n";
    return "ok\nend\n";
  }
  if (verb == "lift" && w.size() == 4) {
    const std::string& ip = w[3];
    bool listed = false;
    for (const _ban& b : owner.bans()) listed = listed || b.ip == ip;
    if (!listed) return "error " + one_line(ip) + " has no ban of its own in the list\n";
    if (!owner.lift(ip)) {
      return "error the lift of " + one_line(ip) + " failed; the ban stays and is tried again\n";
    }
    return "ok\nend\n";
  }
  if (verb == "status" && w.size() == 3) {
    // Taken once, so all lines come from the same reading.
    const _health h = owner.health();
    std::string out = "ok\n";
    out += "firewall " + owner.path_name + "\n";
    out += "dry_run " + yes(h.dry_run) + "\n";
    out += "bans_listed " + std::to_string(h.bans_listed) + "\n";
    out += "bans_permanent " + std::to_string(h.bans_permanent) + "\n";
    out += "bans_pending " + std::to_string(h.pending) + "\n";
    char wait[32];
    std::snprintf(wait, sizeof wait, "%.1f", h.oldest_pending_seconds);
    out += "oldest_pending_seconds " + std::string(wait) + "\n";
    out += "bans " + std::to_string(h.bans) + "\n";
    out += "bans_failed " + std::to_string(h.bans_failed) + "\n";
    out += "lifts " + std::to_string(h.lifts) + "\n";
    out += "lifts_failed " + std::to_string(h.lifts_failed) + "\n";
    out += "last_command_ok " + yes(h.last_command_ok) + "\n";
    if (!h.last_failure.command.empty()) {
      out += "last_failure " + std::to_string(h.last_failure.time) + " " +
             one_line(h.last_failure.command) + ": " + one_line(h.last_failure.text) + "\n";
    }
    out += "firewall_inactive " + yes(h.firewall_inactive) + "\n";
    out += "file_behind " + yes(h.file_behind) + "\n";
    if (!h.last_file_error.empty()) out += "last_file_error " + one_line(h.last_file_error) + "\n";
    if (owner.path_name == "nftables") {
      out += "dropped " + std::to_string(h.nft_dropped_packets) + " packets " +
             std::to_string(h.nft_dropped_bytes) + " bytes\n";
      out += "setup_ok " + yes(h.setup_ok) + "\n";
      if (!h.last_setup_error.empty()) {
        out += "last_setup_error " + one_line(h.last_setup_error) + "\n";
      }
      out += "listener " + std::string(h.firewall_listener_up ? "up" : "down") + " restarts " +
             std::to_string(h.firewall_listener_restarts) +
             (h.firewall_listener_error.empty() ? std::string()
                                                : ": " + one_line(h.firewall_listener_error)) +
             "\n";
      // Left out while the helper is down with no restart and no error to report.
      if (h.nft_helper_up || h.nft_helper_restarts > 0 || !h.nft_helper_error.empty()) {
        out += "nft_helper " + std::string(h.nft_helper_up ? "up" : "down") + " restarts " +
               std::to_string(h.nft_helper_restarts) +
               (h.nft_helper_error.empty() ? std::string() : ": " + one_line(h.nft_helper_error)) +
               "\n";
      }
    }
    if (owner.path_name != "none") {
      out += "firewall_checks " + std::to_string(h.firewall_checks) + "\n";
      // The enforced count is given only after a check has run and the last error is empty.
      if (h.firewall_checks > 0 && h.last_check_error.empty()) {
        out += "bans_enforced " + std::to_string(h.bans_enforced) + " of " +
               std::to_string(h.bans_listed) + " listed\n";
      }
      if (!h.last_check_error.empty()) {
        out += "last_check_error " + one_line(h.last_check_error) + "\n";
      }
      out += "firewall_repairs " + std::to_string(h.firewall_repairs) + "\n";
      out += "last_drift " + std::to_string(h.last_drift) + "\n";
    }
    out += "failures_counted " + std::to_string(h.failures_counted) + "\n";
    out += "failure_records " + std::to_string(h.failure_records) + "\n";
    // One of "none", "up" or "down SINCE", with the reason added when there is one.
    out += "fleet " +
           std::string(!owner.has_fleet ? "none"
                       : h.fleet_up     ? "up"
                                        : "down " + std::to_string(h.fleet_down_since) +
                                          (h.fleet_down_reason.empty()
                                               ? std::string()
                                               : " " + one_line(h.fleet_down_reason))) +
           "\n";
    if (!h.fleet_master.empty()) {
      out += "fleet_master " + one_line(h.fleet_master) + " switches " +
             std::to_string(h.fleet_switches) + " last " + std::to_string(h.fleet_last_switch) +
             "\n";
    }
    return out + "end\n";
  }
  // Passed on as it is: the text has many lines, which one_line would join and cut.
  if (verb == "metrics" && w.size() == 3) return "ok\n" + metrics_text(owner.health()) + "end\n";
  return "error no such request: " + one_line(verb) + " (list, ban, lift, status, metrics)\n";
}

}  // namespace internal
}  // namespace vornik
