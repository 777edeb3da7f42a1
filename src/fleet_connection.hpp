// How a fleet link reaches Redis. Not installed; built with hiredis.
#ifndef FENLOCK_SRC_FLEET_CONNECTION_HPP
#define FENLOCK_SRC_FLEET_CONNECTION_HPP

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fenlock/records.hpp"
#include "fenlock/settings.hpp"
#include "locks.hpp"
#include "networks.hpp"

struct redisContext;

namespace vornik {
namespace internal {

// Where a server listens: a host and port, or a Unix socket's path.
struct redis_address {
  std::string host;
  int port = 0;
  std::string unix_socket;  // used instead when set
  std::string text() const;
};

// Reads a sentinel's entry, "HOST:PORT", "[ADDRESS]:PORT" or an absolute
// path; false, with `why`, for any other text.
bool read_redis_address(const std::string& text, redis_address& out, std::string& why);

// Opens links to the fleet's Redis as the settings name it (a host and
// port, a Unix socket, or the master the sentinels name), with AUTH when a
// password is given or named by its file. Any thread may call it; its lock
// guards what it learned of the sentinels and is held while none is asked.
class fleet_connection {
 public:
  // Reads the password files, if named. Throws std::invalid_argument when
  // both a password and its file are set, for a file that is empty or
  // that read_private_file refuses, for a sentinel entry of another form or
  // sentinels without a master's name, and for a masters entry that is no
  // address or network.
  explicit fleet_connection(const _fleet& settings);

  // A new link, its socket closed on exec, with a 2 s limit on each
  // command; null when Redis cannot be reached or refuses AUTH, and `why`
  // says why (Redis's answer, never the password). Through sentinels: the
  // master the first of them that answers names, once it answers ROLE as
  // master; each sentinel that cannot be reached, names none, or names one
  // where the settings' masters say none may be, is skipped and counted.
  redisContext* open(std::string& why);

  // A link to a sentinel, the one that answered last first; null with `why`.
  redisContext* open_sentinel(std::string& why);

  // The server as the settings name it: "HOST:PORT", the socket's path, or
  // "master NAME" through sentinels.
  std::string server() const;

  bool through_sentinels() const { return !sentinels.empty(); }
  const std::string& master() const { return master_name; }

  // The master in use, the masters linked to after the first and when the
  // last was, and the sentinels skipped.
  void fill(_health& h) const;

 private:
  redisContext* open_at(const redis_address& at, const std::string& user, const std::string& secret,
                        std::string& why) const;

  const redis_address direct;
  const std::string username;
  const std::string password;  // never logged
  const std::vector<redis_address> sentinels;
  const std::string master_name;
  const std::string sentinel_username;
  const std::string sentinel_password;  // never logged
  // Where a master the sentinels name may be: addresses and networks, and
  // the host names of the sentinels that were given by name.
  const networks master_networks;
  const std::vector<std::string> master_hosts;

  mutable mutex mtx;
  std::size_t first_sentinel GUARDED_BY(mtx) = 0;  // the one that answered last
  std::string in_use GUARDED_BY(mtx);              // the master's "HOST:PORT"
  std::uint64_t switches GUARDED_BY(mtx) = 0;
  std::int64_t last_switch GUARDED_BY(mtx) = 0;
  std::uint64_t skipped GUARDED_BY(mtx) = 0;
};

}  // namespace internal
}  // namespace vornik

#endif  // FENLOCK_SRC_FLEET_CONNECTION_HPP
