// The control socket: where the fenlock command lists, bans and lifts, and
// reads the status and the metrics. Not installed.
//
// One request a connection, a line of at most 4096 bytes:
//   fenlock 1 list                  the listed bans
//   fenlock 1 ban ADDRESS [SECONDS] a ban, of its own length if given
//   fenlock 1 lift ADDRESS          every ban of ADDRESS lifted
//   fenlock 1 status                health, "NAME VALUE" a line
//   fenlock 1 metrics               the Prometheus text
// "1" is the protocol's version. The answer is "ok", the lines of the
// answer and "end", each ending in a line feed; or one line "error TEXT".
// A ban's line in the list is "ADDRESS START END OFFENCE", END "permanent"
// for a ban until lifted, OFFENCE the address's offences remembered (0
// without escalation). The server closes the connection after the answer.
#ifndef FENLOCK_SRC_CONTROL_SERVER_HPP
#define FENLOCK_SRC_CONTROL_SERVER_HPP

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ban_target.hpp"
#include "fenlock/records.hpp"

namespace vornik {
namespace internal {

// The manager's members the control socket calls, each with its contract
// there (manager.hpp), given by the manager as callbacks; any thread.
struct control_calls {
  std::function<std::vector<_ban>()> bans;
  std::function<std::uint32_t(const std::string& ip)> offences_of;
  std::function<bool(const ban_target&)> never_bans;
  std::function<bool(const ban_target&)> bannable;
  // A ban as its offence count makes it, and one of `seconds`; each waits
  // for its answer.
  std::function<bool(const ban_target&)> ban;
  std::function<bool(const ban_target&, std::int64_t seconds)> ban_for;
  std::function<bool(const std::string& ip)> lift;
  std::function<_health()> health;
  std::string path_name;  // "ufw", "nftables" or "none"
  bool has_fleet = false;
};

// The socket, the thread that takes its connections and the threads that
// serve them: a peer that is not let in is closed at once, before anything
// of it is read; up to `most_clients` connections (`most_per_user` of one
// user) are served side by side, each of whose requests must come whole
// within two seconds and its answer be read within ten, so a slow or silent
// client delays no other client, nor any caller of the manager. Its members
// but the constructor and the destructor may be called from any thread.
class control_server {
 public:
  // Makes the socket at `path` with `mode` and, unless it is -1, the group
  // `group`, whose members may connect besides root and this process's user.
  // Throws std::invalid_argument for a path that is not absolute or too
  // long, whose folder others may write to, that another server answers on,
  // or where something other than a socket of this user's lies; and
  // std::system_error when the socket cannot be made.
  control_server(control_calls owner, const std::string& path, unsigned mode, int group);
  ~control_server();
  control_server(const control_server&) = delete;
  control_server& operator=(const control_server&) = delete;

  // Starts serving; throws std::system_error when the thread cannot start.
  void start();

  // Ends the thread, then removes the socket. Idempotent.
  void stop();

  // The connections refused, the requests answered and the connections the
  // socket could not take.
  void fill(_health& h) const;

  static constexpr std::size_t most_clients = 16;
  static constexpr std::size_t most_per_user = 4;

  // The answer to one request line (its line feed taken off).
  std::string answer(const std::string& request);

 private:
  struct client {
    std::thread thread;
    uid_t user = 0;
    std::atomic<bool> done{false};
  };

  void loop();
  // Lets the connection in, or refuses it at once; takes the connection.
  void take(int fd);
  void serve(int fd);
  // The peer's user, and whether it may be let in.
  bool allowed(int fd, uid_t& user) const;
  // Joins the clients that are done; with `all`, every client.
  void join(bool all);

  const control_calls owner;
  const std::string path;
  const int group;
  int listen_fd = -1;
  int wake_fd[2] = {-1, -1};  // written by stop() to end the loop's poll and the clients
  std::thread thread;
  // Touched by the loop's thread alone, and by stop() once it has ended.
  std::vector<std::unique_ptr<client>> clients;
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> accept_failed{0};
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_CONTROL_SERVER_HPP
